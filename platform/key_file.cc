// SPDX-License-Identifier: Apache-2.0
// The key file: its path, the cache of the last key read from it, and the
// core's calls that read it and make a new one. How a key file is judged,
// read and written is key_file_io.h's.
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
// The key file's path, kept in fixed storage so that setting it never
// allocates (and so never throws out of the C interface).
std::mutex key_file_mutex;
char key_file_path[PATH_MAX] = ZORVCORE_DEFAULT_KEY_FILE;

std::string CurrentKeyFile() {
  std::lock_guard<std::mutex> lock(key_file_mutex);
  return std::string(key_file_path);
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
  if (const uint32_t problem = ReadKeyFile(path.c_str(), key, status); problem != TOLRA_ERR_NONE) {
    ZORVCORE_FAIL(problem);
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
  Key key;
  if (RAND_priv_bytes(key.bytes, sizeof key.bytes) != 1) {
    errno = EIO;
    return -1;
  }
  return WriteNewKeyFile(path, key) ? 0 : -1;
}

}  // extern "C"
