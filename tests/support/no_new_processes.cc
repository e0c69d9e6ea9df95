// SPDX-License-Identifier: Apache-2.0
#include "support/no_new_processes.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zorvtest {
namespace {

constexpr uid_t kNobody = 65534;
// Exit statuses of the child.
constexpr int kPassed = 0;
constexpr int kFailed = 1;
constexpr int kCannotLimit = 77;
constexpr int kCannotDropRoot = 78;
// A child still running after this is ended (SIGALRM), so that checks that
// hang fail instead of holding up the test.
constexpr unsigned kPatienceSeconds = 30;

// Whether the child can still make a process: if so, the limit is not real.
bool CanStillFork() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  if (pid < 0) return false;
  ::waitpid(pid, nullptr, 0);
  return true;
}

}  // namespace

std::string InChildWithoutNewProcesses(const std::function<void()>& checks) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = ::fork();
  if (child < 0) return std::string("fork: ") + std::strerror(errno);
  if (child == 0) {
    ::alarm(kPatienceSeconds);
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 ||
                             ::setuid(kNobody) != 0)) {
      ::_exit(kCannotDropRoot);
    }
    const struct rlimit none = {0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0 || CanStillFork()) ::_exit(kCannotLimit);
    checks();
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? kFailed : kPassed);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return std::string("waitpid: ") + std::strerror(errno);
  if (!WIFEXITED(status)) return "the child ended by signal " + std::to_string(WTERMSIG(status));
  switch (WEXITSTATUS(status)) {
    case kPassed:
      return "";
    case kCannotLimit:
      return "skip: RLIMIT_NPROC 0 does not stop this process from making processes (it has "
             "CAP_SYS_RESOURCE or CAP_SYS_ADMIN)";
    case kCannotDropRoot:
      return "skip: root cannot become the user nobody here";
    default:
      return "the checks failed in the child (see above)";
  }
}

}  // namespace zorvtest
