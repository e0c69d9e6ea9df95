// SPDX-License-Identifier: Apache-2.0
#include "sinks/http_sink.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <iterator>
#include <limits>
#include <utility>

#include "common/exit_status.h"
#include "common/wall_clock.h"
#include "health/health.h"
#include "posix_io.h"

namespace zorvcache {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kUserAgent[] = "zorvcache";
constexpr long kHttpUnauthorized = 401;
constexpr long kHttpForbidden = 403;
constexpr long kHttpRequestTimeout = 408;
constexpr long kHttpTooManyRequests = 429;
constexpr long kHttpUnsupportedMediaType = 415;
// The longest Retry-After obeyed: a server asking for more is retried after
// this, so that a mistaken header cannot stall delivery for days.
constexpr milliseconds kLongestRetryAfter = std::chrono::hours(1);

// These deleters tie libcurl's C objects to unique_ptr, so that a throw halfway through setting up
// still releases them.
struct EasyCleanup {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct SlistFree {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
struct UrlCleanup {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
struct CurlFree {
  void operator()(char* text) const noexcept { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

void InitializeCurlOnce() {
  // The static runs the global start once, even with several threads arriving together. Its result
  // is kept, so after a failure each later sink throws as well instead of trying again.
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (result != CURLE_OK) {
    throw ToolError(kExitOutput,
                    std::string("cannot start libcurl: ") + curl_easy_strerror(result));
  }
}

// The scheme of `url` and the URL as messages show it: without user name,
// password, query or fragment, which may hold secrets.
struct ParsedUrl {
  std::string scheme;
  std::string shown;
};

ParsedUrl ParseUrl(const std::string& url, const std::string& option = "--output") {
  std::unique_ptr<CURLU, UrlCleanup> handle(curl_url());
  if (!handle) throw ToolError(kExitOutput, "out of memory");
  if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    throw ToolError(kExitUsage, option + ": not a valid URL");
  }
  char* scheme = nullptr;
  curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0);
  const CurlText scheme_owner(scheme);
  ParsedUrl parsed;
  parsed.scheme = scheme != nullptr ? scheme : "";
  if (parsed.scheme != "http" && parsed.scheme != "https") {
    throw ToolError(kExitUsage, option + ": only http:// and https:// URLs are supported");
  }
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
    curl_url_set(handle.get(), part, nullptr, 0);
  }
  char* shown = nullptr;
  curl_url_get(handle.get(), CURLUPART_URL, &shown, 0);
  const CurlText shown_owner(shown);
  parsed.shown = shown != nullptr ? shown : "the server";
  return parsed;
}

// The CA bundle an https:// server is checked against must be there at start:
// libcurl would only find it missing at the first transfer, and then again
// at every retry, as if the server were away. `ca_file` is the one given
// (empty: libcurl's own default, the system's bundle).
void CheckCaFile(const std::string& ca_file) {
  std::string path = ca_file;
  std::string what = "CA file";
  if (path.empty()) {
    // The library loaded at run time may be older than the headers, so `age` has to be tested
    // before the `cainfo` field is touched.
    const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
    // Without a default file the TLS library uses a store of its own.
    if (curl->age < CURLVERSION_SEVENTH || curl->cainfo == nullptr) return;
    path = curl->cainfo;
    what = "the system's CA file";
  }
  const std::string advice =
      ca_file.empty() ? " (install ca-certificates, or name one with --ca-file)" : "";
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer; the file type
  // check below then turns it down.
  const zorvcore::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) {
    throw ToolError(kExitConfig,
                    "cannot read " + what + " " + path + ": " + std::strerror(errno) + advice);
  }
  struct stat status;
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    throw ToolError(kExitConfig, what + " " + path + " is not a regular file" + advice);
  }
}

// Server-supplied text made safe for a log line.
std::string Printable(const std::string& text) {
  std::string result = text.substr(0, 200);
  for (char& c : result) {
    // Line breaks become '?', so a header cannot start a log line of its own. Without the cast,
    // bytes from 0x80 up would be negative where char is signed, and UTF-8 text would be replaced
    // too.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return result;
}

std::string Seconds(milliseconds delay) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(delay.count()) / 1000);
  return text;
}

std::string Records(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " record" : " records");
}

// Claims the whole chunk as consumed; any other count makes libcurl fail the transfer. With no
// write function set, libcurl would print the body to standard output.
size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

