// SPDX-License-Identifier: Apache-2.0
// JSON text on standard output: a whole value, or an array element by
// element, each written without copying its long strings.
#ifndef ZORVCACHE_TOOLS_OUTPUT_JSON_OUTPUT_H_
#define ZORVCACHE_TOOLS_OUTPUT_JSON_OUTPUT_H_

#include <json/value.h>

#include <cstddef>
#include <functional>
#include <string>

namespace zorvcache {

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

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_OUTPUT_JSON_OUTPUT_H_
