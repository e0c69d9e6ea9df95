// SPDX-License-Identifier: Apache-2.0
// Captures the syslog calls of the code under test.
//
// The test binaries define syslog and vsyslog (and their fortified variants)
// themselves, so the libraries' calls resolve here: every call is recorded with
// its priority, its format exactly as passed and the message as syslog would
// write it ("%m" expanded from errno at the time of the call).
#ifndef ZORV_TESTS_SUPPORT_LOG_CAPTURE_H_
#define ZORV_TESTS_SUPPORT_LOG_CAPTURE_H_

#include <string>
#include <vector>

namespace zorvtest {

struct LogLine {
  int priority;
  std::string format;
  std::string message;
};

// Starts a fresh capture on construction; ends it on destruction. Lines logged
// while no capture is active are dropped.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  std::vector<std::string> messages() const;
  // The messages without their "<source>:<line> " prefix, where `sources` is a
  // regular-expression alternative of source names ("data_collector|file").
  // A message without such a prefix is kept whole behind "[no prefix] ", so
  // that comparing the result fails.
  std::vector<std::string> bodies(const std::string& sources) const;
  void clear();
};

}  // namespace zorvtest

#endif  // ZORV_TESTS_SUPPORT_LOG_CAPTURE_H_
