// SPDX-License-Identifier: Apache-2.0
// Where the records of the zorvcache command go: one small interface, one
// implementation per kind of output, and the factory that picks one from the
// --output argument.
//
//   -            one compact JSON record per line on standard output
//   a file path  records appended one per line to the file
//   a URL        records posted in batches to an HTTP or HTTPS server, latest
//                record of each collector wins while the server is away
//
// Every sink is safe to use from several threads. Error lines (no program
// prefix, no newline) go to SinkCallbacks::log_error and may be called from a
// sink's own thread; so may SinkCallbacks::dropped.
#ifndef ZORVCACHE_TOOLS_SINKS_SINK_H_
#define ZORVCACHE_TOOLS_SINKS_SINK_H_

#include <json/value.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/collector_id.h"
#include "common/machine_id.h"
#include "output/json_text.h"

namespace zorvcache {

struct DeliveryFigures;  // health.h

class RecordSink {
 public:
  virtual ~RecordSink() = default;

  // Takes one report record. Never waits on the network; a record that cannot
  // be kept is reported through the error callback.
  virtual void Emit(const Json::Value& record) = 0;

  // Waits until every record emitted so far has reached its output, for at
  // most `timeout`. Returns true when all of them did, false when one is still
  // waiting, was dropped or could not be written.
  virtual bool Flush(std::chrono::milliseconds timeout) = 0;

  // Makes a Flush waiting in another thread, and every later one, return at
  // once as if its time had run out (for a stop by signal). Safe from any
  // thread.
  virtual void EndFlush() {}

  // Opens the output afresh, for log rotation (SIGHUP). Only files reopen.
  virtual void Reopen() {}

  // Makes one last bounded attempt to deliver what waits, reports what is left
  // and returns whether every record ever emitted reached its output. Emit
  // must not be called afterwards. The destructor stops too.
  virtual bool Stop() = 0;
};

// Whether an --output argument names a server ("scheme://..."), even one of a
// scheme not supported, rather than a file.
bool IsUrl(const std::string& output);

// Timings of delivery to a server; the defaults are the production ones, the
// tests shorten them.
struct DeliveryTimings {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{60'000};
  // How long a first waiting record waits for others to join its request.
  std::chrono::milliseconds gather_delay{1'000};
  // Retry delays double from the base up to the longest (--max-backoff);
  // each is drawn uniformly between zero and that bound.
  std::chrono::milliseconds backoff_base{1'000};
  std::chrono::milliseconds backoff_max{60'000};
  // The bound of the last attempt at stop.
  std::chrono::milliseconds stop_timeout{5'000};
};

struct SinkOptions {
  std::string output = "-";      // "-", a file path, or an http:// or https:// URL
  std::string host_id;           // empty: /etc/machine-id, else the host name
  std::string ca_file;           // empty: the system's certificate store
  std::string token_file;        // empty: no Authorization header
  std::string client_cert_file;  // empty: no client certificate
  std::string client_key_file;
  std::string compress = "none";  // "none" or "gzip"
  std::string proxy;              // empty: libcurl's proxy environment
  DeliveryTimings timings;
  // Updated by a server sink as records wait and requests end; may be null.
  DeliveryFigures* figures = nullptr;
};

// A record its output confirmed: the server answered 2xx, or its line was
// written and flushed to the file's disk. `text` is the record's compact JSON.
struct ConfirmedRecord {
  CollectorId collector;
  std::string text;
};

struct SinkCallbacks {
  // One error line, without the program's prefix.
  std::function<void(const std::string& line)> log_error;
  // Collectors whose records a server refused for good or that could not be
  // written: their next records must be sent even when unchanged.
  std::function<void(const std::vector<CollectorId>& collectors)> dropped;
  // The output can never take a record again (standard output's reader is
  // gone): the command should stop. Called at most once.
  std::function<void()> output_gone;
  // Records their output confirmed, in the order they were confirmed; may be
  // null. Standard output confirms nothing: a line printed is not kept.
  std::function<void(std::vector<ConfirmedRecord> records)> confirmed = nullptr;
};

// Makes the sink `options.output` names. Throws ToolError when it cannot:
// kExitUsage for a malformed URL or proxy, delivery options with a file output,
// or a token or client certificate with a plain http:// URL, kExitConfig for
// an unsafe or unreadable token or key file or an unreadable CA file,
// kExitOutput for a file that cannot be opened.
std::unique_ptr<RecordSink> MakeSink(const SinkOptions& options, SinkCallbacks callbacks);

// The first line of the machine id file, else the host name.
std::string DefaultHostId(const std::string& machine_id_path = kMachineIdPath);

// The first `limit` bytes of the file at `path`, `*longer` telling whether it
// holds more. The file must be a regular file (a symbolic link is followed and
// its target judged) and, when `secret`, one of this user or root that group
// and others cannot access: the rule of the key file. Throws
// ToolError(kExitConfig) otherwise, naming the file as `what`; the message
// never holds the content.
std::string ReadCheckedFile(const std::string& path, const std::string& what, bool secret,
                            std::size_t limit, bool* longer);

// The first line of a token file that is a private regular file of this user
// or root (a symbolic link is followed and its target judged, as for the key
// file). Throws ToolError(kExitConfig) otherwise; the message never holds the
// token.
std::string ReadTokenFile(const std::string& path);

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_SINKS_SINK_H_