// Aborts a transfer once the time in `abort_at` has passed.
int AbortWhenDue(void* abort_at, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* at = static_cast<const std::atomic<Clock::rep>*>(abort_at);
  // A nonzero return ends the transfer with CURLE_ABORTED_BY_CALLBACK. Until Stop lowers
  // `abort_at` it holds the clock's maximum, so nothing is due.
  return Clock::now().time_since_epoch().count() >= at->load() ? 1 : 0;
}

// What the TLS layer of the transfer in progress on this thread received: a
// server's request for a client certificate and its last alert. libcurl runs
// the handshake on the thread of curl_easy_perform.
struct TlsSeen {
  bool certificate_requested = false;
  int alert = -1;  // the alert's description, -1: none
};
thread_local TlsSeen tls_seen;

void ObserveTls(int write_p, int, int content_type, const void* buffer, std::size_t length, SSL*,
                void*) {
  if (write_p != 0 || length == 0) return;
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  if (content_type == SSL3_RT_ALERT && length >= 2) tls_seen.alert = bytes[1];
  if (content_type == SSL3_RT_HANDSHAKE && bytes[0] == SSL3_MT_CERTIFICATE_REQUEST) {
    tls_seen.certificate_requested = true;
  }
}

// libcurl makes an SSL_CTX for each new connection.
CURLcode InstallTlsObserver(CURL*, void* context, void*) {
  SSL_CTX_set_msg_callback(static_cast<SSL_CTX*>(context), ObserveTls);
  return CURLE_OK;
}

// Alerts by which a server says no to the client's certificate, or to its
// lack of one (TLS 1.3's certificate_required; TLS 1.2 servers send
// handshake_failure, which counts only after a certificate was asked for).
bool IsCertificateAlert(int alert, bool certificate_requested) {
  switch (alert) {
    case SSL3_AD_BAD_CERTIFICATE:
    case SSL3_AD_UNSUPPORTED_CERTIFICATE:
    case SSL3_AD_CERTIFICATE_REVOKED:
    case SSL3_AD_CERTIFICATE_EXPIRED:
    case SSL3_AD_CERTIFICATE_UNKNOWN:
    case TLS1_AD_UNKNOWN_CA:
    case TLS1_AD_ACCESS_DENIED:
    case TLS13_AD_CERTIFICATE_REQUIRED:
      return true;
    case SSL3_AD_HANDSHAKE_FAILURE:
      return certificate_requested;
    default:
      return false;
  }
}

// In TLS 1.3 the client's handshake ends before the server has judged the
// client's certificate: a server that refuses it (or its lack) sends an alert
// and closes while the client is already sending the request. When the close
// wins, the send or the read of the answer fails and the alert is never read.
// A transfer whose new connection the server asked a certificate on and then
// closed without an answer counts as that refusal.
bool ClosedAfterCertificateRequest(CURLcode code, bool certificate_requested) {
  return certificate_requested &&
         (code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING);
}

// OpenSSL 3.0 names TLS 1.3's certificate_required "unknown".
std::string AlertName(int alert) {
  if (alert == TLS13_AD_CERTIFICATE_REQUIRED) return "certificate required";
  return SSL_alert_desc_string_long(alert);
}

curl_blob Blob(const std::string& text) {
  return curl_blob{const_cast<char*>(text.data()), text.size(), CURL_BLOB_COPY};
}

milliseconds Remaining(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return milliseconds::max();
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  // Never below 1 ms, even for a deadline already past: libcurl takes a timeout of 0 as none set,
  // which would let a late transfer run on.
  return std::max(left, milliseconds(1));
}

}  // namespace

struct HttpSink::Transfer {
  CURLcode code = CURLE_OK;
  long status = 0;
  milliseconds retry_after{0};
  std::string error;     // curl's words when the transfer failed
  std::string location;  // where a redirect points
  bool gzip = false;     // the body went compressed
  bool certificate_requested = false;
  int tls_alert = -1;  // the last TLS alert the server sent, -1: none
};

