// SPDX-License-Identifier: Apache-2.0
// Configuration key lookup over files of `key=value` lines.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "internal.h"
#include "posix_io.h"
#include "zorvcore/zorvcore.h"

namespace zorvcore {
namespace {

constexpr char kSourceName[] = "keyvalue";
constexpr int32_t kUnreadable = TOLRA_KEYVALUE_UNREADABLE;
constexpr int32_t kNoKey = TOLRA_KEYVALUE_NO_KEY;
constexpr int32_t kTooLong = TOLRA_KEYVALUE_TOO_LONG;
// Editors on some systems start a UTF-8 file with this mark; it is not part of
// the first key.
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
constexpr std::size_t kByteOrderMarkSize = sizeof kByteOrderMark - 1;

struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
// The line buffer getline grows; released on every path.
struct LineBuffer {
  char* data = nullptr;
  std::size_t capacity = 0;
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  ~LineBuffer() { std::free(data); }
};

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Trims blanks from both ends of [begin, end).
void Trim(const char*& begin, const char*& end) {
  while (begin < end && IsBlank(*begin)) ++begin;
  while (end > begin && IsBlank(end[-1])) --end;
}

// Finds the last line that sets `key`; stores its value in `value`.
int32_t FindValue(const char* configFile, const char* key, std::string& value) {
  // Only a regular file is read: a FIFO without a writer would block the open
  // and a device might never end.
  struct stat status;
  UniqueFd fd = OpenForReading(configFile, status);
  if (!fd.valid() || !S_ISREG(status.st_mode)) {
    ZORVCORE_FAIL(TOLRA_ERR_CONFIG_UNREADABLE);
    return kUnreadable;
  }
  std::unique_ptr<FILE, FileClose> file(::fdopen(fd.get(), "r"));
  if (!file) {
    ZORVCORE_FAIL(errno == ENOMEM ? TOLRA_ERR_NO_MEMORY : TOLRA_ERR_CONFIG_UNREADABLE);
    return kUnreadable;
  }
  static_cast<void>(fd.release());  // the stream owns it now
  const std::size_t key_length = std::strlen(key);
  bool found = false;
  bool first_line = true;
  LineBuffer line;
  ssize_t length;
  while ((length = ::getline(&line.data, &line.capacity, file.get())) >= 0) {
    const char* begin = line.data;
    const char* end = line.data + length;
    if (first_line && static_cast<std::size_t>(length) >= kByteOrderMarkSize &&
        std::memcmp(begin, kByteOrderMark, kByteOrderMarkSize) == 0) {
      begin += kByteOrderMarkSize;
    }
    first_line = false;
    Trim(begin, end);
    if (begin == end || *begin == '#') continue;
    const char* equals = static_cast<const char*>(std::memchr(begin, '=', end - begin));
    if (equals == nullptr) continue;
    const char* key_begin = begin;
    const char* key_end = equals;
    Trim(key_begin, key_end);
    if (static_cast<std::size_t>(key_end - key_begin) != key_length ||
        std::memcmp(key_begin, key, key_length) != 0) {
      continue;
    }
    const char* value_begin = equals + 1;
    const char* value_end = end;
    Trim(value_begin, value_end);
    if (value_end - value_begin >= 2 && *value_begin == '"' && value_end[-1] == '"') {
      ++value_begin;
      --value_end;
    }
    value.assign(value_begin, value_end);
    found = true;
  }
  // getline also stops when it cannot grow its buffer, without marking the
  // stream; only the end of the file means every line was seen.
  if (std::ferror(file.get()) != 0 || !std::feof(file.get())) {
    if (errno == ENOMEM) {
      ZORVCORE_FAIL(TOLRA_ERR_NO_MEMORY);
    } else {
      ZORVCORE_FAIL(TOLRA_ERR_CONFIG_UNREADABLE);
    }
    return kUnreadable;
  }
  if (!found) {
    ZORVCORE_FAIL(TOLRA_ERR_CONFIG_NO_KEY);
    return kNoKey;
  }
  return 0;
}

}  // namespace
}  // namespace zorvcore

extern "C" int32_t TOLRAFileGetKeyValue(const char* configFile, const char* key, char* buffer,
                                        uint32_t bufferSize, uint32_t options) {
  using namespace zorvcore;
  (void)options;
  if (configFile == nullptr || key == nullptr || buffer == nullptr) {
    ZORVCORE_FAIL(TOLRA_ERR_BAD_INPUT);
    return kUnreadable;
  }
  std::string value;
  try {
    const int32_t result = FindValue(configFile, key, value);
    if (result < 0) return result;
  } catch (const std::bad_alloc&) {
    ZORVCORE_FAIL(TOLRA_ERR_NO_MEMORY);
    return kUnreadable;
  }
  if (value.size() + 1 > bufferSize || value.size() > static_cast<std::size_t>(INT32_MAX)) {
    ZORVCORE_FAIL(TOLRA_ERR_CONFIG_TOO_LONG);
    return kTooLong;
  }
  std::memcpy(buffer, value.data(), value.size());
  buffer[value.size()] = '\0';
  ClearError();
  return static_cast<int32_t>(value.size());
}
