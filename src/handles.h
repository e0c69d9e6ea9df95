// Small owners of the resources a collection run or a file encoding holds.
#ifndef ZORVCACHECLIENT_SRC_HANDLES_H_
#define ZORVCACHECLIENT_SRC_HANDLES_H_

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "zorvcore/zorvcore.h"

namespace zorvcacheclient {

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
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// A program stream from TOLRAPopen, closed (and its program reaped) with
// TOLRAPclose on destruction.
struct ProgramClose {
  void operator()(FILE* stream) const noexcept { TOLRAPclose(stream); }
};
using ProgramStream = std::unique_ptr<FILE, ProgramClose>;

// Memory from calloc or malloc, released with free.
struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
template <typename T>
using CBuffer = std::unique_ptr<T, FreeDeleter>;

}  // namespace zorvcacheclient

#endif  // ZORVCACHECLIENT_SRC_HANDLES_H_