class HttpSink::Curl {
 public:
  Curl(const HttpSinkOptions& options, const Credentials& credentials,
       const std::atomic<Clock::rep>& abort_at)
      : easy_(curl_easy_init()), timings_(options.timings) {
    if (!easy_) throw ToolError(kExitOutput, "cannot start libcurl");
    for (auto* headers : {&plain_headers_, &gzip_headers_}) {
      Append(*headers, "Content-Type: application/json");
      Append(*headers, "Expect:");  // no wait for "100 Continue" before a large body
      const std::string& token = credentials.token.empty() ? options.token : credentials.token;
      if (!token.empty()) {
        std::string authorization = "Authorization: Bearer " + token;
        Append(*headers, authorization.c_str());
        std::fill(authorization.begin(), authorization.end(), '\0');
      }
    }
    Append(gzip_headers_, "Content-Encoding: gzip");
    bool ok = Set(CURLOPT_URL, options.url.c_str()) && Set(CURLOPT_PROTOCOLS_STR, "http,https") &&
              Set(CURLOPT_NOSIGNAL, 1L) && Set(CURLOPT_FOLLOWLOCATION, 0L) &&
              Set(CURLOPT_SSL_VERIFYPEER, 1L) && Set(CURLOPT_SSL_VERIFYHOST, 2L) &&
              Set(CURLOPT_HTTPHEADER, plain_headers_.get()) && Set(CURLOPT_USERAGENT, kUserAgent) &&
              Set(CURLOPT_ERRORBUFFER, error_) && Set(CURLOPT_WRITEFUNCTION, DiscardBody) &&
              Set(CURLOPT_XFERINFOFUNCTION, AbortWhenDue) &&
              Set(CURLOPT_XFERINFODATA, const_cast<std::atomic<Clock::rep>*>(&abort_at)) &&
              Set(CURLOPT_NOPROGRESS, 0L) && Set(CURLOPT_POST, 1L) &&
              // The headers above go to the server alone, never in a proxy's CONNECT.
              Set(CURLOPT_HEADEROPT, CURLHEADER_SEPARATE) &&
              Set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L) && Set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (ok && !options.proxy.empty()) ok = Set(CURLOPT_PROXY, options.proxy.c_str());
    if (ok && !credentials.ca.empty()) {
      // The certificates exactly as checked, not the file as it may be now.
      curl_blob ca = Blob(credentials.ca);
      ok = Set(CURLOPT_CAINFO, static_cast<char*>(nullptr)) &&
           Set(CURLOPT_CAPATH, static_cast<char*>(nullptr)) && Set(CURLOPT_CAINFO_BLOB, &ca);
    }
    if (ok && !credentials.client_cert.empty()) {
      curl_blob certificate = Blob(credentials.client_cert);
      curl_blob key = Blob(credentials.client_key);
      ok = Set(CURLOPT_SSLCERTTYPE, "PEM") && Set(CURLOPT_SSLCERT_BLOB, &certificate) &&
           Set(CURLOPT_SSLKEYTYPE, "PEM") && Set(CURLOPT_SSLKEY_BLOB, &key);
    }
    // Only the OpenSSL flavour of libcurl has this; without it a refused
    // certificate is told as a failed transfer.
    if (ok) {
      Set(CURLOPT_SSL_CTX_FUNCTION, InstallTlsObserver);
    }
    if (!ok) throw ToolError(kExitOutput, "libcurl refuses a setting it needs");
  }

  // Posts `body`, giving up at `deadline` or after the total timeout.
  Transfer Post(const std::string& body, bool gzip, Clock::time_point deadline) {
    const milliseconds total = std::min(timings_.total_timeout, Remaining(deadline));
    const milliseconds connect = std::min(timings_.connect_timeout, total);
    Set(CURLOPT_HTTPHEADER, gzip ? gzip_headers_.get() : plain_headers_.get());
    Set(CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
    Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
    Set(CURLOPT_POSTFIELDS, body.data());
    Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    error_[0] = '\0';
    Transfer transfer;
    transfer.gzip = gzip;
    tls_seen = TlsSeen();
    transfer.code = curl_easy_perform(easy_.get());
    transfer.certificate_requested = tls_seen.certificate_requested;
    transfer.tls_alert = tls_seen.alert;
    if (transfer.code == CURLE_ABORTED_BY_CALLBACK) {
      transfer.error = "stopped before the server answered";
    } else if (transfer.code != CURLE_OK) {
      transfer.error = error_[0] != '\0' ? error_ : curl_easy_strerror(transfer.code);
    } else {
      curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &transfer.status);
      curl_off_t retry_after = 0;
      if (curl_easy_getinfo(easy_.get(), CURLINFO_RETRY_AFTER, &retry_after) == CURLE_OK &&
          retry_after > 0) {
        transfer.retry_after = std::chrono::seconds(retry_after);
      }
      char* location = nullptr;
      curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_URL, &location);
      if (location != nullptr) transfer.location = location;
    }
    return transfer;
  }

 private:
  template <typename Value>
  bool Set(CURLoption option, Value value) {
    return curl_easy_setopt(easy_.get(), option, value) == CURLE_OK;
  }
  using Headers = std::unique_ptr<curl_slist, SlistFree>;
  static void Append(Headers& headers, const char* header) {
    curl_slist* list = curl_slist_append(headers.get(), header);
    if (list == nullptr) throw ToolError(kExitOutput, "out of memory");
    if (!headers) headers.reset(list);  // later appends return the same head
  }

  std::unique_ptr<CURL, EasyCleanup> easy_;
  Headers plain_headers_;
  Headers gzip_headers_;
  const DeliveryTimings timings_;
  char error_[CURL_ERROR_SIZE] = {};
};

