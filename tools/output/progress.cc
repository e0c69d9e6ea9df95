// SPDX-License-Identifier: Apache-2.0
#include "output/progress.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

namespace zorvcache {

namespace {

constexpr char kClearLine[] = "\r\033[K";

// Standard error is shared by the workers, the sinks' threads and the
// progress display.
std::mutex error_output_mutex;
// Whether a progress line stands on the terminal, to be erased before the
// next line; never so when standard error is not a terminal. Guarded by
// error_output_mutex.
bool progress_shown = false;

// Erases the progress line, if one is shown. Call with error_output_mutex held.
void EraseProgressLine() {
  if (!progress_shown) return;
  std::cerr << kClearLine;
  progress_shown = false;
}

// A terminal that can erase a line: not one that says it is dumb.
bool TerminalCanErase() {
  if (::isatty(STDERR_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

}  // namespace

void WriteBesideProgress(const std::string& text) {
  const std::lock_guard<std::mutex> lock(error_output_mutex);
  EraseProgressLine();
  std::cerr << text << std::flush;
}

Progress::Progress() : enabled_(TerminalCanErase()) {}

Progress::~Progress() { Clear(); }

void Progress::Show(const std::string& text) {
  if (!enabled_) return;
  const std::lock_guard<std::mutex> lock(error_output_mutex);
  std::cerr << kClearLine << text << std::flush;
  progress_shown = true;
}

void Progress::Clear() {
  const std::lock_guard<std::mutex> lock(error_output_mutex);
  if (!progress_shown) return;
  EraseProgressLine();
  std::cerr << std::flush;
}

}  // namespace zorvcache
