// SPDX-License-Identifier: Apache-2.0
// The key file: its path, the cache of the last key read from it, reading
// and checking it, and writing a new one.
//
// A key file holds 128 hexadecimal digits (64 bytes), perhaps followed by a
// newline.
#include "key_file.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "internal.h"
#include "posix_io.h"
#include "secret_file.h"
#include "zorvcore/zorvcore.h"

#ifndef ZORVCORE_DEFAULT_KEY_FILE
#define ZORVCORE_DEFAULT_KEY_FILE "/usr/zorv/etc/zorvcore.key"
#endif

namespace zorvcore {
namespace {

constexpr char kSourceName[] = "key_file";
constexpr std::size_t kKeyHexDigits = kKeySize * 2;
// A key file is 128 digits and perhaps a newline; anything longer is malformed.
constexpr std::size_t kKeyFileReadLimit = kKeyHexDigits + 2;

// The key file's path, kept in fixed storage so that setting it never
// allocates (and so never throws out of the C interface).
std::mutex key_file_mutex;
char key_file_path[PATH_MAX] = ZORVCORE_DEFAULT_KEY_FILE;

std::string CurrentKeyFile() {
  std::lock_guard<std::mutex> lock(key_file_mutex);
  return std::string(key_file_path);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Why a file of `status` may not hold the key, as an error code;
// TOLRA_ERR_NONE when it may. The rule is the one for every secret file:
// a regular file of this user (or root) that nobody else may touch.
uint32_t KeyFileProblem(const struct stat& status) {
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

// What identifies the content of a key file without reading it.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static FileStamp Of(const struct stat& status) {
    return FileStamp{status.st_dev,  status.st_ino,  status.st_mode,
                     status.st_size, status.st_mtim, status.st_ctim};
  }
  bool operator==(const FileStamp& other) const {
    return device == other.device && inode == other.inode && mode == other.mode &&
           size == other.size && Same(modified, other.modified) && Same(changed, other.changed);
  }
  static bool Same(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  }
};

// The last key read, so that a call whose key file is unchanged costs a stat
// instead of an open, two reads, a close and the parsing. A file changed since
// (another inode, mode, size, modification or status change time) is read
// again, so a rotated key takes effect at the next call (a link moved to
// another file, as a secret mount swaps its data, names another inode). The
// name is looked up following symbolic links, as the open does, and a cached
// key is only used while the file passes the same checks as when it is read: a
// chmod that opens the file to others is refused at the next call. A file
// whose times are not older than kSettledSeconds when it was read is never
// trusted from the cache: file times tick coarsely, and a rewrite within one
// tick would look the same.
constexpr time_t kSettledSeconds = 2;
std::atomic<time_t> settled_seconds{kSettledSeconds};
std::mutex key_cache_mutex;
// The path is held in place: the cache never allocates, so nothing it holds
// outlives a call on the heap.
struct KeyCache {
  bool valid = false;
  char path[PATH_MAX] = {};
  FileStamp stamp;
  Key key;
} key_cache;

bool Settled(const FileStamp& stamp) {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  const time_t settled = settled_seconds.load(std::memory_order_relaxed);
  return stamp.modified.tv_sec + settled < now.tv_sec && stamp.changed.tv_sec + settled < now.tv_sec;
}

bool CachedKey(const std::string& path, Key& key) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0 || KeyFileProblem(status) != TOLRA_ERR_NONE) {
    return false;
  }
  std::lock_guard<std::mutex> lock(key_cache_mutex);
  if (!key_cache.valid || path != key_cache.path || !(key_cache.stamp == FileStamp::Of(status))) {
    return false;
  }
  std::memcpy(key.bytes, key_cache.key.bytes, sizeof key.bytes);
  return true;
}

void CacheKey(const std::string& path, const FileStamp& stamp, const Key& key) {
  std::lock_guard<std::mutex> lock(key_cache_mutex);
  key_cache.valid = false;
  if (!Settled(stamp) || path.size() >= sizeof key_cache.path) return;
  std::memcpy(key_cache.path, path.c_str(), path.size() + 1);
  key_cache.stamp = stamp;
  std::memcpy(key_cache.key.bytes, key.bytes, sizeof key.bytes);
  key_cache.valid = true;
}

}  // namespace

