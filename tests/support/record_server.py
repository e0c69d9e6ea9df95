# SPDX-License-Identifier: Apache-2.0
"""A real HTTP server on 127.0.0.1 for the Python tests of the tool's server
output: it keeps the body of every POST and answers each with the next status
of a script (200 once the script is used up). Past MAX_POSTS requests it keeps
nothing more and answers 503, so a sender that never stops cannot grow it."""

import http.server
import json
import threading
import time

PATIENCE = 60  # seconds: guards the stop against a hang, not a speed goal
MAX_POSTS = 10000  # far above what any test sends


class RecordServer:
    def __init__(self, answers=()):
        self.answers = list(answers)
        self.bodies = []
        # (time.monotonic(), status, body) of every request answered, in order.
        self.answered = []
        self.lock = threading.Lock()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with server.lock:
                    if len(server.bodies) >= MAX_POSTS:
                        status = 503
                    else:
                        server.bodies.append(body)
                        status = server.answers.pop(0) if server.answers else 200
                        server.answered.append((time.monotonic(), status, body))
                self.send_response(status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/records" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever)
        self.thread.start()

    @property
    def posts(self):
        """How many requests came."""
        with self.lock:
            return len(self.bodies)

    def records(self):
        """Every record posted so far, in the order they came (refused ones too)."""
        with self.lock:
            bodies = list(self.bodies)
        return [record for body in bodies for record in json.loads(body)["records"]]

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(timeout=PATIENCE)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
