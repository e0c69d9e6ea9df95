// SPDX-License-Identifier: Apache-2.0
// The MD5 hash of a JSON value's compact text, taken as the text is produced.
#ifndef ZORVCACHECLIENT_SRC_JSON_DIGEST_H_
#define ZORVCACHECLIENT_SRC_JSON_DIGEST_H_

#include <json/value.h>

#include <cstddef>
#include <string>

namespace zorvcacheclient {

// The MD5 hash text (32 lowercase hex digits) of the text a
// Json::StreamWriterBuilder with indentation "" (its other settings left at
// their defaults) writes for `value`. The text is never held whole: it goes
// into the digest as it is produced. An array of strings that JsonCpp writes
// verbatim between quotes is hashed straight from the strings, without the
// writer. Throws std::bad_alloc or JsonCpp's exceptions when memory runs out
// and std::runtime_error when MD5 is not available; leaves nothing behind.
std::string JsonMd5Hex(const Json::Value& value);

// Whether JsonCpp's compact writer copies these bytes verbatim between quotes:
// all are printable ASCII (0x20 to 0x7E) other than '"' and '\\'.
bool WrittenVerbatim(const char* bytes, std::size_t length);

}  // namespace zorvcacheclient

#endif  // ZORVCACHECLIENT_SRC_JSON_DIGEST_H_
