// SPDX-License-Identifier: Apache-2.0
// LineSink: records as lines of compact JSON on a descriptor, standard output
// or a file opened for appending.
//
// Each line goes out in one write, so lines stay whole however many threads
// (or processes, for a file) append at once. A file is created with mode 0600,
// flushed to disk at most once a second and at stop, and reopened on request
// so that log rotation can rename it away. What the name must be, at the start
// and at each reopening: a regular file of the agent's own user (an existing
// one keeps its mode) or a character device such as /dev/null. A symbolic link
// (never followed), a FIFO (never waited on), a socket, a directory and a
// file of another user are refused.
//
// A record that cannot be written (a full disk, an I/O error, memory
// exhausted while making its line) is named in an error line and its
// collector handed to the dropped callback, so that its next run is written
// even when unchanged. The part of a line a failed write left in a file is
// cut off again while the file is the agent's alone (it holds a write lease:
// no other process has the file open, and none can open it meanwhile);
// otherwise, as where another writer shares the file or for standard
// output, it is never cut, since another's line may follow it: the cut line
// is ended with a newline (by the next write, when that one fails too), so
// the output stays one record per line and a reader skips the one line that
// is no whole record. The collectors of every line written since the last
// flush to disk are handed back too when that flush fails. An output that can never be written
// again (EPIPE: standard output's reader is gone; EBADF) is reported once, to
// the output_gone callback, and takes no more records. The lines of a file
// that reached its disk go to the confirmed callback; standard output's never.
#ifndef ZORVCACHE_TOOLS_SINKS_LINE_SINK_H_
#define ZORVCACHE_TOOLS_SINKS_LINE_SINK_H_

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "posix_io.h"
#include "sinks/sink.h"

namespace zorvcache {

class LineSink : public RecordSink {
 public:
  // Writes to standard output; the descriptor is not owned.
  explicit LineSink(SinkCallbacks callbacks);
  // Appends to `path`. Throws ToolError(kExitOutput) when it cannot be opened
  // or is refused (see above).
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
  // What a call found wrong, told through the callbacks once the lock is
  // released.
  struct Trouble {
    std::string line;
    std::vector<CollectorId> dropped;
    std::vector<ConfirmedRecord> confirmed;
    bool gone = false;
  };

  // Writes the line of `record` with the lock held; false when it failed.
  bool WriteLocked(const std::string& line, const Json::Value& record, Trouble& trouble);
  void SyncLocked(Trouble& trouble);
  void Tell(Trouble trouble);
  std::string OutputName() const;

  const std::string path_;  // empty: standard output
  const SinkCallbacks callbacks_;
  std::mutex mutex_;
  zorvcore::UniqueFd file_;            // invalid: standard output
  bool failed_ = false;                // a write or flush failed since the last Flush
  bool lost_ = false;                  // a record was not written since the sink was made
  bool gone_ = false;                  // the output can never be written again
  bool line_cut_ = false;              // a cut line at the end still needs its newline
  std::vector<CollectorId> unsynced_;  // collectors written since the last sync
  // Their lines, kept only for the confirmed callback.
  std::vector<std::string> unsynced_lines_;
  Clock::time_point last_sync_;
};

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_SINKS_LINE_SINK_H_
