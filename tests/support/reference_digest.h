// SPDX-License-Identifier: Apache-2.0
// The hash text change detection is held to: MD5 of JsonCpp's compact text of
// a value, written whole. Header-only, for the tests and the fuzz target.
#ifndef ZORV_TESTS_SUPPORT_REFERENCE_DIGEST_H_
#define ZORV_TESTS_SUPPORT_REFERENCE_DIGEST_H_

#include <json/value.h>
#include <json/writer.h>
#include <openssl/evp.h>

#include <string>

namespace zorvtest {

// 32 lowercase hexadecimal digits, or an empty string when MD5 fails.
inline std::string ReferenceMd5(const Json::Value& value) {
  static const Json::StreamWriterBuilder builder = [] {
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    return compact;
  }();
  const std::string text = Json::writeString(builder, value);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) return "";
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

}  // namespace zorvtest

#endif  // ZORV_TESTS_SUPPORT_REFERENCE_DIGEST_H_
