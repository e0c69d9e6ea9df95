// SPDX-License-Identifier: Apache-2.0
// Fixtures of the containment tests: a private cgroup subtree made and
// removed by the test, and the processes a test (a child subreaper) has below
// it, living or ended.
#ifndef ZORV_TESTS_SUPPORT_CONTAINMENT_H_
#define ZORV_TESTS_SUPPORT_CONTAINMENT_H_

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
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "posix_io.h"

namespace zorvtest {

using zorvcore::ReadSmallFile;

// Where this process's cgroup v2 directory is, from /proc/self/mountinfo and
// /proc/self/cgroup; empty when there is none.
inline std::string OwnCgroupDirectory() {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  std::string mount_point;
  while (std::getline(mounts, line)) {
    const std::size_t separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    std::istringstream after(line.substr(separator + 3));
    std::string type;
    after >> type;
    if (type != "cgroup2") continue;
    std::istringstream fields(line);
    std::string id, parent, device, root;
    fields >> id >> parent >> device >> root >> mount_point;
    if (root == "/") break;
    mount_point.clear();
  }
  if (mount_point.empty()) return std::string();
  std::ifstream groups("/proc/self/cgroup");
  while (std::getline(groups, line)) {
    if (line.compare(0, 3, "0::") != 0) continue;
    std::string path = line.substr(3);
    if (path == "/") path.clear();
    return mount_point + path;
  }
  return std::string();
}

// This process's cgroup v2 path ("" for the root), from /proc/self/cgroup.
inline std::string OwnCgroupPath() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  while (std::getline(groups, line)) {
    if (line.compare(0, 3, "0::") == 0) return line.substr(3) == "/" ? "" : line.substr(3);
  }
  return std::string();
}

// Processes listed in `dir`/cgroup.procs.
inline std::vector<pid_t> CgroupMembers(const std::string& dir) {
  std::vector<pid_t> members;
  std::istringstream text(ReadSmallFile(dir + "/cgroup.procs"));
  long pid = 0;
  while (text >> pid) members.push_back(static_cast<pid_t>(pid));
  return members;
}

// The cgroups below `dir`, deepest first.
inline std::vector<std::string> CgroupsBelow(const std::string& dir) {
  std::vector<std::string> found;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return found;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    const std::string path = dir + "/" + entry->d_name;
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    for (const std::string& below : CgroupsBelow(path)) found.push_back(below);
    found.push_back(path);
  }
  ::closedir(listing);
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

// Kills every process of `dir` and its subtree and removes it all.
inline void RemoveCgroupTree(const std::string& dir) {
  std::vector<std::string> all = CgroupsBelow(dir);
  all.push_back(dir);
  for (const std::string& cgroup : all) {
    std::ofstream(cgroup + "/cgroup.kill") << "1";
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (const std::string& cgroup : all) {
    while (::rmdir(cgroup.c_str()) != 0 && errno == EBUSY &&
           std::chrono::steady_clock::now() < until) {
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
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
    std::istringstream controllers(ReadSmallFile(path_ + "/cgroup.controllers"));
    std::string word;
    while (controllers >> word) {
      if (word == name) return true;
    }
    return false;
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

#endif  // ZORV_TESTS_SUPPORT_CONTAINMENT_H_
