// SPDX-License-Identifier: Apache-2.0
// TestHttpServer: a real HTTP or HTTPS server on 127.0.0.1 for the delivery
// tests, on an ephemeral port, started and stopped by the test.
//
// It records every request it receives and answers each with the next scripted
// answer, or 200 once the script is used up. It answers at most kMaxRequests
// requests (then 503), and every wait on it is bounded in time. A gzip body
// is recorded as cpp-httplib decompresses it (Content-Encoding tells it was
// one); a body that is not one whole gzip stream is refused. An HTTPS server given a client
// CA asks every client for a certificate and ends the handshake of one that
// has none or one that CA did not sign, or that has expired.
#ifndef ZORV_TESTS_SUPPORT_HTTP_SERVER_H_
#define ZORV_TESTS_SUPPORT_HTTP_SERVER_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "posix_io.h"
#include "support/certificates.h"

namespace httplib {
class Server;
}

namespace zorvtest {

struct ReceivedRequest {
  std::string path;
  std::string content_type;
  std::string authorization;
  std::string content_encoding;
  std::string client_subject;  // the common name of the client's certificate, if any
  std::string body;
  std::chrono::steady_clock::time_point at;
};

struct ScriptedAnswer {
  ScriptedAnswer(int answer_status = 200, std::string answer_retry_after = "")
      : status(answer_status), retry_after(std::move(answer_retry_after)) {}

  int status;
  std::string retry_after;             // the Retry-After header, when not empty
  std::string location;                // the Location header, when not empty
  std::chrono::milliseconds delay{0};  // before answering
};

class TestHttpServer {
 public:
  static constexpr std::size_t kMaxRequests = 200;

  // HTTP, or HTTPS with `identity` as the server's certificate and key,
  // asking for client certificates of `client_ca` when not null.
  explicit TestHttpServer(const CertifiedKey* identity = nullptr,
                          const CertifiedKey* client_ca = nullptr);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // Stops listening (the port then refuses connections, and no other server
  // takes it meanwhile where it can be held) and starts again on the same
  // port.
  void Stop();
  void Restart();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT/ingest", or https.
  std::string Url(const std::string& path = "/ingest") const;

  void Script(std::vector<ScriptedAnswer> answers);
  std::vector<ReceivedRequest> Requests() const;
  // Waits until `count` requests have arrived; false when `patience` ran out.
  bool WaitForRequests(std::size_t count,
                       std::chrono::milliseconds patience = std::chrono::seconds(20)) const;

 private:
  void Start(int port);
  void Answer(const ReceivedRequest& request, ScriptedAnswer& answer);

  const CertifiedKey* identity_;
  const CertifiedKey* client_ca_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::deque<ScriptedAnswer> script_;
  std::vector<ReceivedRequest> requests_;
  zorvcore::UniqueFd reserved_;  // the port, held while the server is stopped
};

}  // namespace zorvtest

#endif  // ZORV_TESTS_SUPPORT_HTTP_SERVER_H_
