// SPDX-License-Identifier: Apache-2.0
// The one way the command turns JSON values into text: records, reports and
// the command's own JSON. Thread-safe (each thread has its writers).
#ifndef ZORVCACHE_TOOLS_OUTPUT_JSON_TEXT_H_
#define ZORVCACHE_TOOLS_OUTPUT_JSON_TEXT_H_

#include <json/value.h>

#include <string>

namespace zorvcache {

// The JSON text of `value`, compact or indented by two spaces, without a
// final newline. Made whole or not at all: when memory runs out it throws
// (std::bad_alloc) instead of returning a text cut short.
std::string JsonText(const Json::Value& value, bool pretty);

// A record as one line carries it: compact JSON without the newline.
inline std::string CompactJson(const Json::Value& value) { return JsonText(value, false); }

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_OUTPUT_JSON_TEXT_H_
