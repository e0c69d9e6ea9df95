// SPDX-License-Identifier: Apache-2.0
// The streamed MD5 of a JSON value's compact text against MD5 of the text
// JsonCpp's compact writer produces for it. The first byte picks the value:
// even, an array of strings (the rest split at zero bytes, each string
// repeated by a count taken from its first byte, so that some are long);
// odd, the rest parsed as JSON with comments kept (a text that does not parse
// is used as the one string of an array).
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "json_digest.h"
#include "support/reference_digest.h"

namespace {

constexpr size_t kRepeatUnit = 4096;

std::string Md5OfWrittenText(const Json::Value& value) {
  const std::string hex = zorvtest::ReferenceMd5(value);
  if (hex.empty()) zorvfuzz::Fail("EVP_Digest");
  return hex;
}

Json::Value StringArray(const char* data, size_t size) {
  Json::Value array(Json::arrayValue);
  const char* const end = data + size;
  while (data < end) {
    const void* zero = std::memchr(data, 0, static_cast<size_t>(end - data));
    const char* piece_end = zero != nullptr ? static_cast<const char*>(zero) : end;
    std::string piece(data, piece_end);
    if (!piece.empty()) {
      const size_t repeats = static_cast<unsigned char>(piece[0]) % 4 == 0 ? kRepeatUnit : 1;
      std::string repeated;
      for (size_t i = 0; i < repeats; ++i) repeated += piece.substr(1);
      piece = repeated;
    }
    array.append(Json::Value(piece.data(), piece.data() + piece.size()));
    data = piece_end + (zero != nullptr ? 1 : 0);
  }
  return array;
}

Json::Value Parsed(const char* data, size_t size) {
  static const Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(data, data + size, &value, &errors)) {
    value = Json::Value(Json::arrayValue);
    value.append(Json::Value(data, data + size));
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto* text = reinterpret_cast<const char*>(data + 1);
  const Json::Value value = data[0] % 2 == 0 ? StringArray(text, size - 1) : Parsed(text, size - 1);
  if (zorvcacheclient::JsonMd5Hex(value) != Md5OfWrittenText(value)) {
    zorvfuzz::Fail("the streamed digest differs from MD5 of the written text");
  }
  return 0;
}
