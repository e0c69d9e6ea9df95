// SPDX-License-Identifier: Apache-2.0
// Expanding --config directories into their files.
#include "config/config_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/exit_status.h"

namespace zorvcache {

namespace {

// Turns configuration paths into a flat list of files: a path that is not a directory passes
// through, while a directory's names are collected, sorted and then appended. ExpandConfigPaths
// hands one list to ExpandConfigPath for each argument, so argument order is kept and a file named
// twice appears twice. The first directory that fails ends the expansion with a ToolError.
struct DirClose {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

bool IsDirectory(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

bool ExpandConfigPath(const std::string& path, std::vector<std::string>& files,
                      std::string& error) {
  if (!IsDirectory(path)) {
    files.push_back(path);
    return true;
  }
  const std::unique_ptr<DIR, DirClose> dir(::opendir(path.c_str()));
  if (!dir) {
    error = std::strerror(errno);
    return false;
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only an error sets errno, so it is
  // cleared first.
  errno = 0;
  while (const struct dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  if (errno != 0) {
    error = std::strerror(errno);
    return false;
  }
  // std::string compares its characters as unsigned bytes.
  std::sort(names.begin(), names.end());
  // The path is not empty here, since stat fails on an empty one, so back() is valid.
  const std::string prefix = path.back() == '/' ? path : path + "/";
  for (const std::string& name : names) files.push_back(prefix + name);
  return true;
}

std::vector<std::string> ExpandConfigPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> files;
  for (const std::string& path : paths) {
    std::string error;
    if (!ExpandConfigPath(path, files, error)) {
      throw ToolError(kExitConfig, "cannot read configuration directory " + path + ": " + error);
    }
  }
  return files;
}

}  // namespace zorvcache
