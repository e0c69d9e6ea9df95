// SPDX-License-Identifier: Apache-2.0
// The Base64 encoder's code paths and the run-time choice among them.
//
// Every path writes the same text: the standard Base64 of `length` bytes with
// padding and no line breaks, Base64Length(length) bytes, no terminator. The
// vector paths encode the bulk of the input and finish the last few bytes with
// the portable code, and they never read past in + length.
//
// Base64Encode (internal.h) uses the active path: at first use the fastest one
// the processor supports. Tests and benchmarks may switch paths; switching is
// safe from any thread, but a call already under way finishes on the old path.
#ifndef ZORVCORE_BASE64_PATHS_H_
#define ZORVCORE_BASE64_PATHS_H_

#include <cstddef>

namespace zorvcore {

enum class Base64Path { kPortable, kSsse3, kAvx2, kNeon };

// Table-driven, three bytes at a time; runs on any processor.
void Base64EncodePortable(const unsigned char* in, std::size_t length, char* out);
// 12 bytes per step in 128-bit registers. Only where Base64PathSupported(kSsse3).
void Base64EncodeSsse3(const unsigned char* in, std::size_t length, char* out);
// 24 bytes per step in 256-bit registers. Only where Base64PathSupported(kAvx2).
void Base64EncodeAvx2(const unsigned char* in, std::size_t length, char* out);
// 48 bytes per step in Advanced SIMD registers. Only where Base64PathSupported(kNeon),
// which is every AArch64 processor.
void Base64EncodeNeon(const unsigned char* in, std::size_t length, char* out);

// Whether this processor can run `path`. The portable path always can.
bool Base64PathSupported(Base64Path path);

// The path Base64Encode uses now.
Base64Path ActiveBase64Path();

// Makes Base64Encode use `path` from now on. Returns false, changing nothing,
// when the processor cannot run it.
bool UseBase64Path(Base64Path path);

// The fastest path this processor supports.
Base64Path FastestBase64Path();

}  // namespace zorvcore

#endif  // ZORVCORE_BASE64_PATHS_H_
