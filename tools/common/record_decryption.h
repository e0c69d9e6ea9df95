// SPDX-License-Identifier: Apache-2.0
// Decryption of report records: the plaintext of each encrypted string, as
// JSON text can show it.
#ifndef ZORVCACHE_TOOLS_COMMON_RECORD_DECRYPTION_H_
#define ZORVCACHE_TOOLS_COMMON_RECORD_DECRYPTION_H_

#include <json/value.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace zorvcache {

// The plaintext of one encrypted string as UTF-8: as decrypted when it is
// valid UTF-8 (most texts are ASCII), else with each maximal subpart of an
// ill-formed sequence replaced by one U+FFFD.
class PlainText {
 public:
  const char* data() const { return bytes_ ? bytes_.get() : replaced_.data(); }
  std::size_t size() const { return bytes_ ? size_ : replaced_.size(); }

 private:
  friend bool DecryptText(const char* encrypted, std::size_t size, PlainText& plain,
                          std::string& reason);
  std::unique_ptr<char[]> bytes_;  // as decrypted; null when replaced_ holds the text
  std::size_t size_ = 0;
  std::string replaced_;
};

// Decrypts the `size` characters at `encrypted`, which a NUL follows, into
// `plain`, whose memory is taken once, from the size of the encrypted text.
// False with the cause in `reason` when the text cannot be decrypted; throws
// std::bad_alloc when memory is exhausted.
bool DecryptText(const char* encrypted, std::size_t size, PlainText& plain, std::string& reason);

// How one element of a record's "data" is decrypted: the string as JsonCpp
// holds it (`size` characters at `begin`, a NUL after them) into `plain`, or
// false with the cause in `reason`. DecryptText is the plain one; decrypt
// gives one that reads a long string where it lies in its input.
using ElementDecryption =
    std::function<bool(const char* begin, std::size_t size, PlainText& plain, std::string& reason)>;

// The one reading of a record's "data" into plaintexts: hands the plaintext
// of each element, decrypted by `decrypt`, to `take(index, plain)` in order.
// On the first element that is not a string or cannot be decrypted (or a
// record without a "data" array) returns false with the cause in `reason`.
bool DecryptData(const Json::Value& record, const ElementDecryption& decrypt,
                 const std::function<void(Json::ArrayIndex, PlainText&&)>& take,
                 std::string& reason);

// Adds "decrypted" to a report record: an array holding the plaintext of each
// element of its "data" array, in order. On the first element that cannot be
// decrypted returns false with the cause in `reason` and leaves the record as
// it was.
bool AddDecrypted(Json::Value& record, std::string& reason);

// AddDecrypted, naming a record that cannot be decrypted (its position
// `index` among those shown) on standard error. Returns whether it could.
bool DecryptRecordOrSay(Json::Value& record, Json::ArrayIndex index);

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_COMMON_RECORD_DECRYPTION_H_
