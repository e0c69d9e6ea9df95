// SPDX-License-Identifier: Apache-2.0
#include "support/log_capture.h"

#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <regex>

namespace zorvtest {
namespace {

// Stands in for the C library's syslog functions and keeps their calls in memory for tests to
// examine. The four C entry points at the end all lead to Record, which formats the message and
// appends it while a capture is running. LogCapture holds no data itself: its constructor,
// destructor and readers work on this shared state, under the mutex. The vector is allocated by
// the first capture and reused by later ones.
std::mutex capture_mutex;
bool capturing = false;
std::vector<LogLine>* captured = nullptr;

// Replaces "%m" by the text for `error`, as syslog does, leaving "%%m" alone.
std::string ExpandErrno(const char* format, int error) {
  std::string expanded;
  for (const char* p = format; *p != '\0'; ++p) {
    // Both percent signs are consumed together, so the second one of "%%m" can't be taken for the
    // start of "%m".
    if (p[0] == '%' && p[1] == '%') {
      expanded += "%%";
      ++p;
    } else if (p[0] == '%' && p[1] == 'm') {
      // The error text becomes part of a format string, so a percent sign in it must be doubled to
      // print as itself.
      for (const char* s = std::strerror(error); *s != '\0'; ++s) {
        expanded += *s;
        if (*s == '%') expanded += '%';
      }
      ++p;
    } else {
      expanded += *p;
    }
  }
  return expanded;
}

void Record(int priority, const char* format, va_list args) {
  // Read before anything else, since later calls may change errno; it is put back at the end so
  // that logging leaves the caller's value alone.
  const int error = errno;
  const std::string expanded = ExpandErrno(format, error);
  // Measuring uses up a va_list, so it works on a copy and leaves `args` for the real formatting.
  // For "%d left" with 12 the length is 7, and the second call gets 8 to fit the terminator.
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, expanded.c_str(), copy);
  va_end(copy);
  std::string message(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(&message[0], message.size() + 1, expanded.c_str(), args);
  std::lock_guard<std::mutex> lock(capture_mutex);
  if (capturing) captured->push_back(LogLine{priority, format, message});
  errno = error;
}

}  // namespace

LogCapture::LogCapture() {
  std::lock_guard<std::mutex> lock(capture_mutex);
  if (captured == nullptr) captured = new std::vector<LogLine>();
  captured->clear();
  capturing = true;
}

LogCapture::~LogCapture() {
  std::lock_guard<std::mutex> lock(capture_mutex);
  capturing = false;
  captured->clear();
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(capture_mutex);
  return *captured;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> result;
  for (const LogLine& line : lines()) result.push_back(line.message);
  return result;
}

std::vector<std::string> LogCapture::bodies(const std::string& sources) const {
  // The parentheses keep the anchor and the line number applied to every alternative: with
  // "data_collector|file", "file:12 cannot open" becomes "cannot open".
  const std::regex prefix("^(" + sources + "):[0-9]+ ");
  std::vector<std::string> result;
  for (const LogLine& line : lines()) {
    std::smatch match;
    if (std::regex_search(line.message, match, prefix)) {
      result.push_back(match.suffix());
    } else {
      result.push_back("[no prefix] " + line.message);
    }
  }
  return result;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(capture_mutex);
  captured->clear();
}

}  // namespace zorvtest

extern "C" {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

void syslog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  zorvtest::Record(priority, format, args);
  va_end(args);
}

void __syslog_chk(int priority, int /*flag*/, const char* format, ...) {
  va_list args;
  va_start(args, format);
  zorvtest::Record(priority, format, args);
  va_end(args);
}

void vsyslog(int priority, const char* format, va_list args) {
  zorvtest::Record(priority, format, args);
}

// With _FORTIFY_SOURCE (as distributions build) a vsyslog call compiles to
// this one; without it here such calls would reach the real log.
void __vsyslog_chk(int priority, int /*flag*/, const char* format, va_list args) {
  zorvtest::Record(priority, format, args);
}

#pragma GCC diagnostic pop

}  // extern "C"
