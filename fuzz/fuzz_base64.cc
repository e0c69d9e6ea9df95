// SPDX-License-Identifier: Apache-2.0
// The Base64 encoder against an independent decoder: on every code path the
// processor supports, every input round-trips, the text is exactly as long as
// promised, and a buffer one byte short is refused without a write.
#include <cstdint>
#include <cstring>
#include <vector>

#include "base64_paths.h"
#include "fuzz_support.h"
#include "zorvcore/zorvcore.h"

namespace {

// Gives the six-bit value of a Base64 character, or -1 for any other, including '=', so Decode has
// to deal with padding before it calls this.
int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Appends the decoded bytes to out and returns false on a length that is not a multiple of four or
// a character out of place; empty text decodes to nothing.
bool Decode(const char* text, size_t length, std::vector<uint8_t>& out) {
  if (length % 4 != 0) return false;
  for (size_t i = 0; i < length; i += 4) {
    int v[4];
    for (int k = 0; k < 4; ++k) {
      // Padding counts as zero bits, and only in the last two places of the final group; elsewhere
      // '=' reaches Value and is refused.
      v[k] = text[i + k] == '=' && i + 4 == length && k >= 2 ? 0 : Value(text[i + k]);
      if (v[k] < 0) return false;
    }
    // "QQ==" gives 16, 16, 0, 0, so group is 0x410000 and only its top byte, 'A', is kept.
    const uint32_t group = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<uint8_t>(group >> 16));
    if (text[i + 2] != '=') out.push_back(static_cast<uint8_t>(group >> 8));
    if (text[i + 3] != '=') out.push_back(static_cast<uint8_t>(group));
  }
  return true;
}

void CheckActivePath(const uint8_t* data, size_t size) {
  const uint32_t length = static_cast<uint32_t>(size);
  // Four characters for each started group of three bytes, plus the terminator: 0 bytes need 1, 1
  // byte needs 5, 4 bytes need 9.
  const uint32_t needed = (length + 2) / 3 * 4 + 1;
  // Exactly sized heap buffers: ASan reports any byte written past them.
  char* buffer = new char[needed];
  std::memset(buffer, 0, needed);
  const uint32_t written = TOLRABase64SzEncodeFull(data, length, buffer, needed, 0);
  if (written != needed) zorvfuzz::Fail("wrong length returned");
  // The last byte is tested first, so strlen cannot run past the buffer.
  if (buffer[needed - 1] != '\0' || std::strlen(buffer) != needed - 1) zorvfuzz::Fail("length");
  std::vector<uint8_t> decoded;
  if (!Decode(buffer, needed - 1, decoded)) zorvfuzz::Fail("not Base64");
  // An empty vector's data() may be null, which memcmp must not be given.
  if (decoded.size() != size || (size > 0 && std::memcmp(decoded.data(), data, size) != 0)) {
    zorvfuzz::Fail("round trip");
  }
  delete[] buffer;

  // Holds all needed bytes though the call is told one fewer, so the loop below can also check the
  // byte just past the stated size.
  char* small = new char[needed - 1 + 1];
  std::memset(small, 'G', needed);
  if (TOLRABase64SzEncodeFull(data, length, small, needed - 1, 0) != 0) {
    zorvfuzz::Fail("a buffer one byte short was accepted");
  }
  for (uint32_t i = 0; i < needed; ++i) {
    if (small[i] != 'G') zorvfuzz::Fail("refused call wrote to the buffer");
  }
  delete[] small;
}

constexpr zorvcore::Base64Path kPaths[] = {
    zorvcore::Base64Path::kPortable, zorvcore::Base64Path::kSsse3, zorvcore::Base64Path::kAvx2,
    zorvcore::Base64Path::kNeon};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const zorvcore::Base64Path path : kPaths) {
    // The encoder call takes no path, so the path must be selected first; one that cannot be
    // selected is skipped.
    if (zorvcore::UseBase64Path(path)) CheckActivePath(data, size);
  }
  return 0;
}
