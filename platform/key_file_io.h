// SPDX-License-Identifier: Apache-2.0
// A key file read and written: its format (128 hexadecimal digits, perhaps
// followed by a newline), the judging of the file before it is read (the rule
// of every secret file) and the making of a new one that never replaces
// anything. The one way to do each, shared by the core library's key file and
// the tool's fleet keys. Header-only, so that neither library exports it; not
// installed.
#ifndef ZORVCORE_KEY_FILE_IO_H_
#define ZORVCORE_KEY_FILE_IO_H_

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "posix_io.h"
#include "secret_file.h"
#include "zorvcore/zorvcore.h"

namespace zorvcore {

constexpr std::size_t kKeySize = 64;
constexpr std::size_t kKeyHexDigits = kKeySize * 2;

// Key bytes that are wiped when they go out of scope.
struct Key {
  unsigned char bytes[kKeySize];
  ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// A key file's whole text: the digits and a newline, wiped when it goes out
// of scope.
struct KeyText {
  char text[kKeyHexDigits + 1];
  ~KeyText() { OPENSSL_cleanse(text, sizeof text); }
};

// `key` as the text of a key file (lower-case digits).
inline void FormatKey(const Key& key, KeyText& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < kKeySize; ++i) {
    text.text[2 * i] = kHex[key.bytes[i] >> 4];
    text.text[2 * i + 1] = kHex[key.bytes[i] & 15];
  }
  text.text[kKeyHexDigits] = '\n';
}

namespace key_file_detail {

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace key_file_detail

// Why a file of `status` may not hold a key, as an error code; TOLRA_ERR_NONE
// when it may. The rule is the one for every secret file: a regular file of
// this user (or root) that nobody else may touch.
inline std::uint32_t KeyFileProblem(const struct stat& status) {
  switch (SecretFileProblem(status)) {
    case SecretProblem::kNone:
      return TOLRA_ERR_NONE;
    case SecretProblem::kNotRegular:
      return TOLRA_ERR_KEY_FILE;
    case SecretProblem::kOpenToOthers:
    case SecretProblem::kForeignOwner:
      return TOLRA_ERR_KEY_PERMISSIONS;
  }
  return TOLRA_ERR_KEY_FILE;
}

// Reads the key file at `path` into `key`: opened in a way that never blocks
// (a FIFO, a device), a symbolic link followed, and the file opened judged by
// KeyFileProblem before a byte is read. `status` is that file's. Returns
// TOLRA_ERR_NONE, TOLRA_ERR_KEY_FILE (missing, unreadable, not a regular
// file), TOLRA_ERR_KEY_PERMISSIONS or TOLRA_ERR_KEY_MALFORMED; on failure
// `key` holds nothing of the file.
inline std::uint32_t ReadKeyFile(const char* path, Key& key, struct stat& status) {
  // A key file is 128 digits and perhaps a newline; anything longer is malformed.
  constexpr std::size_t kReadLimit = kKeyHexDigits + 2;
  const UniqueFd fd = OpenForReading(path, status);
  if (!fd.valid()) return TOLRA_ERR_KEY_FILE;
  if (const std::uint32_t problem = KeyFileProblem(status); problem != TOLRA_ERR_NONE) {
    return problem;
  }
  char text[kReadLimit + 1];
  std::size_t used = 0;
  while (used < sizeof text) {
    const ssize_t n = ReadRetrying(fd.get(), text + used, sizeof text - used);
    if (n < 0) {
      OPENSSL_cleanse(text, sizeof text);
      return TOLRA_ERR_KEY_FILE;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  std::size_t digits = used;
  if (digits > 0 && text[digits - 1] == '\n') --digits;
  bool good = digits == kKeyHexDigits;
  for (std::size_t i = 0; good && i < kKeySize; ++i) {
    const int high = key_file_detail::HexValue(text[2 * i]);
    const int low = key_file_detail::HexValue(text[2 * i + 1]);
    good = high >= 0 && low >= 0;
    key.bytes[i] = static_cast<unsigned char>(good ? high * 16 + low : 0);
  }
  OPENSSL_cleanse(text, sizeof text);
  if (!good) {
    OPENSSL_cleanse(key.bytes, sizeof key.bytes);
    return TOLRA_ERR_KEY_MALFORMED;
  }
  return TOLRA_ERR_NONE;
}

// Writes `key` to a new file at `path` with mode 0600, synced. Never
// replaces anything: an existing file or symbolic link at `path` fails with
// EEXIST. A file that could not be written whole is removed. Returns false
// with errno set on failure.
inline bool WriteNewKeyFile(const char* path, const Key& key) {
  if (path == nullptr || *path == '\0') {
    errno = EINVAL;
    return false;
  }
  KeyText text;
  FormatKey(key, text);
  // O_EXCL also refuses a symbolic link planted at the name.
  UniqueFd fd(RetryOnEintr(
      [&] { return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); }));
  if (!fd.valid()) return false;
  // The creation mode is narrowed by the umask; the key is never wider than 0600.
  const bool good = ::fchmod(fd.get(), 0600) == 0 &&
                    WriteAll(fd.get(), text.text, sizeof text.text) && ::fsync(fd.get()) == 0;
  if (!good) {
    const int saved = errno;
    fd.reset();
    ::unlink(path);
    errno = saved;
  }
  return good;
}

}  // namespace zorvcore

#endif  // ZORVCORE_KEY_FILE_IO_H_
