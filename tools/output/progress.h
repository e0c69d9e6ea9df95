// SPDX-License-Identifier: Apache-2.0
// The progress display of collect on standard error, and the one way to
// write lines beneath it.
#ifndef ZORVCACHE_TOOLS_OUTPUT_PROGRESS_H_
#define ZORVCACHE_TOOLS_OUTPUT_PROGRESS_H_

#include <string>

namespace zorvcache {

// A one-line progress display on standard error, shown only when standard
// error is a terminal (not one whose TERM is "dumb"). The line is erased
// before a ReportLine, on Clear() and on destruction; nothing else writes
// terminal control. Safe to use from several threads.
class Progress {
 public:
  Progress();
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Show(const std::string& text);
  void Clear();

 private:
  bool enabled_;
};

// Writes `text` on standard error at once, the progress line erased first
// when one is shown. Safe from any thread.
void WriteBesideProgress(const std::string& text);

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_OUTPUT_PROGRESS_H_
