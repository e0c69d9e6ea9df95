// SPDX-License-Identifier: Apache-2.0
// A system call refused as a container's seccomp filter or an older kernel
// refuses it, in a child process of the test so that the test itself keeps
// every call. ZORVTEST_REFUSED_CALLS is defined where the filter can be
// made (x86-64 and arm64).
#ifndef ZORV_TESTS_SUPPORT_REFUSED_CALL_H_
#define ZORV_TESTS_SUPPORT_REFUSED_CALL_H_

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#if defined(__x86_64__)
#define ZORVTEST_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define ZORVTEST_AUDIT_ARCH AUDIT_ARCH_AARCH64
#endif

#ifdef ZORVTEST_AUDIT_ARCH
#define ZORVTEST_REFUSED_CALLS 1

namespace zorvtest {

// What a seccomp filter refuses: the system call `number` (where `flags` is
// not -1, only with that third argument) fails with `error`.
struct Refusal {
  long number;
  long flags;
  int error;
};

// Makes the calling thread, and the threads and programs it starts from now
// on, meet `refusal`; it cannot be undone. Empty, or what failed.
inline std::string RefuseCall(const Refusal& refusal) {
  // Each test jumps to the final "allow" when it does not hold.
  std::vector<struct sock_filter> filter;
  const auto test = [&](unsigned offset, unsigned value) {
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset));
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 0));
  };
  test(offsetof(struct seccomp_data, arch), ZORVTEST_AUDIT_ARCH);
  test(offsetof(struct seccomp_data, nr), static_cast<unsigned>(refusal.number));
  // The low half of the third argument (both are little-endian).
  if (refusal.flags != -1) {
    test(offsetof(struct seccomp_data, args) + 2 * sizeof(uint64_t),
         static_cast<unsigned>(refusal.flags));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K,
                            SECCOMP_RET_ERRNO | (static_cast<unsigned>(refusal.error) & 0xffff)));
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  for (std::size_t at = 1; at + 2 < filter.size(); at += 2) {
    filter[at].jf = static_cast<unsigned char>(filter.size() - 1 - (at + 1));
  }
  struct sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    return std::string("seccomp: ") + std::strerror(errno);
  }
  return std::string();
}

// Runs `body` in a child process that is a child subreaper, as the agent is,
// so that what its runs leave comes back to it and not to the test waiting
// here. Returns what `body` found wrong, empty when nothing.
inline std::string InSubreaperChild(const std::function<std::string()>& body) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  const pid_t child = ::fork();
  if (child < 0) return std::string("fork: ") + std::strerror(errno);
  if (child == 0) {
    ::close(ends[0]);
    const std::string wrong = ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0
                                  ? std::string("subreaper: ") + std::strerror(errno)
                                  : body();
    const ssize_t written = ::write(ends[1], wrong.data(), wrong.size());
    ::_exit(written == static_cast<ssize_t>(wrong.size()) ? 0 : 1);
  }
  ::close(ends[1]);
  std::string wrong;
  char buffer[512];
  for (ssize_t length; (length = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
    wrong.append(buffer, static_cast<std::size_t>(length));
  }
  ::close(ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    wrong += " (the child ended with status " + std::to_string(status) + ")";
  }
  return wrong;
}

// Runs `body` in such a child under `refusal` from its start.
inline std::string WithRefusedCall(const Refusal& refusal,
                                   const std::function<std::string()>& body) {
  return InSubreaperChild([&] {
    const std::string wrong = RefuseCall(refusal);
    return wrong.empty() ? body() : wrong;
  });
}

}  // namespace zorvtest

#endif  // ZORVTEST_AUDIT_ARCH

#endif  // ZORV_TESTS_SUPPORT_REFUSED_CALL_H_
