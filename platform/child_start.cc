// SPDX-License-Identifier: Apache-2.0
// Program starts in which the child shares the host's memory until it executes
// the program (CLONE_VM | CLONE_VFORK), on a stack each thread maps once and
// keeps: no page tables are copied, and nothing is mapped or unmapped per
// start. posix_spawn maps a fresh stack for every child and unmaps it after
// the exec; in a host whose other threads run on other CPUs each unmapping
// interrupts all of them to flush their TLBs, which made a start on one of
// four busy threads cost twice one on a single thread.
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/sched.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "posix_io.h"
#include "child_start.h"

#ifndef CLONE_INTO_CGROUP
#define CLONE_INTO_CGROUP 0x200000000ULL
#endif
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace zorvcore {

namespace {
// Set once clone3 was answered with ENOSYS at a run's start (a seccomp filter
// that cannot look into clone3's flags, as systemd's RestrictNamespaces=
// installs, answers every call so): runs into a cgroup are then cloned the
// older way, and the others are left to posix_spawn.
std::atomic<bool> clone3_refused{false};

// True when this kernel knows clone3; else false with errno set.
bool KernelHasClone3() {
  static const int answer = [] {
    // A call too short for any version of the arguments fails with EINVAL
    // where clone3 exists, and ENOSYS where it does not.
    const long result = ::syscall(SYS_clone3, nullptr, 0);
    return result < 0 && errno == ENOSYS ? ENOSYS : 0;
  }();
  if (answer != 0) errno = answer;
  return answer == 0;
}

// What a child started here works from. It shares the host's memory until it
// executes the program, so it reports a failed start here.
struct ChildStart {
  // How far the child got, so that the parent can tell whose fault a failure
  // is: the cgroup's, the set-up's or the program's.
  enum Stage { kMoving = 0, kSettingUp = 1, kClosing = 2, kDropping = 3, kExecuting = 4 };
  const char* program;
  char* const* argv;
  char* const* envp;
  int output_fd;
  int procs_fd;  // the run cgroup's cgroup.procs to move into first; -1: cloned into it
  int error;
  int stage;
  const StartCredentials* credentials;  // null: the program runs as the host
};

// Nothing of a sanitizer's may run in the child: it would work on the
// suspended host thread's state, and what it pushes there at the function's
// entry is never popped after an exec (ThreadSanitizer's shadow stack fills
// up after 65,536 starts). clang's attribute removes every hook; gcc knows
// only no_sanitize, which its ThreadSanitizer build (not made here) ignores.
#if defined(__has_attribute)
#if __has_attribute(disable_sanitizer_instrumentation)
#define ZORVCORE_NO_SANITIZER __attribute__((disable_sanitizer_instrumentation))
#endif
#endif
#ifndef ZORVCORE_NO_SANITIZER
#define ZORVCORE_NO_SANITIZER __attribute__((no_sanitize("address", "undefined")))
#endif

// Opens /dev/null as the child's descriptor 0. Without blocking, since a FIFO
// put in its place (a broken container) would wait for a writer for ever,
// past every limit and stop, and checked to be the null device (else ENODEV),
// so that nothing else feeds the program; then made blocking again, as an
// open of the program's own would be. Returns 0, or -1 with errno set.
ZORVCORE_NO_SANITIZER long OpenNullInput() {
  const long input = ::syscall(SYS_openat, static_cast<long>(AT_FDCWD), "/dev/null",
                               static_cast<long>(O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (input < 0) return -1;
  struct statx status;
  long result = ::syscall(SYS_statx, input, "", static_cast<long>(AT_EMPTY_PATH),
                          static_cast<long>(STATX_TYPE), &status);
  if (result == 0 && (!S_ISCHR(status.stx_mode) || status.stx_rdev_major != 1 ||
                      status.stx_rdev_minor != 3)) {
    errno = ENODEV;
    result = -1;
  }
  if (result == 0) result = ::syscall(SYS_fcntl, input, static_cast<long>(F_SETFL), 0L);
  if (result == 0 && input != 0) result = ::syscall(SYS_dup3, input, 0L, 0L);
  if (input != 0) {
    const int saved = errno;
    ::syscall(SYS_close, input);
    errno = saved;
  }
  return result < 0 ? -1 : 0;
}

// The highest capability number a bounding set can hold (bit 63 of its
// mask).
constexpr long kHighestCapability = 63;

// Takes `credentials` in the child: the supplementary groups, the group id
// and, once nothing more needs a capability, the user id; no capability
// left in any set, no new privileges at exec for a program that is not
// root's, and "/" as the working directory. The order matters: the
// bounding set can only be emptied while the child still has CAP_SETPCAP,
// and setresuid last so that no step runs short of what it needs. Each
// change of credentials costs the kernel a copy of them (about a
// microsecond), so only the capabilities still in the bounding set are
// dropped, and the other sets are emptied only when something is left in
// them. Returns 0, or -1 with errno set.
ZORVCORE_NO_SANITIZER long DropPrivileges(const StartCredentials& credentials) {
  if (credentials.privileged && ::syscall(SYS_setgroups, static_cast<long>(credentials.group_count),
                                          credentials.groups) < 0) {
    return -1;
  }
  const long gid = static_cast<long>(credentials.gid);
  if (::syscall(SYS_setresgid, gid, gid, gid) < 0) return -1;
  if (credentials.privileged) {
    for (long capability = 0; capability <= kHighestCapability; ++capability) {
      if ((credentials.bounding_set >> capability & 1) == 0) continue;
      if (::syscall(SYS_prctl, static_cast<long>(PR_CAPBSET_DROP), capability, 0L, 0L, 0L) < 0) {
        return -1;
      }
    }
  }
  const long uid = static_cast<long>(credentials.uid);
  if (::syscall(SYS_setresuid, uid, uid, uid) < 0) return -1;
  // A change from root to another user empties the permitted, effective and
  // ambient sets unless the securebits keep them; the inheritable set stays.
  // The ambient set is always within the permitted and the inheritable
  // ones, so when those read empty nothing is left in any set.
  struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct left[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, left) < 0) return -1;
  bool any_left = false;
  for (const auto& part : left) {
    any_left = any_left || part.permitted != 0 || part.effective != 0 || part.inheritable != 0;
  }
  struct __user_cap_data_struct no_capabilities[_LINUX_CAPABILITY_U32S_3] = {};
  if (any_left && ::syscall(SYS_capset, &header, no_capabilities) < 0) return -1;
  if (credentials.uid != 0 &&
      ::syscall(SYS_prctl, static_cast<long>(PR_SET_NO_NEW_PRIVS), 1L, 0L, 0L, 0L) < 0) {
    return -1;
  }
  return ::syscall(SYS_chdir, "/");
}

// The child, on its own stack, in the host's memory, with every signal
// blocked: system calls only, through syscall(), which sets the suspended
// host thread's errno and nothing else (no other library state), until it
// executes the program or exits.
ZORVCORE_NO_SANITIZER int StartChild(void* data) {
  ChildStart& start = *static_cast<ChildStart*>(data);
  // Into the run's cgroup before anything else, so that nothing the program
  // forks is ever outside.
  if (start.procs_fd >= 0 && ::syscall(SYS_write, static_cast<long>(start.procs_fd), "0", 1L) < 0) {
    start.error = errno;
    return 127;
  }
  start.stage = ChildStart::kSettingUp;
  struct {
    unsigned long words[4];  // the kernel's sigaction: all zero is SIG_DFL, no flags, no mask
  } default_action = {{0, 0, 0, 0}};
  for (long signal = 1; signal < NSIG; ++signal) {
    ::syscall(SYS_rt_sigaction, signal, &default_action, nullptr, sizeof(unsigned long));
  }
  long result = ::syscall(SYS_setpgid, 0L, 0L);
  if (result == 0) result = ::syscall(SYS_dup3, static_cast<long>(start.output_fd), 1L, 0L);
  if (result >= 0) result = OpenNullInput();
  // Every descriptor above the standard ones closes at exec; where the kernel
  // knows close_range but not that flag (before 5.11), they are closed now:
  // the child has a descriptor table of its own.
  if (result >= 0) {
    start.stage = ChildStart::kClosing;
    result = ::syscall(SYS_close_range, 3L, ~0UL, CLOSE_RANGE_CLOEXEC);
    if (result < 0 && errno == EINVAL) result = ::syscall(SYS_close_range, 3L, ~0UL, 0L);
  }
  if (result >= 0 && start.credentials != nullptr) {
    start.stage = ChildStart::kDropping;
    result = DropPrivileges(*start.credentials);
  }
  if (result >= 0) {
    const unsigned long no_signals = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signals, nullptr, sizeof no_signals);
    start.stage = ChildStart::kExecuting;
    ::syscall(SYS_execve, start.program, start.argv, start.envp);
  }
  start.error = errno != 0 ? errno : EINVAL;
  return 127;
}

// The child's stack: it only runs StartChild and the system calls above.
constexpr std::size_t kChildStackSize = 64 * 1024;

// One stack per thread, mapped at its first start and kept until the thread
// ends: the host waits (CLONE_VFORK) until its child no longer uses it, so
// each of the thread's starts can have it in turn. It is released by the
// destructor of a pthread key of the core's own, set when the stack is kept:
// a C++ thread_local object would not do, since its destructor never runs
// when the object is first made from a pthread key's destructor (the C
// library runs thread_local destructors first). A start after the key's
// destructor has run (from another key's destructor in a later round) maps a
// stack for itself alone, as does one where the key cannot be had.
class ChildStack {
 public:
  // The stack's lowest address, or null with errno set; given back with
  // Release once the child no longer uses it.
  static void* Take() {
    if (kept_ != nullptr) return kept_;
    void* mapped = ::mmap(nullptr, kChildStackSize, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const Key& key = TheKey();
    if (!ended_ && key.made && ::pthread_setspecific(key.key, mapped) == 0) kept_ = mapped;
    return mapped;
  }
  static void Release(void* stack) {
    if (stack != kept_) ::munmap(stack, kChildStackSize);
  }

 private:
  struct Key {
    Key() { made = ::pthread_key_create(&key, Unmap) == 0; }
    pthread_key_t key{};
    bool made = false;
  };
  static const Key& TheKey() {
    static const Key* key = new Key();  // never destroyed: threads end until exit
    return *key;
  }
  static void Unmap(void* stack) {
    ::munmap(stack, kChildStackSize);
    kept_ = nullptr;
    ended_ = true;
  }

  static thread_local void* kept_;
  static thread_local bool ended_;
};
thread_local void* ChildStack::kept_ = nullptr;
thread_local bool ChildStack::ended_ = false;

// True for the errors with which a kernel without what a start into a cgroup
// needs, or a seccomp filter of a container, refuses clone3 or clone:
// ENOSYS and EPERM from filters, E2BIG and EINVAL from kernels that know
// clone3 but not CLONE_INTO_CGROUP. They are the container's policy and hold
// for every later start.
bool IsRefusal(int error) {
  return error == ENOSYS || error == EPERM || error == E2BIG || error == EINVAL;
}
// The same for close_range, whose missing flag (EINVAL) the child gets past.
bool IsCloseRangeRefusal(int error) { return error == ENOSYS || error == EPERM; }

thread_local const char* last_refused_call = nullptr;

// Where clone3 is refused, the child is cloned into the host's cgroup and
// moves itself into the run's (writing cgroup.procs) before it does anything
// else; the rest is as with clone3.
int CloneThenMove(ChildStart& start, int procs_fd, void* stack, long* child) {
  start.procs_fd = procs_fd;
  *child = ::clone(StartChild, static_cast<char*>(stack) + kChildStackSize,
                   CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  return *child < 0 ? errno : 0;
}

}  // namespace

// clone3 followed, in the child, by a call of fn(arg) on the stack the
// arguments give, and the child's exit with its result. The parent returns the
// child's pid, or -1 with errno set. A plain system call cannot be used: with
// CLONE_VM the child would return into the caller's frame on a stack it does
// not own.
extern "C" long zorvcore_clone3_call(struct clone_args* args, std::size_t size, int (*fn)(void*),
                                     void* arg);
#if defined(__x86_64__)
asm(R"(
    .text
    .p2align 4
    .globl zorvcore_clone3_call
    .hidden zorvcore_clone3_call
    .type zorvcore_clone3_call, @function
zorvcore_clone3_call:
    .cfi_startproc
    mov %rdx, %r8
    mov %rcx, %r9
    mov $435, %eax
    syscall
    test %rax, %rax
    jnz 1f
    .cfi_remember_state
    .cfi_undefined rip
    xor %ebp, %ebp
    mov %r9, %rdi
    call *%r8
    mov %eax, %edi
    mov $60, %eax
    syscall
    hlt
1:
    .cfi_restore_state
    cmp $-4095, %rax
    jae 2f
    ret
2:
    neg %rax
    mov %rax, %rdi
    jmp zorvcore_clone3_failed
    .cfi_endproc
    .size zorvcore_clone3_call, .-zorvcore_clone3_call
)");
#define ZORVCORE_HAVE_CLONE3_CALL 1
#elif defined(__aarch64__)
asm(R"(
    .text
    .p2align 4
    .globl zorvcore_clone3_call
    .hidden zorvcore_clone3_call
    .type zorvcore_clone3_call, %function
zorvcore_clone3_call:
    .cfi_startproc
    mov x9, x2
    mov x10, x3
    mov x8, #435
    svc #0
    cbnz x0, 1f
    .cfi_remember_state
    .cfi_undefined x30
    mov x29, xzr
    mov x30, xzr
    mov x0, x10
    blr x9
    mov x8, #93
    svc #0
    brk #0
1:
    .cfi_restore_state
    cmn x0, #4095
    b.cs 2f
    ret
2:
    neg x0, x0
    b zorvcore_clone3_failed
    .cfi_endproc
    .size zorvcore_clone3_call, .-zorvcore_clone3_call
)");
#define ZORVCORE_HAVE_CLONE3_CALL 1
#endif

// Where zorvcore_clone3_call fails: sets errno and returns -1.
extern "C" __attribute__((visibility("hidden"))) long zorvcore_clone3_failed(long error) {
  errno = static_cast<int>(error);
  return -1;
}

namespace {

// Clones the child of `start` on the calling thread's stack, sharing the
// host's memory until it executes its program, with clone3 and the flags
// `flags` adds (`cgroup_fd` for CLONE_INTO_CGROUP); where clone3 is answered
// with ENOSYS and `procs_fd` is open, with clone, the child then moving itself
// into that cgroup. Returns as SpawnIntoCgroup.
int CloneChild(ChildStart& start, uint64_t flags, int cgroup_fd, int procs_fd, pid_t* pid,
               StartFault* fault) {
  *fault = StartFault::kProgram;
  void* stack = ChildStack::Take();
  if (stack == nullptr) return errno;
#ifdef ZORVCORE_HAVE_CLONE3_CALL
  struct clone_args args;
  std::memset(&args, 0, sizeof args);
  // The host waits (CLONE_VFORK) while the child, in its memory (CLONE_VM),
  // sets itself up and executes the program: no page tables are copied, so a
  // large host costs no more than a small one.
  args.flags = CLONE_VM | CLONE_VFORK | flags;
  args.exit_signal = SIGCHLD;
  args.stack = reinterpret_cast<uint64_t>(stack);
  args.stack_size = kChildStackSize;
  args.cgroup = cgroup_fd >= 0 ? static_cast<uint64_t>(cgroup_fd) : 0;
#else
  (void)flags;
  (void)cgroup_fd;
#endif
  sigset_t all;
  sigset_t host_mask;
  sigfillset(&all);
  // No handler of the host may run in the child, which shares its memory.
  ::pthread_sigmask(SIG_SETMASK, &all, &host_mask);
  const int saved = errno;
  long child = -1;
  int clone_error = ENOSYS;
#ifdef ZORVCORE_HAVE_CLONE3_CALL
  if (!clone3_refused.load() && KernelHasClone3()) {
    child = zorvcore_clone3_call(&args, sizeof args, StartChild, &start);
    clone_error = child < 0 ? errno : 0;
    if (clone_error == ENOSYS) clone3_refused.store(true);
  }
#endif
  // Whether a failure is clone3's into the cgroup, not the older clone's.
  bool cloned_into_cgroup = cgroup_fd >= 0;
  // posix_spawn, the other starts' fallback, cannot take credentials.
  const char* call = "clone3";
  if (clone_error == ENOSYS && (procs_fd >= 0 || start.credentials != nullptr)) {
    cloned_into_cgroup = false;
    call = "clone";
    clone_error = CloneThenMove(start, procs_fd, stack, &child);
  }
  ChildStack::Release(stack);  // the child has executed its program or ended
  errno = saved;
  ::pthread_sigmask(SIG_SETMASK, &host_mask, nullptr);
  if (child < 0) {
    // clone3 into a cgroup fails for the cgroup's sake too: removed, not
    // allowed to the host (EACCES), threaded (EOPNOTSUPP). Only the lack of
    // a process or of memory is nobody's but the machine's.
    if (IsRefusal(clone_error)) {
      *fault = StartFault::kRefused;
      last_refused_call = call;
    } else if (cloned_into_cgroup && clone_error != EAGAIN && clone_error != ENOMEM) {
      *fault = StartFault::kCgroup;
    }
    return clone_error;
  }
  if (start.error != 0) {
    int status = 0;
    RetryOnEintr([&] { return ::waitpid(static_cast<pid_t>(child), &status, 0); });
    // The other steps of the set-up fail for this start only (descriptors
    // run out, a refused write of cgroup.procs is the cgroup's, a drop of
    // privileges that fails is never a reason to try a start that would run
    // the program as the host): only a refused close_range is a policy that
    // holds for the next start too.
    if (start.stage == ChildStart::kClosing && IsCloseRangeRefusal(start.error)) {
      *fault = StartFault::kRefused;
      last_refused_call = "close_range";
    } else if (start.stage == ChildStart::kMoving) {
      *fault = StartFault::kCgroup;
    }
    return start.error;
  }
  *pid = static_cast<pid_t>(child);
  return 0;
}

}  // namespace

const char* LastRefusedCall() { return last_refused_call; }

int SpawnIntoCgroup(const char* program, char* const argv[], char* const envp[], int output_fd,
                    int cgroup_fd, int procs_fd, const StartCredentials* credentials, pid_t* pid,
                    StartFault* fault) {
  ChildStart start = {program, argv, envp, output_fd, -1, 0, ChildStart::kMoving, credentials};
  return CloneChild(start, CLONE_INTO_CGROUP, cgroup_fd, procs_fd, pid, fault);
}

int SpawnSharingMemory(const char* program, char* const argv[], char* const envp[], int output_fd,
                       const StartCredentials* credentials, pid_t* pid, StartFault* fault) {
  ChildStart start = {program, argv, envp, output_fd, -1, 0, ChildStart::kSettingUp, credentials};
  return CloneChild(start, 0, -1, -1, pid, fault);
}

}  // namespace zorvcore
