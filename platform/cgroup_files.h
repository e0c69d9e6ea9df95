// SPDX-License-Identifier: Apache-2.0
// The files of a cgroup v2 directory, by path: finding this process's own
// cgroup, reading and writing its interface files, listing its child cgroups
// and their processes, enabling controllers for them and removing a tree.
// Beside cgroup.cc, which works on a run's cgroup through the descriptors it
// keeps open; header-only, like posix_io.h, so that the agent's containment
// set-up and the tests use the same code without the core exporting it.
// Every function is thread-safe; none logs.
#ifndef ZORVCORE_CGROUP_FILES_H_
#define ZORVCORE_CGROUP_FILES_H_

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "posix_io.h"

namespace zorvcore {

// The mount point of the cgroup v2 hierarchy's root, from
// /proc/self/mountinfo; empty when none is mounted.
inline std::string Cgroup2Mount() {
  std::istringstream mounts(ReadSmallFile("/proc/self/mountinfo"));
  std::string line;
  while (std::getline(mounts, line)) {
    const std::size_t separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    std::istringstream after(line.substr(separator + 3));
    std::string type;
    after >> type;
    if (type != "cgroup2") continue;
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point;
    fields >> id >> parent >> device >> root >> mount_point;
    if (root == "/") return mount_point;
  }
  return std::string();
}

// This process's cgroup v2 path below the hierarchy's root, from
// /proc/self/cgroup ("" for the root itself); false when it has none.
inline bool OwnCgroupPath(std::string& path) {
  std::istringstream groups(ReadSmallFile("/proc/self/cgroup"));
  std::string line;
  while (std::getline(groups, line)) {
    if (line.compare(0, 3, "0::") != 0) continue;
    path = line.substr(3);
    if (path == "/") path.clear();
    return true;
  }
  return false;
}

// This process's cgroup v2 directory (Cgroup2Mount and OwnCgroupPath);
// empty when there is none.
inline std::string OwnCgroupDirectory() {
  const std::string mount = Cgroup2Mount();
  std::string own;
  if (mount.empty() || !OwnCgroupPath(own)) return std::string();
  return mount + own;
}

// Writes `text` to the interface file `path` in one write, retried while a
// signal interrupts it; false with errno set.
inline bool WriteCgroupFile(const std::string& path, const std::string& text) {
  const UniqueFd fd(RetryOnEintr([&] { return ::open(path.c_str(), O_WRONLY | O_CLOEXEC); }));
  if (!fd.valid()) return false;
  return WriteAll(fd.get(), text.data(), text.size());
}

// Whether the blank-separated list `text` (cgroup.controllers,
// cgroup.subtree_control) holds `word`.
inline bool HasWord(const std::string& text, const std::string& word) {
  std::istringstream words(text);
  std::string each;
  while (words >> each) {
    if (each == word) return true;
  }
  return false;
}

// Enables in `dir` each of the controllers `names` that it offers; what
// cannot be enabled is left as it is.
inline void EnableControllers(const std::string& dir, const std::vector<std::string>& names) {
  const std::string offered = ReadSmallFile(dir + "/cgroup.controllers");
  for (const std::string& name : names) {
    if (HasWord(offered, name)) WriteCgroupFile(dir + "/cgroup.subtree_control", "+" + name);
  }
}

// Adds the pids listed in the cgroup.procs text `text` to `members`.
inline void AddPids(const std::string& text, std::vector<pid_t>& members) {
  const char* at = text.c_str();
  while (*at != '\0') {
    char* end = nullptr;
    const long pid = std::strtol(at, &end, 10);
    if (end == at) break;
    if (pid > 0) members.push_back(static_cast<pid_t>(pid));
    at = end;
    while (*at == '\n') ++at;
  }
}

// The processes listed in `dir`/cgroup.procs; none when it cannot be read.
inline std::vector<pid_t> CgroupMembers(const std::string& dir) {
  std::vector<pid_t> members;
  AddPids(ReadSmallFile(dir + "/cgroup.procs"), members);
  return members;
}

// The names of the child cgroups of `dir`; none when it cannot be listed.
inline std::vector<std::string> SubCgroups(const std::string& dir) {
  struct CloseDirectory {
    void operator()(DIR* listing) const { ::closedir(listing); }
  };
  std::vector<std::string> found;
  const std::unique_ptr<DIR, CloseDirectory> listing(::opendir(dir.c_str()));
  if (!listing) return found;
  while (const dirent* entry = ::readdir(listing.get())) {
    if (entry->d_name[0] == '.') continue;
    struct stat info;
    const std::string path = dir + "/" + entry->d_name;
    if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) found.push_back(entry->d_name);
  }
  return found;
}

// Kills everything in the cgroup tree `dir` (through cgroup.kill, or by pid
// where the kernel has none) and removes it, waiting up to `wait_ms` for
// each cgroup to empty; false when some of it could not be removed.
inline bool RemoveCgroupTree(const std::string& dir, int wait_ms) {
  constexpr int kStepMs = 10;
  for (const std::string& below : SubCgroups(dir)) RemoveCgroupTree(dir + "/" + below, wait_ms);
  if (!WriteCgroupFile(dir + "/cgroup.kill", "1")) {
    for (const pid_t pid : CgroupMembers(dir)) ::kill(pid, SIGKILL);
  }
  for (int waited = 0; waited < wait_ms; waited += kStepMs) {
    if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) return true;
    if (errno != EBUSY) return false;
    struct timespec step = {0, kStepMs * 1000000L};
    ::nanosleep(&step, nullptr);
  }
  return false;
}

}  // namespace zorvcore

#endif  // ZORVCORE_CGROUP_FILES_H_
