// SPDX-License-Identifier: Apache-2.0
// Key handling, report records and JSON output of the zorvcache command.
#ifndef ZORVCACHE_TOOLS_REPORT_H_
#define ZORVCACHE_TOOLS_REPORT_H_

#include <json/value.h>

#include <cstddef>
#include <functional>
#include <string>

namespace zorvcache {

// Makes the core library use `keyFile` (the default when empty) and checks that
// it holds a usable key. Throws ToolError(kExitKey) naming the file and the cause.
void UseKey(const std::string& keyFile);

// "group/module" of a record, for messages.
std::string RecordName(const Json::Value& record);

// Writes `size` bytes at `data` to standard output. Throws
// ToolError(kExitOutput) when it cannot be written.
void WriteOutput(const char* data, std::size_t size);

// For a string of a value written compact: whether it stands for a text kept
// elsewhere, and then where that text is (`begin`, `size`), written in its
// place. The text must outlive the writing of the value.
using TextOf =
    std::function<bool(const Json::Value& string, const char*& begin, std::size_t& size)>;

// Writes `value` as JSON text and a newline to standard output, compact or
// indented by two spaces. Throws ToolError(kExitOutput) when standard output
// cannot be written; the text is made whole before any of it is written.
// `text_of`, when given, is asked about each string of a compact value.
void WriteJson(const Json::Value& value, bool pretty, const TextOf* text_of = nullptr);

// A JSON array written to standard output element by element, so that no
// text of the whole array is ever held: "[" when made, each element as it is
// appended, "]" and a newline at Close. Each element's text is made whole
// before any of it is written, so one that cannot be made (memory exhausted)
// is left out and the array stays valid JSON. Write errors throw
// ToolError(kExitOutput). The layout is that of WriteJson for the whole array.
class JsonArrayOutput {
 public:
  explicit JsonArrayOutput(bool pretty);
  JsonArrayOutput(const JsonArrayOutput&) = delete;
  JsonArrayOutput& operator=(const JsonArrayOutput&) = delete;

  // Writes `element`; false, with nothing written and the cause in
  // `reason`, when its text cannot be made. `text_of` as for WriteJson.
  bool Append(const Json::Value& element, std::string& reason, const TextOf* text_of = nullptr);
  void Close();

 private:
  const bool pretty_;
  bool empty_ = true;
};

// Says `line` (no program name, no newline) on standard error, prefixed with
// the program's name; with --verbose through the system log instead, which
// then copies it to standard error. Safe from any thread.
void ReportLine(const std::string& line);
void SetVerbose(bool verbose);

// A one-line progress display on standard error, shown only when standard
// error is a terminal (not one whose TERM is "dumb"). The line is erased
// before a ReportLine, on clear() and on destruction; nothing else writes
// terminal control. Safe to use from several threads.
class Progress {
 public:
  Progress();
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void show(const std::string& text);
  void clear();

 private:
  bool enabled_;
};

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_REPORT_H_
