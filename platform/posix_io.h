// SPDX-License-Identifier: Apache-2.0
// The one descriptor owner and the one place that retries interrupted system
// calls, shared by the core library, the client library and the tool. Header-only,
// so that neither library exports it; not installed.
#ifndef ZORVCORE_POSIX_IO_H_
#define ZORVCORE_POSIX_IO_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace zorvcore {

// Calls `call` again while it fails with EINTR; returns its last result. For
// system calls that return a negative number on failure.
template <typename Call>
auto RetryOnEintr(Call call) -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

// Closes `fd`, leaving errno as it was.
inline void CloseKeepingErrno(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

// An owned file descriptor, closed on destruction; negative means none.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, leaving errno as it was, and takes `fd`.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) CloseKeepingErrno(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Opens `path` for reading in a way that never blocks (a FIFO without a
// writer, a device) and never takes a terminal as the controlling one, and
// fills `status` from the opened descriptor, so that the caller judges the
// file it reads and not one that replaced the name. Returns an invalid
// descriptor with errno set when the open or the fstat fails. Whether the
// file is a regular one is the caller's to check: S_ISREG(status.st_mode).
inline UniqueFd OpenForReading(const char* path, struct stat& status) {
  UniqueFd fd(
      RetryOnEintr([&] { return ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
  if (fd.valid() && ::fstat(fd.get(), &status) != 0) fd.reset();
  return fd;
}

// read(), retried while a signal interrupts it.
inline ssize_t ReadRetrying(int fd, void* buffer, std::size_t length) {
  return RetryOnEintr([&] { return ::read(fd, buffer, length); });
}

// Writes all `length` bytes, retrying interrupted and partial writes. False
// with errno set when a write fails (or writes nothing); `written`, when
// given, then holds how many bytes went out before.
inline bool WriteAll(int fd, const void* data, std::size_t length, std::size_t* written = nullptr) {
  const char* const first = static_cast<const char*>(data);
  const char* next = first;
  while (length > 0) {
    const ssize_t n = ::write(fd, next, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      if (written != nullptr) *written = static_cast<std::size_t>(next - first);
      return false;
    }
    next += n;
    length -= static_cast<std::size_t>(n);
  }
  if (written != nullptr) *written = static_cast<std::size_t>(next - first);
  return true;
}

// What is left to read of `fd`, to its end; what came before a failed read
// when one fails. For small files such as those of /proc and cgroups.
inline std::string ReadToEnd(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t length = ReadRetrying(fd, buffer, sizeof buffer);
    if (length <= 0) break;
    text.append(buffer, static_cast<std::size_t>(length));
  }
  return text;
}

// Reads what is left of `fd` to its end through one fixed buffer, handing
// each piece to `take(const char* data, std::size_t length)` as it comes, so
// that a large file costs no more memory than the caller keeps of it. True at
// the end; false with errno set when a read fails, or with EFBIG once more
// than `limit` bytes would have been handed on (those are not).
template <typename Take>
bool ReadInPieces(int fd, std::size_t limit, Take take) {
  char buffer[16384];
  std::size_t total = 0;
  for (;;) {
    const ssize_t length = ReadRetrying(fd, buffer, sizeof buffer);
    if (length < 0) return false;
    if (length == 0) return true;
    if (static_cast<std::size_t>(length) > limit - total) {
      errno = EFBIG;
      return false;
    }
    total += static_cast<std::size_t>(length);
    take(static_cast<const char*>(buffer), static_cast<std::size_t>(length));
  }
}

// The whole of the small file `path` (a file of /proc or of a cgroup), read
// through a descriptor opened without blocking; empty when it cannot be
// opened, what came before when a read fails. The one helper for reading such
// a file by name.
inline std::string ReadSmallFile(const std::string& path) {
  const UniqueFd fd(RetryOnEintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
  if (!fd.valid()) return std::string();
  return ReadToEnd(fd.get());
}

}  // namespace zorvcore

#endif  // ZORVCORE_POSIX_IO_H_
