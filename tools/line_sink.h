// SPDX-License-Identifier: Apache-2.0
// LineSink: records as lines of compact JSON on a descriptor, standard output
// or a file opened for appending.
//
// Each line goes out in one write, so lines stay whole however many threads
// (or processes, for a file) append at once. A file is created with mode 0600,
// flushed to disk at most once a second and at stop, and reopened on request
// so that log rotation can rename it away.
#ifndef ZORVCACHE_TOOLS_LINE_SINK_H_
#define ZORVCACHE_TOOLS_LINE_SINK_H_

#include <chrono>
#include <mutex>
#include <string>

#include "posix_io.h"
#include "sink.h"

namespace zorvcache {

class LineSink : public RecordSink {
 public:
  // Writes to standard output; the descriptor is not owned.
  explicit LineSink(SinkCallbacks callbacks);
  // Appends to `path`. Throws ToolError(kExitOutput) when it cannot be opened.
  LineSink(const std::string& path, SinkCallbacks callbacks);
  ~LineSink() override;
  LineSink(const LineSink&) = delete;
  LineSink& operator=(const LineSink&) = delete;

  void Emit(const Json::Value& record) override;
  bool Flush(std::chrono::milliseconds timeout) override;
  void Reopen() override;
  bool Stop() override;

 private:
  using Clock = std::chrono::steady_clock;

  void SyncLocked();
  void Fail(const std::string& line);

  const std::string path_;  // empty: standard output
  const SinkCallbacks callbacks_;
  std::mutex mutex_;
  zorvcore::UniqueFd file_;  // invalid: standard output
  bool failed_ = false;      // a write or flush failed since the last Flush
  bool lost_ = false;        // a record was not written since the sink was made
  Clock::time_point last_sync_;
};

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_LINE_SINK_H_
