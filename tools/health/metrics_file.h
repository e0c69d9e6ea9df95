// SPDX-License-Identifier: Apache-2.0
// run --metrics-file: the figures of health.h in the Prometheus text
// exposition format, written to a file that a node exporter's textfile
// collector serves.
//
// The file is replaced whole (a temporary file in the same directory, fsync,
// rename), so a reader sees the old figures or the new ones, never a part.
// MetricsWriter writes it from a thread of its own every interval, and once
// more when stopped.
#ifndef ZORVCACHE_TOOLS_HEALTH_METRICS_FILE_H_
#define ZORVCACHE_TOOLS_HEALTH_METRICS_FILE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "health/health.h"

namespace zorvcache {

// The seconds between two writes of the metrics file by default.
constexpr unsigned kDefaultMetricsInterval = 15;

// Writes the text of the file for `snapshot`, written every
// `interval_seconds`, to `fd` in pieces of a few hundred KiB, so that the
// whole text is never held in memory. Every name begins with "zorvcache_";
// see the README for the list. Returns 0, or the errno of the write that
// failed (nothing more is written after it).
int WriteMetrics(int fd, const HealthSnapshot& snapshot, unsigned interval_seconds);

// `value` as a label value of the text format: backslash, double quote and
// newline escaped.
std::string EscapeLabelValue(const std::string& value);

// Replaces `path` with a file of mode 0644 whose text `write` writes to the
// descriptor it is given (returning 0, or the errno of a failed write). The
// text goes to a temporary file beside `path`, which is synced and renamed
// over it, and removed when anything fails (or `write` throws). Returns an
// empty string, or what failed (with the system's reason).
std::string ReplaceFile(const std::string& path, const std::function<int(int fd)>& write);

class MetricsWriter {
 public:
  // Writes the file at once; throws ToolError(kExitOutput) when it cannot be
  // written or `path` is a symbolic link (the file is replaced whole, so a
  // link is refused rather than replaced or followed). Then starts the thread that writes it every
  // `interval_seconds` (at least one). `snapshot` is called on that thread; `report` gets a line
  // when writing begins to fail and when it works again.
  MetricsWriter(std::string path, unsigned interval_seconds,
                std::function<HealthSnapshot()> snapshot,
                std::function<void(const std::string&)> report);
  // Stops the thread and writes the file a last time.
  ~MetricsWriter();
  MetricsWriter(const MetricsWriter&) = delete;
  MetricsWriter& operator=(const MetricsWriter&) = delete;

  // Writes the file now and returns what failed, or an empty string.
  std::string WriteNow();

 private:
  // Writes the file and returns what failed, or an empty string; tells nobody.
  std::string Write();
  void Loop();

  const std::string path_;
  const unsigned interval_seconds_;
  const std::function<HealthSnapshot()> snapshot_;
  const std::function<void(const std::string&)> report_;
  std::mutex write_mutex_;  // one write at a time
  bool failing_ = false;    // guarded by write_mutex_
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_HEALTH_METRICS_FILE_H_