HttpSink::HttpSink(HttpSinkOptions options, SinkCallbacks callbacks)
    : options_(std::move(options)),
      callbacks_(std::move(callbacks)),
      jitter_(std::random_device{}()),
      abort_at_(Clock::time_point::max().time_since_epoch().count()) {
  InitializeCurlOnce();
  const ParsedUrl url = ParseUrl(options_.url);
  if (url.scheme == "http" && (!options_.token.empty() || !options_.token_file.empty())) {
    throw ToolError(kExitUsage,
                    "--token-file needs an https:// URL: over http:// the token would cross the "
                    "network in clear text");
  }
  if (url.scheme == "http" &&
      (!options_.client_cert_file.empty() || !options_.client_key_file.empty())) {
    throw ToolError(kExitUsage,
                    "--client-cert and --client-key need an https:// URL: a client certificate "
                    "is presented in a TLS handshake, which http:// has not");
  }
  if (options_.client_cert_file.empty() != options_.client_key_file.empty()) {
    throw ToolError(kExitUsage, "--client-cert and --client-key go together");
  }
  if (!options_.proxy.empty()) ParseUrl(options_.proxy, "--proxy");
  if (url.scheme == "https" && options_.ca_file.empty()) CheckCaFile(options_.ca_file);
  shown_url_ = url.shown;
  credentials_ = std::make_unique<CredentialWatch>(
      CredentialFiles{options_.token_file, options_.client_cert_file, options_.client_key_file,
                      options_.ca_file},
      [this](const std::string& line) { Log(line); });
  curl_ = std::make_unique<Curl>(options_, credentials_->current(), abort_at_);
  if (options_.compress) gzip_ = std::make_unique<GzipCompressor>();
  retry_at_ = Clock::now();
  // Signals stay with the command's threads.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    thread_ = std::thread(&HttpSink::DeliveryLoop, this);
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Destroying a std::thread that is still joinable ends the process, so the join has to happen here
// even if nobody called Stop.
HttpSink::~HttpSink() { Stop(); }

void HttpSink::Emit(const Json::Value& record) {
  Waiting waiting{CollectorId::Of(record), std::string(), Clock::now()};
  try {
    waiting.text = CompactJson(record);
  } catch (const std::exception& error) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Counted although it never entered the queue, so that the next Flush and Stop report the
      // loss.
      ++losses_;
    }
    Log("the record of " + waiting.collector.Name() + " cannot be made ready to send (" +
        error.what() + "); its collector's next run reports it again");
    if (callbacks_.dropped) callbacks_.dropped({waiting.collector});
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) {
    ++losses_;
    lock.unlock();
    Log("the record of " + waiting.collector.Name() + " came after the stop and is not sent");
    return;
  }
  const auto found = index_.find(waiting.collector);
  if (found != index_.end()) {
    // The newer state replaces the one still waiting, in its place in line.
    queue_bytes_ = queue_bytes_ - found->second->text.size() + waiting.text.size();
    // `since` stays as it was: a collector that reports again and again cannot push its own
    // sending time back.
    found->second->text = std::move(waiting.text);
    return;
  }
  const bool was_empty = queue_.empty();
  queue_bytes_ += waiting.text.size();
  queue_.push_back(std::move(waiting));
  // Iterators of a std::list stay valid while other elements come and go, which is what lets
  // index_ hold them. Each queued record has exactly one entry here.
  index_.emplace(queue_.back().collector, std::prev(queue_.end()));
  PublishWaiting();
  // The thread needs waking only when its sending time may have moved forward: from an empty
  // queue, where it sleeps without a time limit, or when a batch has become full.
  if (was_empty || queue_.size() == options_.max_batch_records ||
      queue_bytes_ >= options_.max_batch_bytes) {
    wake_.notify_one();
  }
}

