#include "support/private_tmp.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zorvtest {
namespace {

bool private_tmp = false;
std::string problem = "not set up";  // NOLINT(runtime/string)

bool Fail(const char* step) {
  problem = std::string(step) + ": " + std::strerror(errno);
  return false;
}

}  // namespace

bool EnterPrivateTmp() {
  if (private_tmp) return true;
  if (::unshare(CLONE_NEWNS) != 0) return Fail("unshare(CLONE_NEWNS)");
  // Mounts made from here on stay in this namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Fail("making / private");
  }
  if (::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    return Fail("mounting a tmpfs on /tmp");
  }
  private_tmp = true;
  problem.clear();
  return true;
}

bool HavePrivateTmp() { return private_tmp; }
const std::string& PrivateTmpProblem() { return problem; }

}  // namespace zorvtest
