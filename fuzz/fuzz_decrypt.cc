// SPDX-License-Identifier: Apache-2.0
// Decryption over arbitrary texts: never crashes or touches memory outside its
// buffer, and accepts a text only if encrypting the result gives that text
// back, that is, only what the encryption made with this key. Since the key is
// made afresh for every process, no committed input can be a genuine text;
// half of the inputs are therefore encrypted first, the genuine text must
// decrypt back exactly, and that text with one character changed or cut short
// must be refused.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "zorvcore/zorvcore.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zorvfuzz::UseFreshKey();
  return 0;
}

namespace {

constexpr size_t kTamperHeader = 4;
constexpr char kTextCharacters[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

// The input after the header, up to its first zero byte, is the plain text.
// Header bytes 1 and 2 place the change; byte 3 picks the new character, its
// one value past the text characters cutting the text there instead.
void CheckGenuineAndTamperedText(const uint8_t* data, size_t size) {
  if (size < kTamperHeader) return;
  const char* rest = reinterpret_cast<const char*>(data + kTamperHeader);
  const std::string plain(rest, ::strnlen(rest, size - kTamperHeader));
  std::string text(TOLRACryptSzEncryptBound(plain.size()), '\0');
  if (TOLRACryptSzEncrypt(plain.c_str(), &text[0], text.size()) == 0) zorvfuzz::Fail("encrypt");
  text.resize(std::strlen(text.c_str()));
  std::string back(plain.size() + 1, 'G');
  if (TOLRACryptSzDecrypt(text.c_str(), &back[0], back.size()) !=
          static_cast<int64_t>(plain.size() + 1) ||
      back.c_str() != plain) {
    zorvfuzz::Fail("a genuine text did not decrypt back");
  }

  const size_t at = (size_t{data[1]} << 8 | data[2]) % text.size();
  const size_t pick = data[3] % (sizeof kTextCharacters);
  std::string tampered = text;
  if (pick == sizeof kTextCharacters - 1) {
    tampered.resize(at);
  } else {
    tampered[at] = kTextCharacters[pick];
  }
  if (tampered == text) return;
  std::string buffer(tampered.size() + 1, 'G');
  if (TOLRACryptSzDecrypt(tampered.c_str(), &buffer[0], buffer.size()) != 0) {
    zorvfuzz::Fail("a changed or shortened text was accepted");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 4 == 3) {
    CheckGenuineAndTamperedText(data, size);
    return 0;
  }
  // The first byte shrinks the buffer below the text's length at times.
  const size_t buffer_size = data[0] % 2 == 0 ? size : data[0] / 2;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  char* buffer = static_cast<char*>(std::malloc(buffer_size == 0 ? 1 : buffer_size));
  const int64_t written = TOLRACryptSzDecrypt(text.c_str(), buffer, buffer_size);
  if (written > 0) {
    if (static_cast<size_t>(written) > buffer_size) zorvfuzz::Fail("wrote past the buffer");
    const std::string plain(buffer, static_cast<size_t>(written) - 1);
    std::string again(TOLRACryptSzEncryptBound(plain.size()), '\0');
    if (plain.find('\0') != std::string::npos) zorvfuzz::Fail("zero byte in a decrypted text");
    if (TOLRACryptSzEncrypt(plain.c_str(), &again[0], again.size()) == 0) zorvfuzz::Fail("encrypt");
    if (std::strcmp(again.c_str(), text.c_str()) != 0) zorvfuzz::Fail("accepted a foreign text");
  }
  std::free(buffer);
  return 0;
}
