// SPDX-License-Identifier: Apache-2.0
#include "support/http_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>
#include <utility>

namespace zorvtest {

namespace {

// Runs an HTTP or HTTPS server on loopback that records POST requests and answers them from a
// script. Start binds, then listens on thread_; the handler runs on the library's threads and
// meets the test's thread in requests_ and script_, both guarded by mutex_. Stop has to join the
// thread before the server it uses is destroyed.
constexpr char kHost[] = "127.0.0.1";
constexpr auto kPoll = std::chrono::milliseconds(5);
constexpr auto kStartPatience = std::chrono::seconds(10);
// Short, so that stopping does not wait on an idle kept-alive connection.
constexpr time_t kKeepAliveSeconds = 1;

}  // namespace

TestHttpServer::TestHttpServer(const CertifiedKey* identity, const CertifiedKey* client_ca)
    : identity_(identity), client_ca_(client_ca) {
  Start(0);
}

TestHttpServer::~TestHttpServer() { Stop(); }

std::string TestHttpServer::Url(const std::string& path) const {
  return std::string(identity_ != nullptr ? "https" : "http") + "://" + kHost + ":" +
         std::to_string(port_) + path;
}

void TestHttpServer::Start(int port) {
  if (identity_ != nullptr) {
    X509_STORE* client_cas = nullptr;
    if (client_ca_ != nullptr) {
      // The server's context takes the store over.
      client_cas = X509_STORE_new();
      if (client_cas == nullptr ||
          X509_STORE_add_cert(client_cas, client_ca_->certificate.get()) != 1) {
        X509_STORE_free(client_cas);
        throw std::runtime_error("test server: cannot make the client CA store");
      }
    }
    server_ = std::make_unique<httplib::SSLServer>(identity_->certificate.get(),
                                                   identity_->key.get(), client_cas);
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("test server: invalid setup");
  server_->set_keep_alive_timeout(kKeepAliveSeconds);
  server_->set_tcp_nodelay(true);
  server_->Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
    std::string subject;
    if (request.ssl != nullptr) {
      X509* certificate = SSL_get1_peer_certificate(request.ssl);
      subject = CommonName(certificate);
      X509_free(certificate);
    }
    ReceivedRequest received{request.path,
                             request.get_header_value("Content-Type"),
                             request.get_header_value("Authorization"),
                             request.get_header_value("Content-Encoding"),
                             subject,
                             request.body,
                             std::chrono::steady_clock::now()};
    ScriptedAnswer answer;
    Answer(received, answer);
    if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
    response.status = answer.status;
    if (!answer.retry_after.empty()) response.set_header("Retry-After", answer.retry_after);
    if (!answer.location.empty()) response.set_header("Location", answer.location);
    response.set_content("{}", "application/json");
  });
  if (port == 0) {
    port_ = server_->bind_to_any_port(kHost);
    if (port_ <= 0) throw std::runtime_error("test server: cannot bind");
  } else if (!server_->bind_to_port(kHost, port)) {
    throw std::runtime_error("test server: cannot bind again to its port");
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only ends a server that has begun to listen.
  const auto deadline = std::chrono::steady_clock::now() + kStartPatience;
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPoll);
  }
}

void TestHttpServer::Stop() {
  if (!server_) return;
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
  // Other tests' servers pick free ports too: while this one is down its
  // port is held by a socket that never listens (connections are refused),
  // bound without SO_REUSEADDR so that no other server can take it. Where a
  // connection of the server's own still lingers on the port (TIME_WAIT) the
  // bind fails and the port is only free.
  reserved_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (reserved_.valid() &&
      ::bind(reserved_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    reserved_.reset();
  }
}

void TestHttpServer::Restart() {
  Stop();
  reserved_.reset();
  Start(port_);
}

// Once kMaxRequests are held, further requests get 503, are not recorded and use up no scripted
// answer. With an empty script `answer` keeps the caller's defaults: after two scripted answers,
// the third request gets those.
void TestHttpServer::Answer(const ReceivedRequest& request, ScriptedAnswer& answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (requests_.size() >= kMaxRequests) {
    answer.status = 503;
    return;
  }
  requests_.push_back(request);
  if (!script_.empty()) {
    answer = script_.front();
    script_.pop_front();
  }
}

// Replaces whatever is left of the earlier script instead of adding to it.
void TestHttpServer::Script(std::vector<ScriptedAnswer> answers) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.assign(answers.begin(), answers.end());
}

std::vector<ReceivedRequest> TestHttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// Counts before it looks at the clock, so zero patience still checks once. The lock is dropped
// before sleeping, or Answer could not record the awaited request. A count above kMaxRequests runs
// out the patience and gives false.
bool TestHttpServer::WaitForRequests(std::size_t count, std::chrono::milliseconds patience) const {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (requests_.size() >= count) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace zorvtest
