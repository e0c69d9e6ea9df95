// SPDX-License-Identifier: Apache-2.0
// HttpSink: records posted to an HTTP or HTTPS server by a delivery thread.
//
// Each POST carries {"host": HOST, "sent_time": SECONDS, "records": [...]}.
// Records wait per collector, the latest replacing an older one still waiting,
// so what is kept is bounded by the number of collectors however long the
// server stays away. A first waiting record waits about a second for others
// to join its request; a request holds at most 1,000 records and about 8 MiB,
// and always at least one record.
//
// Answers: 2xx delivers. A failed transfer, 5xx, 408 and 429 keep the records
// and retry after an exponential backoff with full jitter (a Retry-After of
// up to an hour obeyed, also beyond the longest backoff). 401, 403 and
// redirects (never followed) keep the records and retry at the longest
// backoff, with an error line each time. Any other 4xx drops the batch: an
// error line names its first collectors and counts the rest, and the dropped
// callback receives them all.
//
// A TLS server that asks for a client certificate and refuses the one given,
// or gets none, is answered as a 401 is. The files of the token, the client
// certificate and key and the CA are read again when replaced (see
// credentials.h), checked before each request and after a refusal of the
// credentials, and all of them on Reopen; new credentials take a new
// connection. With `compress`, bodies go gzip-compressed until the server
// answers one with 415, which turns compression off and sends that batch
// again uncompressed. A proxy (options.proxy, else libcurl's https_proxy,
// http_proxy and no_proxy) carries an https:// request as a CONNECT tunnel
// and never sees the Authorization header.
//
// TLS peer and host name verification are always on, a proxy's too. Emit, Flush and Stop may
// be called from any thread; the callbacks run on the delivery thread, and on
// Emit's caller for a record whose text cannot be made (memory exhausted).
#ifndef ZORVCACHE_TOOLS_SINKS_HTTP_SINK_H_
#define ZORVCACHE_TOOLS_SINKS_HTTP_SINK_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sinks/credentials.h"
#include "sinks/gzip.h"
#include "sinks/sink.h"

namespace zorvcache {

struct HttpSinkOptions {
  std::string url;
  std::string host_id;
  std::string ca_file;           // empty: the system's certificate store
  std::string token;             // a fixed token, used when token_file is empty
  std::string token_file;        // empty: `token` (empty: no Authorization header)
  std::string client_cert_file;  // empty: no client certificate
  std::string client_key_file;   // with client_cert_file
  bool compress = false;         // gzip request bodies
  std::string proxy;             // empty: libcurl's proxy environment
  DeliveryTimings timings;
  std::size_t max_batch_records = 1000;
  std::size_t max_batch_bytes = std::size_t{8} << 20;
  DeliveryFigures* figures = nullptr;  // may be null
};

class HttpSink : public RecordSink {
 public:
  // Starts the delivery thread. Throws ToolError(kExitUsage) for a URL or a
  // proxy that is not http:// or https:// and for a token or client
  // certificate with an http:// URL, and ToolError(kExitConfig) for a file
  // that fails its checks (credentials.h) or an https:// URL without a
  // readable system CA file.
  HttpSink(HttpSinkOptions options, SinkCallbacks callbacks);
  ~HttpSink() override;
  HttpSink(const HttpSink&) = delete;
  HttpSink& operator=(const HttpSink&) = delete;

  void Emit(const Json::Value& record) override;
  bool Flush(std::chrono::milliseconds timeout) override;
  void EndFlush() override;
  // Reads every credential file again before the next request (SIGHUP).
  void Reopen() override;
  // Waits for the transfer in progress and makes one last attempt, together
  // bounded by the stop timeout; records still waiting are counted in a line
  // that names the first few.
  bool Stop() override;

  // Collectors with a record waiting or in flight: never more than there are
  // collectors. (A collector holds at most two records: one in flight, and a
  // newer one waiting.)
  std::size_t WaitingCount() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Waiting {
    CollectorId collector;
    std::string text;         // the record as compact JSON
    Clock::time_point since;  // when the collector began to wait
  };
  struct Transfer;  // the outcome of one POST
  class Curl;       // the easy handle and its settings for one set of credentials

  void DeliveryLoop();
  // When the records waiting are due to be sent (max when none wait).
  Clock::time_point SendTime() const;
  // Tells the figures, if any, what waits now. Called with mutex_ held.
  void PublishWaiting();
  std::vector<Waiting> TakeBatch();
  // Posts a batch taken from the queue and settles its records. Returns true
  // when the server took them (delivered or refused for good), false when
  // they wait again.
  bool Deliver(std::vector<Waiting> batch, std::unique_lock<std::mutex>& lock);
  void PutBack(std::vector<Waiting>& batch);
  std::chrono::milliseconds NextBackoff();
  std::string Body(const std::vector<Waiting>& batch) const;
  // Reads the credential files replaced since (all of them after Reopen) and
  // takes a new handle when the credentials changed. Delivery thread only.
  bool RefreshCredentials();
  // Why a transfer counts as a refusal of the credentials, or empty.
  std::string CredentialsRefused(const Transfer& transfer) const;
  void Log(const std::string& line) const;

  const HttpSinkOptions options_;
  const SinkCallbacks callbacks_;
  std::string shown_url_;  // the URL without user name, password or query
  // The delivery thread's own, besides the constructor's.
  std::unique_ptr<CredentialWatch> credentials_;
  std::unique_ptr<Curl> curl_;
  std::unique_ptr<GzipCompressor> gzip_;  // null: bodies go uncompressed
  std::atomic<bool> reread_all_{false};

  mutable std::mutex mutex_;
  std::condition_variable wake_;     // the delivery thread waits on it
  std::condition_variable settled_;  // Flush waits on it
  std::list<Waiting> queue_;         // oldest waiting first
  std::map<CollectorId, std::list<Waiting>::iterator> index_;
  std::size_t queue_bytes_ = 0;
  std::vector<CollectorId> in_flight_;  // the collectors of the batch being posted
  std::size_t losses_ = 0;              // records dropped or left undelivered
  std::size_t losses_at_flush_ = 0;     // losses_ when the last Flush returned
  int flushing_ = 0;
  bool flush_ended_ = false;
  bool stopping_ = false;
  Clock::time_point retry_at_;
  Clock::time_point stop_deadline_;
  unsigned failures_ = 0;  // consecutive failed attempts
  std::minstd_rand jitter_;

  // Read by the transfer's progress callback to abort it at stop.
  std::atomic<Clock::rep> abort_at_;
  std::thread thread_;
};

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_SINKS_HTTP_SINK_H_
