// SPDX-License-Identifier: Apache-2.0
// A real file system that fills up: a tmpfs of a few pages, mounted inside
// the test process's private mount namespace (support/private_tmp.h), which
// the programs it starts share. Header-only.
#ifndef ZORV_TESTS_SUPPORT_SMALL_FILESYSTEM_H_
#define ZORV_TESTS_SUPPORT_SMALL_FILESYSTEM_H_

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "posix_io.h"
#include "support/private_tmp.h"

namespace zorvtest {

class SmallFileSystem {
 public:
  static constexpr std::size_t kPage = 4096;

  // Mounts a tmpfs of `pages` pages on `mount_point`, a directory made here.
  // Mounts only in a private mount namespace; problem() says why not.
  SmallFileSystem(const std::string& mount_point, std::size_t pages) : path_(mount_point) {
    if (!HavePrivateTmp()) {
      problem_ = "no private mount namespace (" + PrivateTmpProblem() + ")";
      return;
    }
    const std::string options = "size=" + std::to_string(pages * kPage) + ",mode=0700";
    if (::mkdir(path_.c_str(), 0700) != 0 ||
        ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      problem_ = "mounting a tmpfs on " + path_ + ": " + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& problem() const { return problem_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Fills every free page with a filler file; true once a write found no room.
  bool Fill() const {
    const zorvcore::UniqueFd fd(
        ::open(file(kFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd.valid()) return false;
    const std::string block(kPage, 'f');
    for (std::size_t i = 0; i < kMaxFillPages; ++i) {
      if (!zorvcore::WriteAll(fd.get(), block.data(), block.size())) return errno == ENOSPC;
    }
    return false;
  }
  // Frees `pages` pages of the filler file.
  bool Free(std::size_t pages) const {
    struct stat status;
    if (::stat(file(kFiller).c_str(), &status) != 0) return false;
    const off_t freed = static_cast<off_t>(pages * kPage);
    return ::truncate(file(kFiller).c_str(), status.st_size > freed ? status.st_size - freed : 0) ==
           0;
  }
  bool FreeAll() const { return ::unlink(file(kFiller).c_str()) == 0; }

 private:
  static constexpr char kFiller[] = "filler";
  static constexpr std::size_t kMaxFillPages = 1 << 16;

  std::string path_;
  std::string problem_;
  bool mounted_ = false;
};

}  // namespace zorvtest

// Skips the current GoogleTest test unless `filesystem` is mounted.
#define ZORV_REQUIRE_SMALL_FILESYSTEM(filesystem)                   \
  do {                                                              \
    if (!(filesystem).mounted())                                    \
      GTEST_SKIP() << (filesystem).problem()                        \
                   << ": this test needs a file system that "       \
                      "fills up, and mounts one only in a private " \
                      "mount namespace";                            \
  } while (0)

#endif  // ZORV_TESTS_SUPPORT_SMALL_FILESYSTEM_H_
