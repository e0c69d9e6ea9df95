// SPDX-License-Identifier: Apache-2.0
// Program starts in which the child shares the host's memory until its exec,
// on a stack of the calling thread's. Internal to the core; not installed.
#ifndef ZORVCORE_CHILD_START_H_
#define ZORVCORE_CHILD_START_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace zorvcore {

// Who a started program runs as (TOLRAPopenSetCredentials), resolved by the
// host: the child only makes system calls with these.
struct StartCredentials {
  uid_t uid;
  gid_t gid;
  const gid_t* groups;
  std::size_t group_count;
  // The host is root: it sets the supplementary groups and empties the
  // bounding set, which only a privileged process may.
  bool privileged;
  // The capabilities the child drops from the bounding set, one call each
  // (bit N: capability N): those of the starting thread's set when it was
  // read. A thread's set only ever shrinks, so an earlier reading still
  // holds every capability left in it.
  uint64_t bounding_set;
};

// What a failed start tells beside its error number.
enum class StartFault {
  kProgram,  // the program could not be executed, or no process could be made
  kRefused,  // the kernel or a seccomp filter refused a call the start needs
             // (clone3, clone or close_range; see LastRefusedCall), as it will
             // every later one; nothing ran, and a plain start may still
             // succeed
  kCgroup,   // the run's cgroup could not be entered (cloned into, or its
             // cgroup.procs written); nothing ran
};

// Starts `program` as TOLRAPopen promises (descriptor 0 /dev/null, opened
// without blocking and checked to be the null device, else ENODEV; 1
// `output_fd`, 2 the host's, no other; default signal dispositions, empty
// mask, leader of a new process group) inside the cgroup `cgroup_fd`
// (`procs_fd` its cgroup.procs, open to write): cloned
// straight into it with clone3, or, where clone3 is answered with ENOSYS (a
// seccomp filter that cannot check its flags, an older kernel), cloned with
// clone and moved into it before it runs anything else. Returns
// 0 with `pid` set, or an error number (the program's exec error included)
// with `fault` set. With `credentials`, the child takes them once it is in
// its cgroup and set up, before it executes the program; a step that fails
// is a failed start (kProgram), never a program run as the host.
int SpawnIntoCgroup(const char* program, char* const argv[], char* const envp[], int output_fd,
                    int cgroup_fd, int procs_fd, const StartCredentials* credentials, pid_t* pid,
                    StartFault* fault);

// Starts `program` as SpawnIntoCgroup does, in the host's cgroup: cloned
// with clone3 into the host's memory until it executes the program, on the
// calling thread's stack for its children. Returns the same; a fault of
// kRefused tells that clone3 or the child's setup was refused (a seccomp
// filter, an older kernel) and nothing ran: posix_spawn may still start it.
// With `credentials`, where clone3 is missing, the child is cloned with
// clone, since posix_spawn cannot take them.
int SpawnSharingMemory(const char* program, char* const argv[], char* const envp[], int output_fd,
                       const StartCredentials* credentials, pid_t* pid, StartFault* fault);

// The name of the call whose refusal the calling thread's last start with a
// fault of kRefused met ("clone3", "clone", "close_range"), a static string.
const char* LastRefusedCall();

}  // namespace zorvcore

#endif  // ZORVCORE_CHILD_START_H_
