// SPDX-License-Identifier: Apache-2.0
#include "support/private_tmp.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "posix_io.h"

namespace zorvtest {
namespace {

constexpr char kTmp[] = "/tmp/";

bool private_tmp = false;
std::string problem = "not set up";  // NOLINT(runtime/string)

bool Fail(const std::string& step) {
  problem = step + ": " + std::strerror(errno);
  return false;
}

// The trees this process works in: where it runs, its own binary, and the
// source and build trees it was made from. A tree under /tmp (a package
// build, a clone in /tmp) must stay reachable on the private /tmp.
std::vector<std::string> OwnTrees() {
  std::vector<std::string> trees;
  char path[PATH_MAX];
  if (::getcwd(path, sizeof path) != nullptr) trees.emplace_back(path);
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n > 0) trees.emplace_back(path, static_cast<std::size_t>(n));
  for (const char* variable : {"ZORV_TEST_BINARY_DIR"}) {
    if (const char* value = ::getenv(variable)) trees.emplace_back(value);
  }
#ifdef ZORV_TEST_SOURCE_DIR
  trees.emplace_back(ZORV_TEST_SOURCE_DIR);
#endif
#ifdef ZORV_TEST_BUILD_DIR
  trees.emplace_back(ZORV_TEST_BUILD_DIR);
#endif
  return trees;
}

// The first component below /tmp of `path`, or "" when it is not under /tmp.
std::string TopBelowTmp(const std::string& path) {
  char resolved[PATH_MAX];
  const std::string real = ::realpath(path.c_str(), resolved) != nullptr ? resolved : path;
  if (real.compare(0, sizeof kTmp - 1, kTmp) != 0) return std::string();
  return real.substr(sizeof kTmp - 1, real.find('/', sizeof kTmp - 1) - (sizeof kTmp - 1));
}

// Mounts the shared /tmp's directory `top` (reached through `shared_tmp`) at
// the same name on the private /tmp.
bool Expose(int shared_tmp, const std::string& top) {
  struct stat status;
  if (::fstatat(shared_tmp, top.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(status.st_mode)) {
    return true;  // nothing to keep reachable
  }
  const std::string target = kTmp + top;
  if (::mkdir(target.c_str(), 0700) != 0 && errno != EEXIST) return Fail("mkdir " + target);
  const std::string source = "/proc/self/fd/" + std::to_string(shared_tmp) + "/" + top;
  if (::mount(source.c_str(), target.c_str(), "none", MS_BIND | MS_REC, nullptr) != 0) {
    return Fail("binding " + target);
  }
  return true;
}

}  // namespace

bool EnterPrivateTmp() {
  if (private_tmp) return true;
  if (::unshare(CLONE_NEWNS) != 0) return Fail("unshare(CLONE_NEWNS)");
  // Mounts made from here on stay in this namespace. Source and type are
  // ignored here; they are named for tools that check them.
  if (::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Fail("making / private");
  }
  const zorvcore::UniqueFd shared_tmp(::open(kTmp, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!shared_tmp.valid()) return Fail("opening /tmp");
  if (::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    return Fail("mounting a tmpfs on /tmp");
  }
  for (const std::string& tree : OwnTrees()) {
    const std::string top = TopBelowTmp(tree);
    if (!top.empty() && !Expose(shared_tmp.get(), top)) return false;
  }
  private_tmp = true;
  problem.clear();
  return true;
}

bool HavePrivateTmp() { return private_tmp; }
const std::string& PrivateTmpProblem() { return problem; }

}  // namespace zorvtest
