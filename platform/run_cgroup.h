// SPDX-License-Identifier: Apache-2.0
// Containment of a program's run: its own cgroup where the host gave the core
// a cgroup directory, else its process group and, in a host that is a child
// subreaper, the detached descendants that come back to the host. Internal to
// the core; not installed.
#ifndef ZORVCORE_RUN_CGROUP_H_
#define ZORVCORE_RUN_CGROUP_H_

#include <sys/types.h>

#include <cstddef>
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

// One run's cgroup: made under the host's cgroup directory before the
// program starts, or an emptied one of an earlier run taken again (see
// TakeRunCgroup); its open descriptors are kept with it, so that a run in a
// cgroup taken again costs a few reads. Destroying it empties and removes
// it. Every method keeps errno.
class RunCgroup {
 public:
  // Makes a fresh cgroup under `root` with the limits given (0: none).
  // Null with errno set when it cannot be made or a limit cannot be written.
  static std::unique_ptr<RunCgroup> Make(std::shared_ptr<const CgroupRoot> root,
                                         uint64_t memory_max, uint64_t pids_max);
  ~RunCgroup();
  RunCgroup(const RunCgroup&) = delete;
  RunCgroup& operator=(const RunCgroup&) = delete;

  const std::string& path() const { return path_; }
  const CgroupRoot* root() const { return root_.get(); }
  // The directory descriptor a clone places its child in.
  int fd() const { return dir_.get(); }
  // Its cgroup.procs, open for reading and writing.
  int procs_fd() const { return procs_.get(); }

  // Readies an emptied cgroup for a new run with the limits given: writes
  // the limits that changed and takes what its counters hold now as the
  // point the run's figures count from. False with errno set.
  bool Restart(uint64_t memory_max, uint64_t pids_max);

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
  // SIGKILL) and reads the run's figures; returns them with the number ended.
  // Never throws: without memory it kills what is in the cgroup blind.
  RunFigures End(int64_t grace_nanos) noexcept;
  // True after End when the cgroup holds no process, is thawed, and (under
  // the pids controller) no ended process of it is still counted.
  bool reusable() const { return reusable_; }
  // Lets go of an idle cgroup without removing it (a forked child's copy).
  void Forget() { made_ = false; }

  // When it was last emptied (boot clock), for the idle ones kept.
  int64_t idle_since = 0;

 private:
  RunCgroup(std::string path, std::shared_ptr<const CgroupRoot> root)
      : path_(std::move(path)), root_(std::move(root)) {}
  bool OpenFiles();
  bool WriteLimits(uint64_t memory_max, uint64_t pids_max);
  void EndAndRead(int64_t grace_nanos, RunFigures& figures);
  void FreezeAndKill() const;
  void ReadFigures(RunFigures& figures);
  std::string Events() const;

  std::string path_;
  std::shared_ptr<const CgroupRoot> root_;
  UniqueFd dir_;
  UniqueFd procs_;
  UniqueFd events_;
  UniqueFd kill_;
  UniqueFd cpu_stat_;
  UniqueFd memory_peak_;    // read and write where the peak can be reset
  UniqueFd memory_events_;
  UniqueFd pids_peak_;
  UniqueFd pids_current_;
  UniqueFd pids_events_;
  bool memory_peak_resets_ = false;
  // The limits written now (0: none), and whether this run has them.
  uint64_t memory_max_ = 0;
  uint64_t pids_max_ = 0;
  // What the counters held when the run started (0 in a fresh cgroup).
  uint64_t cpu_start_ = 0;
  // usage_usec of cpu.stat when the last run's figures were read.
  uint64_t cpu_end_ = 0;
  uint64_t memory_start_ = 0;
  uint64_t oom_kills_start_ = 0;
  uint64_t pids_refusals_start_ = 0;
  // pids.peak, which only grows, when the run started and when it ended.
  uint64_t pids_start_ = 0;
  uint64_t pids_end_ = 0;
  bool made_ = false;     // the directory exists
  bool running_ = false;  // a run may have processes in it
  bool reusable_ = false;
};

// A cgroup for a new run under `root` with the limits given: the idle one
// of `root` emptied last, readied for the run, else a fresh one. Null with
// errno set when none can be had.
std::unique_ptr<RunCgroup> TakeRunCgroup(const std::shared_ptr<const CgroupRoot>& root,
                                         uint64_t memory_max, uint64_t pids_max);
// Ends the run in `cgroup` (RunCgroup::End) and returns its figures; the
// cgroup is then kept idle for a later run when it is reusable and its root
// is still the host's directory, else removed. The figures are each run's
// own: CPU time and limit events as differences, memory.peak reset for each
// run (Linux 6.12; before, no memory peak is given), pids.peak where it
// tells this run's (else 0, not known). Idle cgroups are bounded by
// the most runs at once (and kIdleCgroupsKept), and one left idle longer
// than kIdleCgroupNanos is removed at the next take or end. Never throws.
RunFigures EndRunCgroup(std::unique_ptr<RunCgroup> cgroup, int64_t grace_nanos) noexcept;
constexpr std::size_t kIdleCgroupsKept = 32;
constexpr int64_t kIdleCgroupNanos = 60LL * 1000000000LL;
// Removes the idle cgroups kept (they are all empty); for the host's
// directory setting changing.
void RemoveIdleCgroups() noexcept;

// --- Without a cgroup ---------------------------------------------------
//
// The environment variable that marks the programs of one run, so that a
// detached descendant that came back to a subreaper host can be told to
// belong to it.
constexpr char kRunMarkerName[] = "ZORVCORE_RUN";
// A fresh marker ("ZORVCORE_RUN=<host pid>.<n>").
std::string NewRunMarker();

// The set of programs the core started: a program is started and entered
// under a shared hold, and a host's child that is no program in the set is
// reaped or told a leftover only under an exclusive one, so that a look at
// the leftovers never takes the status of a program just started.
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

// The boot clock in nanoseconds, which keeps counting while the machine is
// suspended: the one clock of the core's deadlines and idle times.
int64_t BootNanosNow();

}  // namespace zorvcore

#endif  // ZORVCORE_RUN_CGROUP_H_
