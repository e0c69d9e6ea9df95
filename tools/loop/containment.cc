// SPDX-License-Identifier: Apache-2.0
// Finding the agent's cgroup v2 place and setting up the core's containment.
#include "loop/containment.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cgroup_files.h"
#include "common/exit_status.h"
#include "output/report_line.h"
#include "zorvcore/zorvcore.h"

namespace zorvcache {

using zorvcore::Cgroup2Mount;
using zorvcore::HasWord;
using zorvcore::OwnCgroupPath;
using zorvcore::ReadSmallFile;
using zorvcore::RetryOnEintr;
using zorvcore::SubCgroups;
using zorvcore::UniqueFd;
using zorvcore::WriteCgroupFile;

namespace {

// What the start-up trial runs: a program every Debian system has.
constexpr char kTrialProgram[] = "/bin/true";

// The live instance, which a run whose program could not be placed in its
// cgroup reports to (NoteUncontainedStart).
std::mutex live_mutex;
RunContainment* live = nullptr;

// How long a previous instance's cgroups may take to empty once killed.
constexpr int kStaleKillWaitMs = 5000;

// The controllers the limits need, enabled where a cgroup offers them.
const std::vector<std::string> kLimitControllers = {"memory", "pids"};

void EnableControllers(const std::string& dir) {
  zorvcore::EnableControllers(dir, kLimitControllers);
}

bool RemoveTree(const std::string& dir) {
  return zorvcore::RemoveCgroupTree(dir, kStaleKillWaitMs);
}

// The start time of `pid` (field 22 of its stat), "" when it is gone.
std::string StartTime(pid_t pid) {
  const std::string stat = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t end = stat.rfind(')');
  if (end == std::string::npos) return std::string();
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  for (int number = 3; number <= 22 && fields >> field; ++number) {
    if (number == 22) return field;
  }
  return std::string();
}

// True for a name of the instance form "<pid>-<start time>", both decimal.
bool IsInstanceName(const std::string& name) {
  const std::size_t dash = name.find('-');
  const auto digits = [&](std::size_t from, std::size_t to) {
    return from < to && name.find_first_not_of("0123456789", from) >= to;
  };
  return dash != std::string::npos && digits(0, dash) && digits(dash + 1, name.size());
}

// Empty when `dir` is a directory of a cgroup v2 hierarchy; else why not.
std::string NotCgroup2(const std::string& dir) {
  struct statfs info;
  if (::statfs(dir.c_str(), &info) != 0) return std::strerror(errno);
  return info.f_type == CGROUP2_SUPER_MAGIC ? std::string() : "not a cgroup v2 directory";
}

// Takes the lock a live instance holds on its directory for its whole life;
// false with errno set (EWOULDBLOCK while another holds it).
bool LockInstance(const std::string& dir, UniqueFd& lock) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return false;
  if (RetryOnEintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) return false;
  lock = std::move(fd);
  return true;
}

// Whether the cgroup tree `dir` holds a process.
bool Populated(const std::string& dir) {
  return ReadSmallFile(dir + "/cgroup.events").find("populated 1") != std::string::npos;
}

// Removes the instance directories under `base` whose agent is gone; nothing
// else there is this agent's to end. A live agent holds the lock on its
// directory, which answers the same in every pid namespace (a pid and its
// start time do not: another namespace's agent would be taken for gone).
// Where the lock cannot be taken at all, only an empty tree is removed.
void RemoveStale(const std::string& base) {
  for (const std::string& name : SubCgroups(base)) {
    if (!IsInstanceName(name)) continue;
    const std::string dir = base + "/" + name;
    UniqueFd lock;
    if (!LockInstance(dir, lock)) {
      if (errno == EWOULDBLOCK || errno == ENOENT || Populated(dir)) continue;
    }
    if (!RemoveTree(dir)) {
      ReportLine("cannot remove the cgroup " + dir + " a previous run left: " +
                 std::strerror(errno));
    }
  }
}

// Starts a program that does nothing in a cgroup under the core's directory,
// as every run will be; the errno with which it could not be placed there,
// or 0.
int TrialStartError() {
  FILE* stream = TOLRAPopen(kTrialProgram, "r", static_cast<char*>(nullptr));
  const int error = TOLRAPopenLastContainmentError();
  if (stream != nullptr) {
    char buffer[64];
    while (std::fread(buffer, 1, sizeof buffer, stream) > 0) {
    }
    TOLRAPclose(stream);
  }
  return error;
}

// "refused_CALL" once the core was refused a call a start into a cgroup
// needs; empty while none was.
std::string RefusedReason() {
  const char* call = nullptr;
  if (TOLRAPopenCgroupsRefused(&call) == 0) return std::string();
  return std::string("refused_") + (call != nullptr ? call : "call");
}

bool MakeDirectory(const std::string& path) {
  return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

// The directory instances go under, "" (with `why`) when there is none.
// `made_base` tells whether this call made the directory it returns, and
// `shared_base` whether it is the agent's own below its cgroup (removed by
// the last instance that stops).
std::string FindBase(const std::string& choice, std::string& why, bool& made_base,
                     bool& shared_base) {
  if (choice != "auto") return choice;
  const std::string mount = Cgroup2Mount();
  std::string own;
  if (mount.empty() || !OwnCgroupPath(own)) {
    why = "no cgroup v2 hierarchy";
    return std::string();
  }
  const std::string own_dir = mount + own;
  const char* invocation = std::getenv("INVOCATION_ID");
  const bool service = invocation != nullptr && invocation[0] != '\0' && own.size() > 8 &&
                       own.compare(own.size() - 8, 8, ".service") == 0;
  if (service && ::access((own_dir + "/cgroup.procs").c_str(), W_OK) == 0) {
    // Delegated: processes only in leaves once controllers are enabled.
    const std::string leaf = own_dir + "/agent";
    if (!MakeDirectory(leaf) ||
        !WriteCgroupFile(leaf + "/cgroup.procs", std::to_string(::getpid()))) {
      why = "cannot move into " + leaf + ": " + std::strerror(errno);
      return std::string();
    }
    EnableControllers(own_dir);
    const std::string runs = own_dir + "/runs";
    if (!MakeDirectory(runs)) {
      why = "cannot make " + runs + ": " + std::strerror(errno);
      return std::string();
    }
    EnableControllers(runs);
    return runs;
  }
  if (::geteuid() != 0) {
    why = "not root and not a delegated service";
    return std::string();
  }
  const std::string base = own_dir + "/zorvcache";
  made_base = ::mkdir(base.c_str(), 0755) == 0;
  if (!made_base && errno != EEXIST) {
    why = "cannot make " + base + ": " + std::strerror(errno);
    return std::string();
  }
  shared_base = true;
  return base;
}

}  // namespace

RunContainment::RunContainment(const RunLimits& limits)
    : needs_cgroups_(limits.memory_max_bytes != 0 || limits.pids_max != 0) {
  const bool explicit_place = limits.cgroup != "auto" && limits.cgroup != "none";
  std::string why = "--cgroup none";
  bool made_base = false;
  bool shared_base = false;
  const std::string base = limits.cgroup == "none"
                               ? std::string()
                               : FindBase(limits.cgroup, why, made_base, shared_base);
  const std::string not_cgroup2 = base.empty() ? std::string() : NotCgroup2(base);
  if (!not_cgroup2.empty()) {
    why = not_cgroup2;
  } else if (!base.empty()) {
    RemoveStale(base);
    EnableControllers(base);
    base_ = base;
    if (shared_base) shared_base_ = base;
    instance_ = base + "/" + std::to_string(::getpid()) + "-" + StartTime(::getpid());
    why = MakeInstance();
    if (why.empty()) {
      // A place that takes the instance may still refuse its runs (a
      // directory the agent may not move processes into, a threaded
      // cgroup): one start tells, before any collector's.
      const int error = TrialStartError();
      if (error != 0) {
        const char* call = nullptr;
        why = "a trial start in " + instance_ + " failed: " + std::strerror(error);
        if (TOLRAPopenCgroupsRefused(&call) != 0 && call != nullptr) {
          why += " (the kernel or a seccomp filter refuses " + std::string(call) + ")";
        }
        TOLRAPopenSetCgroupRoot(nullptr);
        RemoveTree(instance_);
      }
    }
    if (!why.empty()) {
      instance_.clear();
      lock_.reset();
      shared_base_.clear();
    }
  }
  // A directory made only for this instance goes again when it is not used.
  if (instance_.empty() && made_base) ::rmdir(base.c_str());
  if (instance_.empty() && explicit_place) {
    throw ToolError(kExitUsage, "--cgroup " + limits.cgroup + ": " + why);
  }
  const std::string subtree =
      instance_.empty() ? std::string() : ReadSmallFile(instance_ + "/cgroup.subtree_control");
  const struct {
    unsigned long long value;
    const char* option;
    const char* controller;
  } wanted[] = {{limits.memory_max_bytes, "--memory-max", "memory"},
                {limits.pids_max, "--pids-max", "pids"}};
  for (const auto& limit : wanted) {
    if (limit.value == 0 || HasWord(subtree, limit.controller)) continue;
    const std::string reason =
        instance_.empty() ? "runs are not in cgroups (" + why + ")"
                          : "the " + std::string(limit.controller) + " controller is not offered in " + instance_;
    TOLRAPopenSetCgroupRoot(nullptr);
    if (!instance_.empty()) ::rmdir(instance_.c_str());
    throw ToolError(kExitUsage, std::string(limit.option) + " needs runs in cgroups: " + reason);
  }
  if (instance_.empty()) {
    const std::string refused = RefusedReason();
    state_ = {"fallback", limits.cgroup == "none" ? "cgroup_none"
                          : !refused.empty()      ? refused
                                                  : "no_cgroup_place"};
    if (limits.cgroup == "auto") {
      ReportLine("runs are not in cgroups (" + why +
                 "): what a finished program leaves is ended through its process group and the "
                 "subreaper");
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    TOLRAPopenSetEndLeftovers(1);
    return;
  }
  TOLRAPopenSetCgroupLimits(limits.memory_max_bytes, limits.pids_max);
  std::lock_guard<std::mutex> lock(live_mutex);
  state_ = {"cgroup", ""};
  live = this;
  SetUncontainedStartHandler(NoteUncontainedStart);
}

std::string RunContainment::MakeInstance() {
  // Another instance that stopped may have removed the shared directory in
  // between, or someone removed this agent's tree: its place is made again
  // once.
  bool made = ::mkdir(instance_.c_str(), 0755) == 0;
  if (!made && errno == ENOENT && MakeDirectory(base_)) {
    EnableControllers(base_);
    made = ::mkdir(instance_.c_str(), 0755) == 0;
  }
  if (!made) return "cannot make " + instance_ + ": " + std::strerror(errno);
  if (!LockInstance(instance_, lock_)) {
    const std::string why = "cannot lock " + instance_ + ": " + std::strerror(errno);
    ::rmdir(instance_.c_str());
    return why;
  }
  if (TOLRAPopenSetCgroupRoot(instance_.c_str()) != 0) {
    const std::string why = "cannot place runs in " + instance_ + ": " + std::strerror(errno);
    lock_.reset();
    ::rmdir(instance_.c_str());
    return why;
  }
  return std::string();
}

bool RunContainment::TreeIsThere() const {
  struct stat now;
  struct stat locked;
  return ::stat(instance_.c_str(), &now) == 0 && ::fstat(lock_.get(), &locked) == 0 &&
         now.st_dev == locked.st_dev && now.st_ino == locked.st_ino;
}

void RunContainment::Repair(int error) {
  if (instance_.empty() || off_) return;
  const std::string cause = "runs cannot be placed in cgroups under " + instance_ + " (" +
                            std::strerror(error) + ")";
  std::string why;
  const char* call = nullptr;
  const int refused = TOLRAPopenCgroupsRefused(&call);
  if (refused != 0) {
    why = std::string("the kernel or a seccomp filter refuses ") +
          (call != nullptr ? call : "a call") + " (" + std::strerror(refused) + "), for good";
  } else if (TreeIsThere()) {
    // A start that failed before another thread made the tree again finds
    // it back: nothing more to do.
    if (error == ENOENT) return;
    why = "the directory is there";
  } else {
    lock_.reset();
    why = MakeInstance();
    if (why.empty()) {
      ReportLine(cause + ": the directory was gone and is made again");
      return;
    }
  }
  if (needs_cgroups_ && refused != 0) {
    off_ = true;  // said once: it never works again
    state_ = {"failing", RefusedReason()};
    ReportLine(cause + ": " + why + "; runs with --memory-max or --pids-max fail from now on");
    return;
  }
  if (needs_cgroups_) {
    ReportLine(cause + ": " + why + "; runs with --memory-max or --pids-max fail until it works");
    return;
  }
  off_ = true;
  state_ = {"fallback", refused != 0 ? RefusedReason() : "place_lost"};
  TOLRAPopenSetCgroupRoot(nullptr);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  TOLRAPopenSetEndLeftovers(1);
  ReportLine(cause + ": " + why +
             "; from now on what a finished program leaves is ended through its process group "
             "and the subreaper");
}

ContainmentState RunContainment::State() const {
  std::lock_guard<std::mutex> lock(live_mutex);
  return state_;
}

void NoteUncontainedStart(int error) {
  std::lock_guard<std::mutex> lock(live_mutex);
  if (live != nullptr) live->Repair(error);
}

RunContainment::~RunContainment() {
  {
    std::lock_guard<std::mutex> lock(live_mutex);
    if (live == this) {
      live = nullptr;
      SetUncontainedStartHandler(nullptr);
    }
  }
  TOLRAPopenSetEndLeftovers(0);
  if (instance_.empty()) return;
  // Removes the idle run cgroups the core kept, then the instance.
  TOLRAPopenSetCgroupRoot(nullptr);
  RemoveTree(instance_);
  // The last instance to stop removes the agents' directory; while another
  // runs it is busy and stays.
  if (!shared_base_.empty()) ::rmdir(shared_base_.c_str());
}

}  // namespace zorvcache
