// SPDX-License-Identifier: Apache-2.0
#include "common/record_decryption.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/collector_id.h"
#include "output/report_line.h"
#include "zorvcore/zorvcore.h"

namespace zorvcache {

namespace {

std::string DecryptionFailure(std::uint32_t code) {
  switch (code) {
    case TOLRA_ERR_AUTHENTICATION:
      return "authentication failed: the text was altered or made with another key";
    case TOLRA_ERR_BAD_INPUT:
      return "not an encrypted text (bad Base64, too short or of an unknown version)";
    case TOLRA_ERR_KEY_FILE:
      return std::string("key file ") + TOLRACryptGetKeyFile() + " cannot be read";
    case TOLRA_ERR_KEY_MALFORMED:
      return std::string("key file ") + TOLRACryptGetKeyFile() + " does not hold a key";
    case TOLRA_ERR_KEY_PERMISSIONS:
      return std::string("key file ") + TOLRACryptGetKeyFile() +
             " is open to group or others, or belongs to another user";
    default: {
      char text[64];
      std::snprintf(text, sizeof text, "decryption failed (core error 0x%04X)", code);
      return text;
    }
  }
}

// The length of the well-formed UTF-8 sequence at `at`, or 0 when there is
// none there; `*subpart` is then the length of the maximal subpart of an
// ill-formed one (at least 1): the longest start of a well-formed sequence.
std::size_t Utf8SequenceAt(const char* text, std::size_t size, std::size_t at,
                           std::size_t* subpart) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  *subpart = 1;
  if (lead < 0x80) return 1;
  // The length of the sequence a lead byte starts and the range its second
  // byte must fall in; every later byte is 80..BF.
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
  } else {
    return 0;  // 80..C1, F5..FF never start a sequence
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (at + i >= size) return 0;
    const unsigned char next = byte(at + i);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return 0;
    *subpart = i + 1;
  }
  return length;
}

// Whether the `size` bytes at `text` are valid UTF-8: ASCII eight bytes at a
// time, other bytes by the sequences they start.
bool IsValidUtf8(const char* text, std::size_t size) {
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::size_t at = 0;
  while (at < size) {
    if (at + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, text + at, 8);
      if ((word & kHighs) == 0) {
        at += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    std::size_t subpart = 0;
    const std::size_t length = Utf8SequenceAt(text, size, at, &subpart);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

// `text` as UTF-8: each maximal subpart of an ill-formed sequence replaced by
// one U+FFFD, the substitution the Unicode Standard recommends (chapter 3,
// "U+FFFD Substitution of Maximal Subparts"). JSON text holds Unicode only,
// and the JSON writer would read other bytes its own way.
std::string ValidUtf8(const std::string& text) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string valid;
  valid.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    std::size_t subpart = 0;
    const std::size_t length = Utf8SequenceAt(text.data(), text.size(), at, &subpart);
    if (length > 0) {
      valid.append(text, at, length);
      at += length;
    } else {
      valid += kReplacement;
      at += subpart;
    }
  }
  return valid;
}

}  // namespace

bool DecryptText(const char* encrypted, std::size_t size, PlainText& plain, std::string& reason) {
  // The plaintext is always shorter than the bytes its Base64 text stands
  // for (3 of every 4 characters); it is decrypted straight into memory of
  // that size, left as it is (not zeroed) until the core library writes it.
  const std::size_t room = size / 4 * 3 + 3 + 1;
  std::unique_ptr<char[]> bytes(new char[room]);
  const std::int64_t written = TOLRACryptSzDecrypt(encrypted, bytes.get(), room);
  if (written <= 0) {
    reason = DecryptionFailure(TOLRAErrGet());
    return false;
  }
  const auto length = static_cast<std::size_t>(written) - 1;
  if (IsValidUtf8(bytes.get(), length)) {
    plain.bytes_ = std::move(bytes);
    plain.size_ = length;
    plain.replaced_.clear();
  } else {
    plain.replaced_ = ValidUtf8(std::string(bytes.get(), length));
    plain.bytes_.reset();
    plain.size_ = 0;
  }
  return true;
}

bool DecryptData(const Json::Value& record, const ElementDecryption& decrypt,
                 const std::function<void(Json::ArrayIndex, PlainText&&)>& take,
                 std::string& reason) {
  const Json::Value& data = record["data"];
  if (!data.isArray()) {
    reason = "has no \"data\" array";
    return false;
  }
  for (Json::ArrayIndex i = 0; i < data.size(); ++i) {
    if (!data[i].isString()) {
      reason = "element " + std::to_string(i) + " of \"data\" is not a string";
      return false;
    }
    // The encrypted text is read where it is: JsonCpp keeps a string's
    // terminating NUL, as TOLRACryptSzDecrypt needs it.
    const char* begin = nullptr;
    const char* end = nullptr;
    data[i].getString(&begin, &end);
    PlainText plain;
    if (!decrypt(begin, static_cast<std::size_t>(end - begin), plain, reason)) return false;
    take(i, std::move(plain));
  }
  return true;
}

bool AddDecrypted(Json::Value& record, std::string& reason) {
  Json::Value decrypted(Json::arrayValue);
  const auto append = [&decrypted](Json::ArrayIndex, PlainText&& plain) {
    decrypted.append(Json::Value(plain.data(), plain.data() + plain.size()));
  };
  if (!DecryptData(record, DecryptText, append, reason)) return false;
  record["decrypted"] = std::move(decrypted);
  return true;
}

bool DecryptRecordOrSay(Json::Value& record, Json::ArrayIndex index) {
  std::string reason;
  if (AddDecrypted(record, reason)) return true;
  ReportLine("record " + std::to_string(index) + " (" + CollectorId::Of(record).Name() +
             ") cannot be decrypted: " + reason);
  return false;
}

}  // namespace zorvcache
