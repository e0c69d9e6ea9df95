// Standard Base64 (RFC 4648, no line breaks).
#include <cstring>

#include "internal.h"
#include "zorvcore/zorvcore.h"

namespace zorvcore {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char kInvalid = 0xff;

struct DecodeTable {
  unsigned char value[256];
  constexpr DecodeTable() : value() {
    for (unsigned char& v : value) v = kInvalid;
    for (int i = 0; i < 64; ++i)
      value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
  }
};
constexpr DecodeTable kDecode;

}  // namespace

void Base64Encode(const unsigned char* in, std::size_t length, char* out) {
  std::size_t i = 0;
  for (; i + 3 <= length; i += 3, out += 4) {
    const uint32_t group = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out[0] = kAlphabet[(group >> 18) & 63];
    out[1] = kAlphabet[(group >> 12) & 63];
    out[2] = kAlphabet[(group >> 6) & 63];
    out[3] = kAlphabet[group & 63];
  }
  const std::size_t rest = length - i;
  if (rest == 0) return;
  uint32_t group = uint32_t{in[i]} << 16;
  if (rest == 2) group |= uint32_t{in[i + 1]} << 8;
  out[0] = kAlphabet[(group >> 18) & 63];
  out[1] = kAlphabet[(group >> 12) & 63];
  out[2] = rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
  out[3] = '=';
}

bool Base64Decode(const char* text, std::size_t length, std::string& out) {
  out.clear();
  if (length % 4 != 0) return false;
  if (length == 0) return true;
  std::size_t padding = 0;
  if (text[length - 1] == '=') padding = text[length - 2] == '=' ? 2 : 1;
  out.resize(length / 4 * 3 - padding);
  std::size_t o = 0;
  for (std::size_t i = 0; i < length; i += 4) {
    const bool last = i + 4 == length;
    const std::size_t pads = last ? padding : 0;
    uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      unsigned char v = 0;
      if (k < 4 - pads) {
        v = kDecode.value[static_cast<unsigned char>(text[i + k])];
        if (v == kInvalid) return false;
      }
      group = (group << 6) | v;
    }
    // Bits below the padding must be zero, or two texts would decode alike.
    if ((pads == 1 && (group & 0xff) != 0) || (pads == 2 && (group & 0xffff) != 0)) return false;
    out[o++] = static_cast<char>(group >> 16);
    if (pads < 2) out[o++] = static_cast<char>(group >> 8);
    if (pads < 1) out[o++] = static_cast<char>(group);
  }
  return true;
}

}  // namespace zorvcore

extern "C" uint32_t TOLRABase64SzEncodeFull(const void* source, uint32_t length, char* buffer,
                                            uint32_t bufferSize, uint32_t options) {
  if (buffer == nullptr || options != 0 || (source == nullptr && length != 0)) return 0;
  const uint64_t needed = zorvcore::Base64Length(length) + 1;
  if (needed > bufferSize) return 0;
  zorvcore::Base64Encode(static_cast<const unsigned char*>(source), length, buffer);
  buffer[needed - 1] = '\0';
  return static_cast<uint32_t>(needed);
}
