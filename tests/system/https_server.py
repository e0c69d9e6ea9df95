#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# A small HTTPS server on 127.0.0.1 that takes the posts of zorvcache's URL
# output: each POST to PATH with "Authorization: Bearer TOKEN" is answered 200
# and its body appended as one line to RECORDS; a wrong path is 404, a missing
# or wrong token 401, a body that is not a JSON object 400. The port it got is
# written to PORT_FILE once it listens. It serves at most MAX_REQUESTS requests
# and ends by itself after LIFETIME seconds or on SIGTERM.
#
#   https_server.py CERT KEY TOKEN_FILE PATH RECORDS PORT_FILE LIFETIME MAX_REQUESTS
import http.server
import json
import os
import signal
import ssl
import sys
import time


def main():
    cert, key, token_file, path, records, port_file = sys.argv[1:7]
    lifetime, max_requests = float(sys.argv[7]), int(sys.argv[8])
    with open(token_file, encoding="utf-8") as f:
        token = f.readline().rstrip("\n")
    deadline = time.monotonic() + lifetime
    stopping = []
    served = [0]
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))

    class Handler(http.server.BaseHTTPRequestHandler):
        timeout = 10  # a client that stalls holds the server this long at most

        def answer(self, status, text):
            body = json.dumps({"status": text}).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            served[0] += 1
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length > 0 else b""
            if self.path != path:
                return self.answer(404, "unknown path")
            if self.headers.get("Authorization") != "Bearer " + token:
                return self.answer(401, "unauthorized")
            try:
                post = json.loads(body)
            except ValueError:
                return self.answer(400, "not JSON")
            if not isinstance(post, dict):
                return self.answer(400, "not an object")
            with open(records, "a", encoding="utf-8") as f:
                f.write(json.dumps(post) + "\n")
            self.answer(200, "ok")

        def log_message(self, form, *args):
            sys.stderr.write("https_server: " + (form % args) + "\n")

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    # The handshake happens on the first read, under the handler's timeout.
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    server.timeout = 0.5
    with open(port_file + ".new", "w", encoding="utf-8") as f:
        f.write(str(server.server_address[1]) + "\n")
    os.rename(port_file + ".new", port_file)
    while not stopping and served[0] < max_requests and time.monotonic() < deadline:
        server.handle_request()
    server.server_close()


if __name__ == "__main__":
    main()