bool LoadKey(Key& key) {
  std::string path;
  try {
    path = CurrentKeyFile();
  } catch (const std::bad_alloc&) {
    ZORVCORE_FAIL(TOLRA_ERR_NO_MEMORY);
    return false;
  }
  if (CachedKey(path, key)) return true;
  // A FIFO without a writer does not block the open; the status of what was
  // opened (a symbolic link's target) then tells what the name really is.
  struct stat status;
  const UniqueFd fd = OpenForReading(path.c_str(), status);
  if (!fd.valid()) {
    ZORVCORE_FAIL(TOLRA_ERR_KEY_FILE);
    return false;
  }
  if (const uint32_t problem = KeyFileProblem(status); problem != TOLRA_ERR_NONE) {
    ZORVCORE_FAIL(problem);
    return false;
  }
  char text[kKeyFileReadLimit + 1];
  std::size_t used = 0;
  while (used < sizeof text) {
    const ssize_t n = ReadRetrying(fd.get(), text + used, sizeof text - used);
    if (n < 0) {
      OPENSSL_cleanse(text, sizeof text);
      ZORVCORE_FAIL(TOLRA_ERR_KEY_FILE);
      return false;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  std::size_t digits = used;
  if (digits > 0 && text[digits - 1] == '\n') --digits;
  bool good = digits == kKeyHexDigits;
  for (std::size_t i = 0; good && i < kKeySize; ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    good = high >= 0 && low >= 0;
    key.bytes[i] = static_cast<unsigned char>(good ? high * 16 + low : 0);
  }
  OPENSSL_cleanse(text, sizeof text);
  if (!good) {
    ZORVCORE_FAIL(TOLRA_ERR_KEY_MALFORMED);
    return false;
  }
  CacheKey(path, FileStamp::Of(status), key);
  return true;
}

void SetKeySettledSeconds(time_t seconds) {
  settled_seconds.store(seconds, std::memory_order_relaxed);
}

}  // namespace zorvcore

using namespace zorvcore;

extern "C" {

int TOLRACryptSetKeyFile(const char* path) {
  if (path != nullptr && std::strlen(path) >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const char* chosen = path != nullptr ? path : ZORVCORE_DEFAULT_KEY_FILE;
  std::lock_guard<std::mutex> lock(key_file_mutex);
  std::memcpy(key_file_path, chosen, std::strlen(chosen) + 1);
  return 0;
}

const char* TOLRACryptGetKeyFile(void) {
  // The setting may change on another thread as soon as the lock is released,
  // so each thread gets a copy of its own, taken under the lock. Fixed storage:
  // the call never allocates and cannot fail.
  thread_local char copy[PATH_MAX];
  std::lock_guard<std::mutex> lock(key_file_mutex);
  std::memcpy(copy, key_file_path, std::strlen(key_file_path) + 1);
  return copy;
}

int TOLRACryptWriteNewKeyFile(const char* path) {
  if (path == nullptr || *path == '\0') {
    errno = EINVAL;
    return -1;
  }
  Key key;
  if (RAND_priv_bytes(key.bytes, sizeof key.bytes) != 1) {
    errno = EIO;
    return -1;
  }
  char text[kKeyHexDigits + 1];
  static const char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < kKeySize; ++i) {
    text[2 * i] = kHex[key.bytes[i] >> 4];
    text[2 * i + 1] = kHex[key.bytes[i] & 15];
  }
  text[kKeyHexDigits] = '\n';
  // O_EXCL also refuses a symbolic link planted at the name.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    OPENSSL_cleanse(text, sizeof text);
    return -1;
  }
  UniqueFd owner(fd);
  // The creation mode is narrowed by the umask; the key is never wider than 0600.
  bool good = ::fchmod(fd, 0600) == 0 && WriteAll(fd, text, sizeof text);
  good = good && ::fsync(fd) == 0;
  OPENSSL_cleanse(text, sizeof text);
  if (!good) {
    const int saved = errno;
    ::unlink(path);
    errno = saved;
    return -1;
  }
  return 0;
}

}  // extern "C"