bool HttpSink::Flush(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  ++flushing_;
  wake_.notify_one();
  const auto settled = [this] { return queue_.empty() && in_flight_.empty(); };
  // While flushing_ is above zero SendTime skips the gather delay, but a backoff still holds. The
  // wait ends when nothing is queued or in flight, at EndFlush, or at the timeout.
  settled_.wait_until(lock, deadline, [&] { return flush_ended_ || settled(); });
  --flushing_;
  // A record lost since the last flush counts, also one refused before this
  // call began.
  const bool none_lost = losses_ == losses_at_flush_;
  // Each loss fails one Flush: with 3 losses at the last call and 4 now this one returns false,
  // and the next can return true again if nothing more is lost.
  losses_at_flush_ = losses_;
  return settled() && none_lost;
}

void HttpSink::Reopen() { reread_all_ = true; }

void HttpSink::EndFlush() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Not reset by later calls: from here on each Flush returns without waiting and reports the
  // state it finds.
  flush_ended_ = true;
  settled_.notify_all();
}

bool HttpSink::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first call sets the deadline, so a repeated Stop, such as the destructor's, does
    // not extend it. Storing it in abort_at_ also bounds a post that began before the stop.
    if (!stopping_) {
      stopping_ = true;
      stop_deadline_ = Clock::now() + options_.timings.stop_timeout;
      abort_at_.store(stop_deadline_.time_since_epoch().count());
    }
    wake_.notify_one();
  }
  // The mutex is released by now; the delivery thread needs it to finish, and joining with it held
  // would deadlock.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  return losses_ == 0;
}

std::size_t HttpSink::WaitingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t count = queue_.size();
  // A collector both in flight and queued counts once: with A and B queued and B and C in flight
  // the result is 3.
  for (const CollectorId& collector : in_flight_) count += index_.count(collector) == 0 ? 1 : 0;
  return count;
}

void HttpSink::DeliveryLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // Worked out anew after each wake-up, so a spurious one, or one that changed nothing, just
    // leads to another wait.
    const Clock::time_point send_time = SendTime();
    if (send_time == Clock::time_point::max()) {
      wake_.wait(lock);
    } else if (Clock::now() < send_time) {
      wake_.wait_until(lock, send_time);
    } else {
      Deliver(TakeBatch(), lock);
    }
  }
  // The last attempt: what waits goes now, backoff or not, until a batch
  // fails or the stop's time is up.
  while (!queue_.empty() && Clock::now() < stop_deadline_ && Deliver(TakeBatch(), lock)) {
  }
  if (queue_.empty()) return;
  // The names are copied before the queue is cleared, because the line is logged after the lock is
  // released.
  std::vector<CollectorId> left;
  for (const Waiting& waiting : queue_) left.push_back(waiting.collector);
  losses_ += queue_.size();
  queue_.clear();
  index_.clear();
  queue_bytes_ = 0;
  settled_.notify_all();
  lock.unlock();
  Log("stopping with " + Records(left.size()) + " not delivered to " + shown_url_ + ": " +
      CollectorNames(left));
}

HttpSink::Clock::time_point HttpSink::SendTime() const {
  if (queue_.empty()) return Clock::time_point::max();
  const bool full =
      queue_.size() >= options_.max_batch_records || queue_bytes_ >= options_.max_batch_bytes;
  // A full batch or a flush skips the gather delay but not retry_at_, so neither can hammer a
  // server that is failing.
  if (flushing_ > 0 || full) return retry_at_;
  return std::max(retry_at_, queue_.front().since + options_.timings.gather_delay);
}

