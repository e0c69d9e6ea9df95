// SPDX-License-Identifier: Apache-2.0
// Fixtures of the containment tests: a private cgroup subtree made and
// removed by the test, and the processes a test (a child subreaper) has below
// it, living or ended.
#ifndef ZORV_TESTS_SUPPORT_CGROUP_SANDBOX_H_
#define ZORV_TESTS_SUPPORT_CGROUP_SANDBOX_H_

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cgroup_files.h"
#include "posix_io.h"

namespace zorvtest {

using zorvcore::ReadSmallFile;

using zorvcore::CgroupMembers;
using zorvcore::OwnCgroupDirectory;

// This process's cgroup v2 path ("" for the root, and when it has none).
inline std::string OwnCgroupPath() {
  std::string path;
  zorvcore::OwnCgroupPath(path);
  return path;
}

// The cgroups below `dir`, deepest first.
inline std::vector<std::string> CgroupsBelow(const std::string& dir) {
  std::vector<std::string> found;
  for (const std::string& name : zorvcore::SubCgroups(dir)) {
    const std::string path = dir + "/" + name;
    for (const std::string& below : CgroupsBelow(path)) found.push_back(below);
    found.push_back(path);
  }
  return found;
}

// True where writing to memory.peak resets it (Linux 6.12 and later): the
// core then takes an emptied run cgroup again with the memory controller on.
inline bool MemoryPeakResets() {
  struct utsname name;
  if (::uname(&name) != 0) return false;
  unsigned major = 0, minor = 0;
  std::sscanf(name.release, "%u.%u", &major, &minor);
  return major > 6 || (major == 6 && minor >= 12);
}

// The cgroups below `dir` that hold a process.
inline std::vector<std::string> PopulatedCgroupsBelow(const std::string& dir) {
  std::vector<std::string> found;
  for (const std::string& cgroup : CgroupsBelow(dir)) {
    if (!CgroupMembers(cgroup).empty()) found.push_back(cgroup);
  }
  return found;
}

// Kills every process of `dir` and its subtree and removes it all, then
// reaps what the kill ended among this process's children (a subreaper test
// gets the orphans back), so that no zombie is left for the next case.
inline void RemoveCgroupTree(const std::string& dir) {
  constexpr int kRemoveWaitMs = 10000;
  zorvcore::RemoveCgroupTree(dir, kRemoveWaitMs);
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// A cgroup v2 directory of the test's own, below the test's cgroup, removed
// with everything in it on destruction. `reason` says why there is none.
class CgroupSandbox {
 public:
  CgroupSandbox() {
    const std::string own = OwnCgroupDirectory();
    if (own.empty()) {
      reason_ = "no cgroup v2 hierarchy is mounted";
      return;
    }
    const std::string path = own + "/zorvtest-" + std::to_string(::getpid()) + "-" +
                             std::to_string(Counter()++);
    if (::mkdir(path.c_str(), 0755) != 0) {
      reason_ = "cannot make a cgroup under " + own + ": " + std::strerror(errno);
      return;
    }
    path_ = path;
  }
  ~CgroupSandbox() {
    if (!path_.empty()) RemoveCgroupTree(path_);
  }
  CgroupSandbox(const CgroupSandbox&) = delete;
  CgroupSandbox& operator=(const CgroupSandbox&) = delete;

  bool usable() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }
  // True when the controller `name` can be enabled below the sandbox.
  bool Offers(const std::string& name) const {
    return zorvcore::HasWord(ReadSmallFile(path_ + "/cgroup.controllers"), name);
  }

 private:
  static int& Counter() {
    static int counter = 0;
    return counter;
  }
  std::string path_;
  std::string reason_;
};

// Makes this process a child subreaper, so that every orphan below it comes
// back to it; false where that is refused (qemu-user).
inline bool BecomeSubreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

// Calls `each(pid, state, parent, group)` for every process in /proc, from
// the fields of its stat file.
template <typename Each>
void ForEachProcess(Each each) {
  DIR* proc = ::opendir("/proc");
  while (const dirent* entry = proc != nullptr ? ::readdir(proc) : nullptr) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string stat = ReadSmallFile(std::string("/proc/") + entry->d_name + "/stat");
    // The fields after the command name, which ends with the last ')'.
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    long group = 0;
    if (std::sscanf(stat.c_str() + end + 1, " %c %ld %ld", &state, &parent, &group) != 3) {
      continue;
    }
    each(static_cast<pid_t>(std::atol(entry->d_name)), state, static_cast<pid_t>(parent),
         static_cast<pid_t>(group));
  }
  if (proc != nullptr) ::closedir(proc);
}

// Reaps this process's ended children (orphans that came back to it) and
// returns the living processes below it, by parent links in /proc.
inline std::vector<pid_t> LivingDescendants() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  std::map<pid_t, pid_t> parent_of;
  std::set<pid_t> living;
  ForEachProcess([&](pid_t pid, char state, pid_t parent, pid_t) {
    parent_of[pid] = parent;
    if (state != 'Z' && state != 'X') living.insert(pid);
  });
  std::vector<pid_t> below;
  const pid_t self = ::getpid();
  for (const pid_t pid : living) {
    pid_t at = pid;
    for (int depth = 0; depth < 64 && at > 1; ++depth) {
      const auto parent = parent_of.find(at);
      if (parent == parent_of.end()) break;
      at = parent->second;
      if (at == self) {
        below.push_back(pid);
        break;
      }
    }
  }
  return below;
}

// The processes of process group `group` in /proc: the living ones, and
// how many have ended and wait for their parent to reap them (zombies).
struct GroupProcesses {
  std::vector<pid_t> living;
  int zombies = 0;
};
inline GroupProcesses ProcessesOfGroup(pid_t group) {
  GroupProcesses found;
  ForEachProcess([&](pid_t pid, char state, pid_t, pid_t member_group) {
    if (member_group != group) return;
    if (state == 'Z') {
      ++found.zombies;
    } else {
      found.living.push_back(pid);
    }
  });
  return found;
}

// Kills whatever is still below this process after a failed check, so that
// one failure does not spill into the next case.
inline void KillDescendants() {
  for (int round = 0; round < 3; ++round) {
    const std::vector<pid_t> living = LivingDescendants();
    if (living.empty()) break;
    for (const pid_t pid : living) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace zorvtest

#endif  // ZORV_TESTS_SUPPORT_CGROUP_SANDBOX_H_
