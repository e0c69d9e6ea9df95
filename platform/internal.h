// SPDX-License-Identifier: Apache-2.0
// Helpers shared by the core library's own sources; not installed.
#ifndef ZORVCORE_INTERNAL_H_
#define ZORVCORE_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace zorvcore {

// Records the calling thread's last failure: its code and where it was raised.
void SetError(uint32_t code, const char* file, int32_t line);
void ClearError();

#define ZORVCORE_FAIL(code) ::zorvcore::SetError((code), kSourceName, __LINE__)

// Base64 text length of `length` bytes, without the terminator.
constexpr std::size_t Base64Length(std::size_t length) { return (length + 2) / 3 * 4; }

// Writes the Base64 text of `length` bytes to `out` (Base64Length(length) bytes,
// no terminator).
void Base64Encode(const unsigned char* in, std::size_t length, char* out);

// Strict standard Base64 decoding: the length is a multiple of four, padding
// only at the end, no other characters. Returns false for anything else.
bool Base64Decode(const char* text, std::size_t length, std::string& out);

// The pieces of Base64Decode, for a text decoded a part at a time. Decodes
// `groups` groups of four characters without padding at `text` into
// 3 x groups bytes at `out`, and returns false when a character is outside
// the alphabet (`out` then holds bytes of no meaning).
bool Base64DecodeGroups(const char* text, std::size_t groups, unsigned char* out);
// Decodes a text's last group of four characters, padding allowed, into
// `out`; returns how many bytes it stands for (1 to 3), 0 when it is not
// strict Base64.
std::size_t Base64DecodeLastGroup(const char* text, unsigned char* out);

}  // namespace zorvcore

#endif  // ZORVCORE_INTERNAL_H_
