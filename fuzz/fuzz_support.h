// SPDX-License-Identifier: Apache-2.0
// Small helpers shared by the fuzz targets.
#ifndef ZORV_FUZZ_FUZZ_SUPPORT_H_
#define ZORV_FUZZ_FUZZ_SUPPORT_H_

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zorvcore/zorvcore.h"

namespace zorvfuzz {

// An anonymous in-memory file holding `size` bytes, reachable by a path.
class MemoryFile {
 public:
  MemoryFile(const uint8_t* data, size_t size) : fd_(::memfd_create("zorvfuzz", MFD_CLOEXEC)) {
    if (fd_ < 0) std::abort();
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(fd_, data + done, size - done);
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemoryFile() { ::close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  const char* path() const { return path_.c_str(); }

 private:
  int fd_;
  std::string path_;
};

// Fails the run with a message (libFuzzer records the input).
[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// Makes the core use a fresh key in a folder of this process's own, for the
// fuzzer's whole life; both go when it exits.
inline void UseFreshKey() {
  char folder[] = "/tmp/zorvfuzz.XXXXXX";
  if (::mkdtemp(folder) == nullptr) std::abort();
  const std::string key = std::string(folder) + "/fuzz.key";
  if (TOLRACryptWriteNewKeyFile(key.c_str()) != 0) std::abort();
  TOLRACryptSetKeyFile(key.c_str());
  std::atexit([] {
    const std::string path = TOLRACryptGetKeyFile();
    ::unlink(path.c_str());
    ::rmdir(path.substr(0, path.rfind('/')).c_str());
  });
}

}  // namespace zorvfuzz

#endif  // ZORV_FUZZ_FUZZ_SUPPORT_H_
