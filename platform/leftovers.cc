// SPDX-License-Identifier: Apache-2.0
// What a run without a cgroup left behind: the rest of its program's process
// group, and the detached descendants that came back to a subreaper host,
// told apart by the marker in their environment.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "posix_io.h"
#include "run_cgroup.h"

namespace zorvcore {
namespace {

constexpr int64_t kNanosPerMilli = 1000000;
constexpr int64_t kNanosPerSecond = 1000000000;
// After SIGKILL, how long the run waits for the killed to go.
constexpr int64_t kKillWaitNanos = 5 * kNanosPerSecond;
// The leftovers are looked at again in steps of this length.
constexpr long kStepNanos = 10 * kNanosPerMilli;
// While a group is still found, whether it holds only ended processes is
// looked at in /proc at most once in this time.
constexpr int64_t kZombieLookNanos = 100 * kNanosPerMilli;
// How many steps a child whose environment cannot be read yet is looked at
// again before it is taken for none of the run's.
constexpr int kUnknownLooks = 20;

std::shared_mutex programs_mutex;
std::multiset<pid_t>& Programs() {
  static auto* programs = new std::multiset<pid_t>();  // never destroyed: used until exit
  return *programs;
}
std::atomic<unsigned long> next_marker{0};

struct CloseDirectory {
  void operator()(DIR* directory) const { ::closedir(directory); }
};
using Directory = std::unique_ptr<DIR, CloseDirectory>;

std::string ReadWhole(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::string();
  return ReadToEnd(fd.get());
}

// Appends the pids of a children list (`text`) to `children`.
void ReadChildren(const std::string& text, std::vector<pid_t>& children) {
  const char* at = text.c_str();
  for (;;) {
    char* end = nullptr;
    const long pid = std::strtol(at, &end, 10);
    if (end == at) break;
    children.push_back(static_cast<pid_t>(pid));
    at = end;
  }
}

// The flag the kernel sets on a thread once it has begun to exit; a thread
// with it is passed over when orphans are given a new parent.
constexpr unsigned long kThreadExiting = 0x4;

// Whether a thread's stat (`stat`, its text) tells that it has begun to exit,
// or cannot be read: the flags are the sixth field after the state.
bool Exiting(const std::string& stat) {
  const std::size_t end = stat.rfind(')');
  char state = 0;
  unsigned long flags = 0;
  if (end == std::string::npos ||
      std::sscanf(stat.c_str() + end + 1, " %c %*d %*d %*d %*d %*d %lu", &state, &flags) != 2) {
    return true;
  }
  return state == 'Z' || state == 'X' || (flags & kThreadExiting) != 0;
}

// The main thread's children list and stat, opened once and read again from
// their start for each look: opening a file of /proc costs most of reading
// it. They are opened again in a forked child, whose main thread they do not
// show, and when a descriptor no longer names the file it was opened on (a
// host that closed it and opened another, which is then left alone).
class MainThreadFiles {
 public:
  // Reads both, the list first; false when they cannot be opened or read.
  bool Read(std::string& children, std::string& stat) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!Same(children_, children_id_)) children_.release();
    if (!Same(stat_, stat_id_)) stat_.release();
    const pid_t pid = ::getpid();
    if (pid != pid_ || !children_.valid() || !stat_.valid()) {
      const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
      pid_ = 0;
      children_ = OpenForReading((task + "/children").c_str(), children_id_);
      stat_ = OpenForReading((task + "/stat").c_str(), stat_id_);
      if (!children_.valid() || !stat_.valid()) return false;
      pid_ = pid;
    }
    return FromStart(children_.get(), children) && FromStart(stat_.get(), stat);
  }

 private:
  static bool Same(const UniqueFd& fd, const struct stat& id) {
    struct stat now {};
    return fd.valid() && ::fstat(fd.get(), &now) == 0 && now.st_dev == id.st_dev &&
           now.st_ino == id.st_ino;
  }
  static bool FromStart(int fd, std::string& text) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return false;
    text = ReadToEnd(fd);
    return true;
  }

  std::mutex mutex_;
  pid_t pid_ = 0;
  UniqueFd children_;
  UniqueFd stat_;
  struct stat children_id_ {};
  struct stat stat_id_ {};
};

