// SPDX-License-Identifier: Apache-2.0
// Standard Base64 (RFC 4648, no line breaks): the portable encoder, the choice
// of encoder path, the decoder and the exported encoding call.
#include <atomic>
#include <cstring>

#include "base64_paths.h"
#include "internal.h"
#include "zorvcore/zorvcore.h"

namespace zorvcore {
namespace {

// Bytes become padded Base64 text and text becomes bytes again, both through lookup tables built
// at compile time from this one alphabet. Encoding enters at the exported call, which checks its
// arguments, and goes on to Base64Encode, which branches on a process-wide atomic path choice.
// Decoding sends every group but the last through a fast loop that knows no padding, then handles
// the last group on its own, since padding is legal only there.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Cannot collide with a decoded value, as those run from 0 to 63.
constexpr unsigned char kInvalid = 0xff;
constexpr std::size_t kGroupBytes = 3;
constexpr std::size_t kGroupChars = 4;
constexpr uint32_t kSixBits = 0x3f;
constexpr uint32_t kTwelveBits = 0xfff;
constexpr std::size_t kPairCount = 4096;

// The two characters of every 12-bit value, so a group of three bytes becomes
// its four characters with two lookups and no branch.
struct PairTable {
  char pair[kPairCount][2];
  constexpr PairTable() : pair() {
    // The high six bits pick the first character, the low six the second: 0x4d6 is 19 and 22,
    // giving "TW".
    for (std::size_t i = 0; i < kPairCount; ++i) {
      pair[i][0] = kAlphabet[i >> 6];
      pair[i][1] = kAlphabet[i & kSixBits];
    }
  }
};
constexpr PairTable kPairs;

struct DecodeTable {
  unsigned char value[256];
  constexpr DecodeTable() : value() {
    // Filling first leaves every character outside the alphabet marked invalid, '=' included.
    for (unsigned char& v : value) v = kInvalid;
    for (int i = 0; i < 64; ++i)
      value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
  }
};
constexpr DecodeTable kDecode;

// For each of the four places in a group, every character's six bits already
// shifted into place, so a group is four lookups and an OR with no branch; a
// character outside the alphabet sets kBadGroup, above the group's 24 bits.
constexpr uint32_t kBadGroup = 1u << 24;
struct GroupDecodeTable {
  uint32_t shifted[4][256];
  constexpr GroupDecodeTable() : shifted() {
    for (std::size_t place = 0; place < 4; ++place) {
      for (std::size_t c = 0; c < 256; ++c) {
        const unsigned char v = kDecode.value[c];
        // The shifts are 18, 12, 6 and 0 for places 0 to 3, so the four entries of a group never
        // overlap when ORed.
        shifted[place][c] = v == kInvalid ? kBadGroup : uint32_t{v} << (18 - 6 * place);
      }
    }
  }
};
constexpr GroupDecodeTable kGroupDecode;

inline uint32_t Group(const unsigned char* in) {
  return (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
}

inline void PutGroup(uint32_t group, char* out) {
  std::memcpy(out, kPairs.pair[group >> 12], 2);
  std::memcpy(out + 2, kPairs.pair[group & kTwelveBits], 2);
}

// A function-local static, so the processor is probed on the first call and the initialisation is
// thread-safe.
std::atomic<Base64Path>& ActivePath() {
  static std::atomic<Base64Path> path{FastestBase64Path()};
  return path;
}

}  // namespace

void Base64EncodePortable(const unsigned char* in, std::size_t length, char* out) {
  const std::size_t whole = length - length % kGroupBytes;
  std::size_t i = 0;
  // Two groups per step: the lookups of one overlap the loads of the other.
  for (; i + 2 * kGroupBytes <= whole; i += 2 * kGroupBytes, out += 2 * kGroupChars) {
    PutGroup(Group(in + i), out);
    PutGroup(Group(in + i + kGroupBytes), out + kGroupChars);
  }
  for (; i < whole; i += kGroupBytes, out += kGroupChars) PutGroup(Group(in + i), out);
  const std::size_t rest = length - whole;
  if (rest == 0) return;
  // One or two bytes are left, and the absent ones count as zero bits: "M" gives "TQ==" and "Ma"
  // gives "TWE=".
  uint32_t group = uint32_t{in[i]} << 16;
  if (rest == 2) group |= uint32_t{in[i + 1]} << 8;
  out[0] = kAlphabet[(group >> 18) & kSixBits];
  out[1] = kAlphabet[(group >> 12) & kSixBits];
  out[2] = rest == 2 ? kAlphabet[(group >> 6) & kSixBits] : '=';
  out[3] = '=';
}

Base64Path FastestBase64Path() {
  if (Base64PathSupported(Base64Path::kNeon)) return Base64Path::kNeon;
  // Must be asked before SSSE3, or a processor with both would get the narrower path.
  if (Base64PathSupported(Base64Path::kAvx2)) return Base64Path::kAvx2;
  if (Base64PathSupported(Base64Path::kSsse3)) return Base64Path::kSsse3;
  return Base64Path::kPortable;
}

// Relaxed order is enough: the value guards no other data, and every path writes the same text.
Base64Path ActiveBase64Path() { return ActivePath().load(std::memory_order_relaxed); }

bool UseBase64Path(Base64Path path) {
  // Base64Encode does not check support again, so an unsupported path must never be stored.
  if (!Base64PathSupported(path)) return false;
  ActivePath().store(path, std::memory_order_relaxed);
  return true;
}

void Base64Encode(const unsigned char* in, std::size_t length, char* out) {
  switch (ActiveBase64Path()) {
    case Base64Path::kAvx2:
      Base64EncodeAvx2(in, length, out);
      return;
    case Base64Path::kSsse3:
      Base64EncodeSsse3(in, length, out);
      return;
    case Base64Path::kNeon:
      Base64EncodeNeon(in, length, out);
      return;
    case Base64Path::kPortable:
      break;
  }
  Base64EncodePortable(in, length, out);
}

bool Base64DecodeGroups(const char* text, std::size_t groups, unsigned char* out) {
  uint32_t bad = 0;
  for (std::size_t g = 0; g < groups; ++g, text += kGroupChars, out += kGroupBytes) {
    const uint32_t group = kGroupDecode.shifted[0][static_cast<unsigned char>(text[0])] |
                           kGroupDecode.shifted[1][static_cast<unsigned char>(text[1])] |
                           kGroupDecode.shifted[2][static_cast<unsigned char>(text[2])] |
                           kGroupDecode.shifted[3][static_cast<unsigned char>(text[3])];
    // Errors are only gathered here and tested once after the loop, so `out` may hold meaningless
    // bytes when the result is false.
    bad |= group;
    out[0] = static_cast<unsigned char>(group >> 16);
    out[1] = static_cast<unsigned char>(group >> 8);
    out[2] = static_cast<unsigned char>(group);
  }
  return (bad & kBadGroup) == 0;
}

// Returns the number of bytes written, 1 to 3, or 0 for a bad group. A '=' followed by another
// character is not counted as padding and fails the table lookup.
std::size_t Base64DecodeLastGroup(const char* text, unsigned char* out) {
  std::size_t pads = 0;
  if (text[3] == '=') pads = text[2] == '=' ? 2 : 1;
  uint32_t group = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    unsigned char v = 0;
    if (k < 4 - pads) {
      v = kDecode.value[static_cast<unsigned char>(text[k])];
      if (v == kInvalid) return 0;
    }
    // Padding places still shift in six zero bits, which keeps the real bytes at fixed positions:
    // "TQ==" gives 0x4d0000, while "TR==" gives 0x4d1000 and is refused below.
    group = (group << 6) | v;
  }
  // Bits below the padding must be zero, or two texts would decode alike.
  if ((pads == 1 && (group & 0xff) != 0) || (pads == 2 && (group & 0xffff) != 0)) return 0;
  out[0] = static_cast<unsigned char>(group >> 16);
  if (pads < 2) out[1] = static_cast<unsigned char>(group >> 8);
  if (pads < 1) out[2] = static_cast<unsigned char>(group);
  return kGroupBytes - pads;
}

// Replaces the contents of `out` and leaves it empty on failure. `text` must not point into `out`,
// which is cleared before the text is read.
bool Base64Decode(const char* text, std::size_t length, std::string& out) {
  out.clear();
  if (length % kGroupChars != 0) return false;
  if (length == 0) return true;
  const std::size_t groups = length / kGroupChars;
  std::size_t padding = 0;
  // Reading two characters back is in bounds, because the length is at least 4 by now.
  if (text[length - 1] == '=') padding = text[length - 2] == '=' ? 2 : 1;
  // Eight characters ending in a single '=' give 2 * 3 - 1 = 5 bytes.
  out.resize(groups * kGroupBytes - padding);
  auto* bytes = reinterpret_cast<unsigned char*>(&out[0]);
  unsigned char last[kGroupBytes];
  // The expected count is 1 to 3, so the 0 returned for a bad last group never matches it.
  if (!Base64DecodeGroups(text, groups - 1, bytes) ||
      Base64DecodeLastGroup(text + length - kGroupChars, last) != kGroupBytes - padding) {
    out.clear();
    return false;
  }
  std::memcpy(bytes + (groups - 1) * kGroupBytes, last, kGroupBytes - padding);
  return true;
}

}  // namespace zorvcore

// Returns the bytes written including the terminator, or 0 with the buffer untouched when refused.
// Empty input therefore gives 1, not 0.
extern "C" uint32_t TOLRABase64SzEncodeFull(const void* source, uint32_t length, char* buffer,
                                            uint32_t bufferSize, uint32_t options) {
  if (buffer == nullptr || options != 0 || (source == nullptr && length != 0)) return 0;
  // Kept in 64 bits because the text is a third longer than the input and can pass the 32-bit
  // range; the comparison with `bufferSize` then makes the final narrowing lossless.
  const uint64_t needed = zorvcore::Base64Length(length) + 1;
  if (needed > bufferSize) return 0;
  zorvcore::Base64Encode(static_cast<const unsigned char*>(source), length, buffer);
  buffer[needed - 1] = '\0';
  return static_cast<uint32_t>(needed);
}