std::vector<HttpSink::Waiting> HttpSink::TakeBatch() {
  std::vector<Waiting> batch;
  std::size_t bytes = 0;
  while (!queue_.empty() && batch.size() < options_.max_batch_records) {
    const std::size_t size = queue_.front().text.size() + 1;
    // The extra byte per record is its comma. With a limit of 100, records of 60 and 50 bytes go
    // separately, as 61 + 51 is 112; a first record is taken whatever its size.
    if (!batch.empty() && bytes + size > options_.max_batch_bytes) break;
    bytes += size;
    // Must come before the move below, which may empty the collector used as the key.
    index_.erase(queue_.front().collector);
    queue_bytes_ -= queue_.front().text.size();
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return batch;
}

bool HttpSink::Deliver(std::vector<Waiting> batch, std::unique_lock<std::mutex>& lock) {
  for (const Waiting& waiting : batch) in_flight_.push_back(waiting.collector);
  PublishWaiting();
  const Clock::time_point deadline = stopping_ ? stop_deadline_ : Clock::time_point::max();
  lock.unlock();
  Transfer transfer;
  bool credentials_changed = false;
  try {
    RefreshCredentials();
    const bool gzip = gzip_ != nullptr;
    transfer = curl_->Post(gzip ? gzip_->Compress(Body(batch)) : Body(batch), gzip, deadline);
    // New credentials get their chance at once rather than after the longest backoff.
    if (!CredentialsRefused(transfer).empty()) credentials_changed = RefreshCredentials();
  } catch (const std::exception& error) {
    // Memory exhausted while making the body: retried like a failed transfer.
    transfer.code = CURLE_OUT_OF_MEMORY;
    transfer.error = std::string("the request could not be made (") + error.what() + ")";
  }
  const std::string refusal = CredentialsRefused(transfer);
  lock.lock();
  in_flight_.clear();

  const std::string count = Records(batch.size());
  const bool answered = transfer.code == CURLE_OK;
  const long status = transfer.status;
  std::string line;
  std::vector<CollectorId> dropped;
  bool settled = true;
  if (answered && status == kHttpUnsupportedMediaType && transfer.gzip) {
    // Not a failure: the server cannot take gzip bodies. The batch goes again
    // at once, uncompressed, and so does every later one.
    settled = false;
    gzip_.reset();
    PutBack(batch);
    retry_at_ = Clock::now();
    line = "the server at " + shown_url_ +
           " answers HTTP 415 to gzip-compressed bodies; sending them uncompressed from now on";
  } else if (answered && status >= 200 && status < 300) {
    if (failures_ > 0) {
      line = "delivered " + count + " to " + shown_url_ + " after " + std::to_string(failures_) +
             " failed attempts";
    }
    failures_ = 0;
  } else if (answered && status >= 400 && status < 500 && status != kHttpUnauthorized &&
             status != kHttpForbidden && status != kHttpRequestTimeout &&
             status != kHttpTooManyRequests) {
    for (const Waiting& waiting : batch) dropped.push_back(waiting.collector);
    losses_ += batch.size();
    line = "the server at " + shown_url_ + " refused " + count + " with HTTP " +
           std::to_string(status) + "; dropped the records of " + CollectorNames(dropped);
  } else {
    settled = false;
    ++failures_;
    milliseconds delay;
    std::string reason;
    if (!refusal.empty()) {
      reason = refusal;
      delay = options_.timings.backoff_max;
      if (credentials_changed) {
        reason += "; the credentials were replaced meanwhile";
        delay = milliseconds(0);
      }
    } else if (!answered) {
      reason = transfer.error;
      delay = NextBackoff();
    } else if (status >= 300 && status < 400) {
      reason = "HTTP " + std::to_string(status) + " redirects to " +
               (transfer.location.empty() ? "nowhere" : Printable(transfer.location)) +
               ", and redirects are not followed (check --output)";
      delay = options_.timings.backoff_max;
    } else {
      reason = "HTTP " + std::to_string(status);
      // The server's Retry-After is obeyed even beyond the longest backoff.
      delay = std::max(NextBackoff(), std::min(transfer.retry_after, kLongestRetryAfter));
    }
    PutBack(batch);
    retry_at_ = Clock::now() + delay;
    line = "delivery of " + count + " to " + shown_url_ + " failed: " + reason +
           (stopping_ ? "" : "; retrying in " + Seconds(delay));
  }
  if (settled) retry_at_ = Clock::now();
  if (options_.figures != nullptr) {
    std::atomic<std::uint64_t>& counter = settled && dropped.empty() ? options_.figures->delivered
                                          : settled                  ? options_.figures->dropped
                                                                     : options_.figures->retried;
    ++counter;
    if (settled && dropped.empty()) options_.figures->last_delivery_time = WallSeconds();
  }
  PublishWaiting();
  settled_.notify_all();

  lock.unlock();
  if (!line.empty()) Log(line);
  if (!dropped.empty() && callbacks_.dropped) callbacks_.dropped(dropped);
  if (settled && dropped.empty() && callbacks_.confirmed) {
    std::vector<ConfirmedRecord> confirmed;
    confirmed.reserve(batch.size());
    for (Waiting& waiting : batch) {
      confirmed.push_back({std::move(waiting.collector), std::move(waiting.text)});
    }
    callbacks_.confirmed(std::move(confirmed));
  }
  lock.lock();
  return settled;
}

bool HttpSink::RefreshCredentials() {
  if (!credentials_->Refresh(reread_all_.exchange(false))) return false;
  // A new handle: the kept-alive connection was made with the old credentials.
  curl_ = std::make_unique<Curl>(options_, credentials_->current(), abort_at_);
  return true;
}

std::string HttpSink::CredentialsRefused(const Transfer& transfer) const {
  const bool has_certificate = !credentials_->current().client_cert.empty();
  if (transfer.code == CURLE_OK) {
    if (transfer.status != kHttpUnauthorized && transfer.status != kHttpForbidden) return "";
    return "HTTP " + std::to_string(transfer.status) + ", the credentials are refused (check " +
           (has_certificate ? "--token-file, --client-cert and --client-key" : "--token-file") +
           ")";
  }
  std::string why;
  if (IsCertificateAlert(transfer.tls_alert, transfer.certificate_requested)) {
    why = "TLS alert \"" + AlertName(transfer.tls_alert) + "\"";
  } else if (ClosedAfterCertificateRequest(transfer.code, transfer.certificate_requested)) {
    why = "it closed the connection after asking for one";
  } else {
    return "";
  }
  if (!has_certificate) {
    return "the server asks for a client certificate and refuses the connection without one (" +
           why + "; give one with --client-cert and --client-key)";
  }
  return "the server refuses the client certificate (" + why +
         "; check --client-cert and --client-key)";
}

void HttpSink::PublishWaiting() {
  if (options_.figures == nullptr) return;
  options_.figures->waiting = queue_.size() + in_flight_.size();
  std::int64_t since = 0;
  if (!queue_.empty()) {
    const auto waited =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - queue_.front().since);
    since = static_cast<std::int64_t>(WallSeconds()) - waited.count();
  }
  options_.figures->first_waiting_since = since;
}