// The host's children where the run's leftovers can be. A process that came
// back to the host is given to its first thread not exiting, which is the
// main thread while that lives; the other threads' lists hold only what they
// started. So the main thread's list is enough when, read after it, the main
// thread is still not exiting (the flag is never taken back, so it was not
// exiting when the list was read either); otherwise every thread's list.
std::vector<pid_t> HostChildren() {
  static auto* main_thread = new MainThreadFiles();  // never destroyed: used until exit
  std::vector<pid_t> children;
  std::string list, stat;
  if (main_thread->Read(list, stat) && !Exiting(stat)) {
    ReadChildren(list, children);
    return children;
  }
  const std::string self = "/proc/" + std::to_string(::getpid()) + "/task";
  const Directory tasks(::opendir(self.c_str()));
  if (!tasks) return children;
  while (const dirent* task = ::readdir(tasks.get())) {
    if (task->d_name[0] == '.') continue;
    ReadChildren(ReadWhole(self + "/" + task->d_name + "/children"), children);
  }
  return children;
}

enum class Marked { kYes, kNo, kUnknown };

// Whether the environment of `pid` holds `marker` as one of its entries. An
// empty one is unknown: a process in the middle of an exec shows none.
Marked Carries(pid_t pid, const std::string& marker) {
  const std::string environment = ReadWhole("/proc/" + std::to_string(pid) + "/environ");
  if (environment.empty()) return Marked::kUnknown;
  std::size_t at = 0;
  while (at < environment.size()) {
    const std::size_t end = environment.find('\0', at);
    const std::size_t length = (end == std::string::npos ? environment.size() : end) - at;
    if (environment.compare(at, length, marker) == 0) return Marked::kYes;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return Marked::kNo;
}

// Guards the set of programs itself: entries go in under a shared hold of
// programs_mutex and out after their program was reaped.
std::mutex programs_set_mutex;

// Those of `children` that are no program the core started.
std::vector<pid_t> NoPrograms(const std::vector<pid_t>& children) {
  std::vector<pid_t> others;
  const std::lock_guard<std::mutex> lock(programs_set_mutex);
  for (const pid_t child : children) {
    if (Programs().count(child) == 0) others.push_back(child);
  }
  return others;
}

// Whether the host's children can hold anything of a run: only a child
// subreaper gets the detached back, and a host with no child has nothing.
bool ChildrenToLookAt() {
  int subreaper = 0;
  if (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper == 0) return false;
  siginfo_t any{};
  return !(::waitid(P_ALL, 0, &any, WEXITED | WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT) != 0 &&
           errno == ECHILD);
}

// Set once pidfd_open or pidfd_send_signal was answered with ENOSYS (before
// Linux 5.3, a seccomp filter, valgrind): leftovers are then signalled by pid.
std::atomic<bool> pidfd_missing{false};

// A descriptor for the process `pid`, -1 where the kernel has none.
int OpenPidFd(pid_t pid) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
  if (pidfd_missing.load(std::memory_order_relaxed)) return -1;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0 && errno == ENOSYS) pidfd_missing.store(true, std::memory_order_relaxed);
  return fd < 0 ? -1 : fd;
#else
  (void)pid;
  return -1;
#endif
}

// A child of the host that is no program, taken while no program can be
// reaped by the core: its descriptor names that process and no other, also
// once the process has been reaped and its pid given to another.
struct Leftover {
  pid_t pid = 0;
  UniqueFd process;  // invalid where the kernel has no pidfd
};

// Whether `pid` is still an unreaped child of the host that is no program;
// only under the exclusive hold, while no look can reap it.
bool StillALeftover(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return false;
  }
  return NoPrograms({pid}).size() == 1;
}

// Sends `signal` to each of `leftovers` that `chosen` (when given) picks:
// through its descriptor, else by pid under the exclusive hold, to a pid that
// is still an unreaped child and no program, so that no process that took
// the pid of a reaped one gets it.
void SignalLeftovers(const std::vector<Leftover>& leftovers, int signal,
                     const std::function<bool(pid_t)>& chosen) {
  std::vector<pid_t> by_pid;
  for (const Leftover& leftover : leftovers) {
    if (chosen && !chosen(leftover.pid)) continue;
#if defined(SYS_pidfd_send_signal)
    if (leftover.process.valid() && !pidfd_missing.load(std::memory_order_relaxed)) {
      if (::syscall(SYS_pidfd_send_signal, leftover.process.get(), signal, nullptr, 0) == 0 ||
          errno != ENOSYS) {
        continue;
      }
      pidfd_missing.store(true, std::memory_order_relaxed);
    }
#endif
    by_pid.push_back(leftover.pid);
  }
  if (by_pid.empty()) return;
  const std::unique_lock<std::shared_mutex> hold(programs_mutex);
  for (const pid_t pid : by_pid) {
    if (StillALeftover(pid)) ::kill(pid, signal);
  }
}

