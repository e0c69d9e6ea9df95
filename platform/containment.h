// SPDX-License-Identifier: Apache-2.0
// Containment of a program's run: its own cgroup where the host gave the core
// a cgroup directory, else its process group and, in a host that is a child
// subreaper, the detached descendants that come back to the host. Internal to
// the core; not installed.
#ifndef ZORVCORE_CONTAINMENT_H_
#define ZORVCORE_CONTAINMENT_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "posix_io.h"

namespace zorvcore {

// What a run's cgroup told of the run; copied into the public figures.
struct RunFigures {
  bool contained = false;
  uint64_t cpu_micros = 0;
  uint64_t memory_peak_bytes = 0;
  uint64_t processes_peak = 0;
  uint32_t leftovers_ended = 0;
  uint32_t stopped_by_limit = 0;  // TOLRA_LIMIT_*
};

// The directory runs get their cgroups under, and the controllers enabled
// for them there.
struct CgroupRoot {
  std::string path;
  bool memory = false;
  bool pids = false;
};

// The containment settings one TOLRAPopen reads at its start.
struct Containment {
  std::shared_ptr<const CgroupRoot> cgroup_root;  // null: no cgroup
  uint64_t memory_max = 0;                         // 0: no limit
  uint64_t pids_max = 0;
  bool end_leftovers = false;
};
Containment CurrentContainment();

// The figures of the calling thread's last TOLRAPclose.
extern thread_local RunFigures last_figures;

// One run's cgroup, owned by the run: made before its program starts, and
// emptied and removed when the owner is destroyed. Every method keeps errno.
class RunCgroup {
 public:
  // Makes a fresh cgroup under `root` with the limits given (0: none).
  // Null with errno set when it cannot be made or a limit cannot be written.
  static std::unique_ptr<RunCgroup> Make(const CgroupRoot& root, uint64_t memory_max,
                                         uint64_t pids_max);
  ~RunCgroup();
  RunCgroup(const RunCgroup&) = delete;
  RunCgroup& operator=(const RunCgroup&) = delete;

  const std::string& path() const { return path_; }
  // The directory descriptor a clone places its child in.
  int fd() const { return dir_.get(); }

  // The processes in the cgroup now.
  std::vector<pid_t> Members() const;
  // Sends `signal` to every member.
  void Signal(int signal) const noexcept;
  // SIGKILLs every member: through cgroup.kill, else by freezing the cgroup,
  // killing each member and thawing it.
  void Kill() const noexcept;
  void KillByFreezing() const noexcept;
  // Waits until no process is left in it or `until` (boot clock) passes.
  bool WaitEmpty(int64_t until) const;
  // Ends what the run left (SIGTERM, up to `grace_nanos` for it to go, then
  // SIGKILL) and reads the figures; returns them with the number ended.
  // Never throws: without memory it kills the cgroup and removes it blind.
  RunFigures End(int64_t grace_nanos) noexcept;

 private:
  void EndAndRead(int64_t grace_nanos, RunFigures& figures) const;
  void FreezeAndKill() const;
  RunCgroup(std::string path, UniqueFd dir) : path_(std::move(path)), dir_(std::move(dir)) {}
  void ReadFigures(RunFigures& figures) const;

  std::string path_;
  UniqueFd dir_;
  // Which figures it has: the peaks where the controllers are enabled, the
  // events of the limits set.
  bool memory_ = false;
  bool pids_ = false;
  bool memory_limit_ = false;
  bool pids_limit_ = false;
  bool ended_ = true;  // until the directory is made
};

// True when this kernel can start a child straight into a cgroup (clone3 with
// CLONE_INTO_CGROUP); else false with errno set.
bool CanCloneIntoCgroup();

// Starts `program` as TOLRAPopen promises (descriptor 0 /dev/null, 1
// `output_fd`, 2 the host's, no other; default signal dispositions, empty
// mask, leader of a new process group) inside the cgroup `cgroup_fd`: cloned
// straight into it with clone3, or, where clone3 is answered with ENOSYS (a
// seccomp filter that cannot check its flags, an older kernel), cloned with
// clone and moved into it before it runs anything else. Returns
// 0 with `pid` set, or an error number (the program's exec error included);
// `refused` tells that the kernel or a seccomp filter refused the start
// itself, nothing ran, and a plain start may still succeed.
int SpawnIntoCgroup(const char* program, char* const argv[], char* const envp[], int output_fd,
                    int cgroup_fd, pid_t* pid, bool* refused);

// --- Without a cgroup ---------------------------------------------------
//
// The environment variable that marks the programs of one run, so that a
// detached descendant that came back to a subreaper host can be told to
// belong to it.
constexpr char kRunMarkerName[] = "ZORVCORE_RUN";
// A fresh marker ("ZORVCORE_RUN=<host pid>.<n>").
std::string NewRunMarker();

// Guards the set of programs the core started: a program is started and
// entered under a shared hold, and the leftovers of a run are looked for under
// an exclusive one, so that they never take a program's status.
class ProgramPids {
 public:
  // An entry made before the program starts, so that entering it afterwards
  // cannot fail.
  using Entry = std::multiset<pid_t>::node_type;
  static Entry Prepare();
  static void Add(Entry entry, pid_t pid);
  static void Remove(pid_t pid);
  class StartHold {
   public:
    StartHold();
    ~StartHold();
    StartHold(const StartHold&) = delete;
    StartHold& operator=(const StartHold&) = delete;
  };
};

// Ends what a run without a cgroup left after its program `group` was reaped:
// the rest of its process group and, in a subreaper host, the host's children
// that carry `marker` (SIGTERM, `grace_nanos`, SIGKILL), reaping the host's
// children that are no program of the core. Returns the number ended.
// Never throws: without memory it kills the group only.
uint32_t EndLeftoversOfGroup(pid_t group, const std::string& marker, int64_t grace_nanos) noexcept;

int64_t BootNanosNow();

}  // namespace zorvcore

#endif  // ZORVCORE_CONTAINMENT_H_