void HttpSink::PutBack(std::vector<Waiting>& batch) {
  // Back at the head of the line in their order, unless a newer record of
  // the same collector came meanwhile: that one is the state to send.
  for (auto waiting = batch.rbegin(); waiting != batch.rend(); ++waiting) {
    if (index_.count(waiting->collector) != 0) continue;
    queue_bytes_ += waiting->text.size();
    queue_.push_front(std::move(*waiting));
    index_.emplace(queue_.front().collector, queue_.begin());
  }
}

milliseconds HttpSink::NextBackoff() {
  const milliseconds longest = options_.timings.backoff_max;
  milliseconds bound = options_.timings.backoff_base;
  // With a base of 1 s and a longest of 5 s, failures 1 to 4 give bounds of 1, 2, 4 and 5 s.
  // Stopping at the longest keeps the value from overflowing after many failures.
  for (unsigned doubling = 1; doubling < failures_ && bound < longest; ++doubling) bound *= 2;
  bound = std::min(bound, longest);
  // Drawing from zero up to the bound spreads out the retries of many hosts that lost the server
  // at the same moment.
  std::uniform_int_distribution<milliseconds::rep> draw(0, bound.count());
  return milliseconds(draw(jitter_));
}

std::string HttpSink::Body(const std::vector<Waiting>& batch) const {
  // Only a size hint that avoids copying a large body as it grows; a host id lengthened by
  // escaping costs at most another allocation.
  std::size_t size = 64 + options_.host_id.size();
  for (const Waiting& waiting : batch) size += waiting.text.size() + 1;
  std::string body;
  body.reserve(size);
  body += "{\"host\":";
  body += CompactJson(Json::Value(options_.host_id));
  body += ",\"sent_time\":";
  // Taken at each attempt, so a retried batch carries the time of the retry.
  body += std::to_string(static_cast<unsigned long long>(std::time(nullptr)));
  body += ",\"records\":[";
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i > 0) body += ',';
    body += batch[i].text;
  }
  body += "]}";
  return body;
}

void HttpSink::Log(const std::string& line) const {
  if (callbacks_.log_error) callbacks_.log_error(line);
}

}  // namespace zorvcache
