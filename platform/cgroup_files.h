// SPDX-License-Identifier: Apache-2.0
// The files of a cgroup v2 directory, by path: reading and writing its
// interface files, listing its child cgroups, enabling controllers for them
// and removing a tree. Beside cgroup.cc, which works on a run's cgroup
// through the descriptors it keeps open; header-only, like posix_io.h, so
// that the agent's containment set-up and the tests use the same code without
// the core exporting it. Every function is thread-safe; none logs.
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
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "posix_io.h"

namespace zorvcore {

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
    std::istringstream members(ReadSmallFile(dir + "/cgroup.procs"));
    long pid = 0;
    while (members >> pid) ::kill(static_cast<pid_t>(pid), SIGKILL);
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