// Whether `leftover` is still the process it was taken as: through its
// descriptor, else (by pid) under the exclusive hold.
bool StillThere(const Leftover& leftover) {
#if defined(SYS_pidfd_send_signal)
  if (leftover.process.valid() && !pidfd_missing.load(std::memory_order_relaxed)) {
    if (::syscall(SYS_pidfd_send_signal, leftover.process.get(), 0, nullptr, 0) == 0) return true;
    if (errno != ENOSYS) return false;
    pidfd_missing.store(true, std::memory_order_relaxed);
  }
#endif
  const std::unique_lock<std::shared_mutex> hold(programs_mutex);
  return StillALeftover(leftover.pid);
}

// One look at what the run left: reaps the host's ended children that are
// no program, and returns the living ones of the run. `group_left` tells
// whether a process of the group is still there; once the group was found
// empty it stays so, since its number is then free for another group.
// `unknown` is how many children could not be told.
std::vector<Leftover> LookAtLeftovers(pid_t group, const std::string& marker, bool& group_left,
                                      int& unknown) {
  unknown = 0;
  std::vector<Leftover> marked;
  // The usual case, children that are all programs, needs no hold: starts
  // go on meanwhile.
  const std::vector<pid_t> others =
      ChildrenToLookAt() ? NoPrograms(HostChildren()) : std::vector<pid_t>();
  std::vector<Leftover> living;
  if (!others.empty()) {
    // A child that is no program may be one between its start and its entry;
    // under the exclusive hold no start is there, so what is still no
    // program now is none, and reaping it takes no program's status. Only
    // the reap and the taking of each living one's descriptor are done
    // under it: its environment is read afterwards, since a process stuck
    // in the kernel (a hung network mount) can hold that read for long.
    const std::unique_lock<std::shared_mutex> hold(programs_mutex);
    for (const pid_t child : NoPrograms(others)) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG) == 0 &&
          info.si_pid == child) {
        continue;  // it had ended, and is reaped
      }
      living.push_back(Leftover{child, UniqueFd(OpenPidFd(child))});
    }
  }
  for (Leftover& leftover : living) {
    const Marked carries = Carries(leftover.pid, marker);
    // What was read is the environment of the process taken only when
    // that process still holds the pid.
    if (carries == Marked::kNo || !StillThere(leftover)) continue;
    if (carries == Marked::kYes) marked.push_back(std::move(leftover));
    if (carries == Marked::kUnknown) ++unknown;
  }
  if (group_left) {
    const int saved = errno;
    group_left = ::kill(-group, 0) == 0;
    errno = saved;
  }
  return marked;
}

// The processes of the group `group`, from /proc: the living ones, and
// whether any has ended without being reaped yet (a zombie), by this process
// or by another.
struct GroupScan {
  std::vector<pid_t> living;
  bool zombie_of_this_process = false;
  bool zombie_of_another = false;
};
GroupScan ScanGroup(pid_t group) {
  GroupScan scan;
  const Directory proc(::opendir("/proc"));
  if (!proc) return scan;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc.get())) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string stat = ReadWhole(std::string("/proc/") + entry->d_name + "/stat");
    // The fields after the command name, which ends with the last ')'.
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    long member_group = 0;
    if (std::sscanf(stat.c_str() + end + 1, " %c %ld %ld", &state, &parent, &member_group) != 3 ||
        member_group != group) {
      continue;
    }
    if (state != 'Z') {
      scan.living.push_back(static_cast<pid_t>(std::atol(entry->d_name)));
    } else if (parent == self) {
      scan.zombie_of_this_process = true;
    } else {
      scan.zombie_of_another = true;
    }
  }
  return scan;
}

// Whether what is left of the group has all ended: zombies whose parent is
// not this process. A leftover that came back to a first process that never
// reaps (a container whose init is a test runner or the host's own
// supervisor) stays a zombie, and a member of its group, until that parent
// goes; waiting for it would cost every such close the grace period and
// more. Only a zombie seen in /proc counts: where /proc shows none of the
// group (not mounted, or another namespace's), the group is taken as living.
bool OnlyEndedLeft(pid_t group) {
  const GroupScan scan = ScanGroup(group);
  return scan.living.empty() && !scan.zombie_of_this_process && scan.zombie_of_another;
}

}  // namespace

