// SPDX-License-Identifier: Apache-2.0
// Vector paths of the Base64 encoder, chosen at run time.
//
// On x86, each step turns groups of three bytes into four 6-bit indices per
// 32-bit lane (one byte shuffle, then a multiply pair that moves the bit fields
// into place) and maps the indices to their characters with one more shuffle of
// a 16-entry table of offsets. The functions carry their instruction set in a
// target attribute, so the file needs no special compiler flags and the rest
// of the library stays runnable on any x86-64 processor.
//
// On AArch64, Advanced SIMD is part of the base architecture, so its path needs
// neither an attribute nor a run-time check: a de-interleaving load splits 48
// bytes into the first, second and third bytes of their groups, shifts make
// the four index vectors, a 64-entry table lookup maps them to characters and
// an interleaving store writes the 64 characters in order.
//
// A path the processor family lacks is still defined, as the portable code,
// so callers need no conditional code; Base64PathSupported refuses it.
#include <cstdint>

#include "base64_paths.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZORVCORE_BASE64_X86 1
#elif defined(__aarch64__)
#include <arm_neon.h>
#define ZORVCORE_BASE64_NEON 1
#endif

namespace zorvcore {

#ifdef ZORVCORE_BASE64_X86
namespace {

constexpr std::size_t kStep128In = 12;   // four groups of three bytes
constexpr std::size_t kLoad128 = 16;     // bytes read for one 128-bit step
constexpr std::size_t kStep128Out = 16;  // their sixteen characters
constexpr std::size_t kStep256In = 2 * kStep128In;
constexpr std::size_t kLoad256 = kStep128In + kLoad128;  // the second half loads at +12
constexpr std::size_t kStep256Out = 2 * kStep128Out;

// Index ranges of the alphabet and the character each one starts at.
constexpr char kUpperOffset = 'A';       // 0..25
constexpr char kLowerOffset = 'a' - 26;  // 26..51
constexpr char kDigitOffset = '0' - 52;  // 52..61
constexpr char kPlusOffset = '+' - 62;   // 62
constexpr char kSlashOffset = '/' - 63;  // 63
constexpr char kLowerBound = 26;         // first index past the capitals
constexpr char kDigitsBase = 51;         // indices above it saturate to 1..12
constexpr char kUpperSlot = 13;          // table slot of the capitals

// Per 32-bit lane of a group a, b, c: bytes b, a, c, b, so that the 16-bit
// halves hold a:b and b:c with each 6-bit field at a fixed bit position.
constexpr uint32_t kHighFieldsMask = 0x0fc0fc00;   // first and third fields
constexpr uint32_t kHighFieldsShift = 0x04000040;  // their multipliers for mulhi
constexpr uint32_t kLowFieldsMask = 0x003f03f0;    // second and fourth fields
constexpr uint32_t kLowFieldsShift = 0x01000010;   // their multipliers for mullo

__attribute__((target("ssse3"))) inline __m128i OffsetTable128() {
  return _mm_setr_epi8(kLowerOffset, kDigitOffset, kDigitOffset, kDigitOffset, kDigitOffset,
                       kDigitOffset, kDigitOffset, kDigitOffset, kDigitOffset, kDigitOffset,
                       kDigitOffset, kPlusOffset, kSlashOffset, kUpperOffset, 0, 0);
}

// Bytes 0..11 of `in` to their sixteen characters.
__attribute__((target("ssse3"))) inline __m128i Encode128(__m128i in) {
  const __m128i spread =
      _mm_shuffle_epi8(in, _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
  const __m128i high =
      _mm_mulhi_epu16(_mm_and_si128(spread, _mm_set1_epi32(static_cast<int>(kHighFieldsMask))),
                      _mm_set1_epi32(static_cast<int>(kHighFieldsShift)));
  const __m128i low =
      _mm_mullo_epi16(_mm_and_si128(spread, _mm_set1_epi32(static_cast<int>(kLowFieldsMask))),
                      _mm_set1_epi32(static_cast<int>(kLowFieldsShift)));
  const __m128i indices = _mm_or_si128(high, low);
  __m128i slot = _mm_subs_epu8(indices, _mm_set1_epi8(kDigitsBase));
  const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(kLowerBound), indices);
  slot = _mm_or_si128(slot, _mm_and_si128(upper, _mm_set1_epi8(kUpperSlot)));
  return _mm_add_epi8(indices, _mm_shuffle_epi8(OffsetTable128(), slot));
}

__attribute__((target("avx2"))) inline __m256i Encode256(__m256i in) {
  const __m256i spread = _mm256_shuffle_epi8(
      in, _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                           1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
  const __m256i high = _mm256_mulhi_epu16(
      _mm256_and_si256(spread, _mm256_set1_epi32(static_cast<int>(kHighFieldsMask))),
      _mm256_set1_epi32(static_cast<int>(kHighFieldsShift)));
  const __m256i low = _mm256_mullo_epi16(
      _mm256_and_si256(spread, _mm256_set1_epi32(static_cast<int>(kLowFieldsMask))),
      _mm256_set1_epi32(static_cast<int>(kLowFieldsShift)));
  const __m256i indices = _mm256_or_si256(high, low);
  __m256i slot = _mm256_subs_epu8(indices, _mm256_set1_epi8(kDigitsBase));
  const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(kLowerBound), indices);
  slot = _mm256_or_si256(slot, _mm256_and_si256(upper, _mm256_set1_epi8(kUpperSlot)));
  const __m256i table =
      _mm256_setr_epi8(kLowerOffset, kDigitOffset, kDigitOffset, kDigitOffset, kDigitOffset,
                       kDigitOffset, kDigitOffset, kDigitOffset, kDigitOffset, kDigitOffset,
                       kDigitOffset, kPlusOffset, kSlashOffset, kUpperOffset, 0, 0,  //
                       kLowerOffset, kDigitOffset, kDigitOffset, kDigitOffset, kDigitOffset,
                       kDigitOffset, kDigitOffset, kDigitOffset, kDigitOffset, kDigitOffset,
                       kDigitOffset, kPlusOffset, kSlashOffset, kUpperOffset, 0, 0);
  return _mm256_add_epi8(indices, _mm256_shuffle_epi8(table, slot));
}

}  // namespace

__attribute__((target("ssse3"))) void Base64EncodeSsse3(const unsigned char* in, std::size_t length,
                                                        char* out) {
  std::size_t i = 0;
  // A step reads 16 bytes and uses 12, so it runs only while 16 remain.
  for (; i + kLoad128 <= length; i += kStep128In, out += kStep128Out) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), Encode128(bytes));
  }
  Base64EncodePortable(in + i, length - i, out);
}