std::string NewRunMarker() {
  return std::string(kRunMarkerName) + "=" + std::to_string(::getpid()) + "." +
         std::to_string(next_marker.fetch_add(1));
}

ProgramPids::Entry ProgramPids::Prepare() {
  std::multiset<pid_t> one;
  one.insert(0);
  return one.extract(one.begin());
}

void ProgramPids::Add(Entry entry, pid_t pid) {
  entry.value() = pid;
  const std::lock_guard<std::mutex> lock(programs_set_mutex);
  Programs().insert(std::move(entry));
}

void ProgramPids::Remove(pid_t pid) {
  // The program was reaped: no look can take it for another's any more.
  const std::lock_guard<std::mutex> lock(programs_set_mutex);
  // A pid the kernel gave again may be in twice for a moment: take one.
  const auto found = Programs().find(pid);
  if (found != Programs().end()) Programs().erase(found);
}

ProgramPids::StartHold::StartHold() { programs_mutex.lock_shared(); }
ProgramPids::StartHold::~StartHold() { programs_mutex.unlock_shared(); }

namespace {
uint32_t EndLeftovers(pid_t group, const std::string& marker, int64_t grace_nanos);
}  // namespace

uint32_t EndLeftoversOfGroup(pid_t group, const std::string& marker, int64_t grace_nanos) noexcept {
  const int saved = errno;
  try {
    const uint32_t ended = EndLeftovers(group, marker, grace_nanos);
    errno = saved;
    return ended;
  } catch (const std::bad_alloc&) {
    // Without memory to look at the host's children, the group at least,
    // waited for until it is gone. Its members that came back to the host
    // are reaped by group: no program of another run is in it.
    ::kill(-group, SIGKILL);
    const int64_t until = BootNanosNow() + kKillWaitNanos;
    while (::kill(-group, 0) == 0 && BootNanosNow() < until) {
      siginfo_t info{};
      while (::waitid(P_PGID, static_cast<id_t>(group), &info, WEXITED | WNOHANG) == 0 &&
             info.si_pid != 0) {
        info.si_pid = 0;
      }
      struct timespec step = {0, kNanosPerMilli};
      ::nanosleep(&step, nullptr);
    }
    errno = saved;
    return 0;
  }
}

namespace {

uint32_t EndLeftovers(pid_t group, const std::string& marker, int64_t grace_nanos) {
  bool group_left = true;
  int unknown = 0;
  int unknown_looks = 0;
  std::vector<Leftover> marked = LookAtLeftovers(group, marker, group_left, unknown);
  std::set<pid_t> ended;
  for (const Leftover& leftover : marked) ended.insert(leftover.pid);
  if (group_left) {
    for (const pid_t member : ScanGroup(group).living) ended.insert(member);
  }
  const int64_t kill_at = BootNanosNow() + grace_nanos;
  int64_t give_up_at = kill_at + kKillWaitNanos;
  bool killed = grace_nanos <= 0;
  bool group_terminated = false;
  std::set<pid_t> terminated;
  int64_t next_zombie_look = 0;
  while (group_left || !marked.empty() || (unknown > 0 && unknown_looks++ < kUnknownLooks)) {
    // SIGTERM goes once to each, so that a process that forks on it is not
    // asked again and again; after the grace period everything gets SIGKILL.
    if (group_left && (killed || !group_terminated)) {
      ::kill(-group, killed ? SIGKILL : SIGTERM);
      group_terminated = true;
    }
    if (killed) {
      SignalLeftovers(marked, SIGKILL, nullptr);
    } else {
      SignalLeftovers(marked, SIGTERM,
                      [&terminated](pid_t pid) { return terminated.insert(pid).second; });
    }
    const int64_t now = BootNanosNow();
    if (now >= give_up_at) break;
    if (!killed && now >= kill_at) {
      killed = true;
      give_up_at = now + kKillWaitNanos;
      continue;
    }
    struct timespec step = {0, kStepNanos};
    ::nanosleep(&step, nullptr);
    marked = LookAtLeftovers(group, marker, group_left, unknown);
    for (const Leftover& leftover : marked) ended.insert(leftover.pid);
    // kill() finds a group that holds zombies only; /proc tells them apart,
    // at a cost, so it is looked at once a while.
    if (group_left && BootNanosNow() >= next_zombie_look) {
      group_left = !OnlyEndedLeft(group);
      next_zombie_look = BootNanosNow() + kZombieLookNanos;
    }
  }
  return static_cast<uint32_t>(ended.size());
}

}  // namespace

}  // namespace zorvcore