__attribute__((target("avx2"))) void Base64EncodeAvx2(const unsigned char* in, std::size_t length,
                                                      char* out) {
  std::size_t i = 0;
  // Each half of a step takes its 12 bytes from a 16-byte load, so a step
  // reads 28 bytes and runs only while 28 remain.
  for (; i + kLoad256 <= length; i += kStep256In, out += kStep256Out) {
    const __m256i bytes = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + kStep128In)), 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), Encode256(bytes));
  }
  Base64EncodePortable(in + i, length - i, out);
}

void Base64EncodeNeon(const unsigned char* in, std::size_t length, char* out) {
  Base64EncodePortable(in, length, out);
}

bool Base64PathSupported(Base64Path path) {
  __builtin_cpu_init();
  switch (path) {
    case Base64Path::kAvx2:
      return __builtin_cpu_supports("avx2");
    case Base64Path::kSsse3:
      return __builtin_cpu_supports("ssse3");
    case Base64Path::kPortable:
      return true;
    case Base64Path::kNeon:
      return false;
  }
  return false;
}

#elif defined(ZORVCORE_BASE64_NEON)
namespace {

constexpr std::size_t kStepIn = 48;   // sixteen groups of three bytes
constexpr std::size_t kStepOut = 64;  // their characters
constexpr unsigned char kSixBits = 0x3f;

// The alphabet as the four 16-byte registers of one table lookup.
alignas(16) constexpr unsigned char kAlphabet[kStepOut + 1] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

void Base64EncodeNeon(const unsigned char* in, std::size_t length, char* out) {
  const uint8x16x4_t alphabet = vld1q_u8_x4(kAlphabet);
  const uint8x16_t six_bits = vdupq_n_u8(kSixBits);
  std::size_t i = 0;
  // A step reads exactly its 48 bytes, so it runs while 48 remain.
  for (; i + kStepIn <= length; i += kStepIn, out += kStepOut) {
    const uint8x16x3_t bytes = vld3q_u8(in + i);
    const uint8x16_t first = bytes.val[0];
    const uint8x16_t second = bytes.val[1];
    const uint8x16_t third = bytes.val[2];
    uint8x16x4_t indices;
    indices.val[0] = vshrq_n_u8(first, 2);
    indices.val[1] = vandq_u8(vorrq_u8(vshlq_n_u8(first, 4), vshrq_n_u8(second, 4)), six_bits);
    indices.val[2] = vandq_u8(vorrq_u8(vshlq_n_u8(second, 2), vshrq_n_u8(third, 6)), six_bits);
    indices.val[3] = vandq_u8(third, six_bits);
    uint8x16x4_t characters;
    for (int k = 0; k < 4; ++k) characters.val[k] = vqtbl4q_u8(alphabet, indices.val[k]);
    vst4q_u8(reinterpret_cast<uint8_t*>(out), characters);
  }
  Base64EncodePortable(in + i, length - i, out);
}

void Base64EncodeSsse3(const unsigned char* in, std::size_t length, char* out) {
  Base64EncodePortable(in, length, out);
}

void Base64EncodeAvx2(const unsigned char* in, std::size_t length, char* out) {
  Base64EncodePortable(in, length, out);
}

bool Base64PathSupported(Base64Path path) {
  return path == Base64Path::kPortable || path == Base64Path::kNeon;
}

#else  // No vector paths on this processor family.

void Base64EncodeSsse3(const unsigned char* in, std::size_t length, char* out) {
  Base64EncodePortable(in, length, out);
}

void Base64EncodeAvx2(const unsigned char* in, std::size_t length, char* out) {
  Base64EncodePortable(in, length, out);
}

void Base64EncodeNeon(const unsigned char* in, std::size_t length, char* out) {
  Base64EncodePortable(in, length, out);
}

bool Base64PathSupported(Base64Path path) { return path == Base64Path::kPortable; }

#endif

}  // namespace zorvcore
