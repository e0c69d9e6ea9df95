// SPDX-License-Identifier: Apache-2.0
// Which files a --config argument names.
//
// A --config argument is a file or a directory. A directory stands for every
// entry whose name does not start with a dot, in byte order of the names, as
// the library's loader takes its defaults directory.
#ifndef ZORVCACHE_TOOLS_CONFIG_CONFIG_FILES_H_
#define ZORVCACHE_TOOLS_CONFIG_CONFIG_FILES_H_

#include <string>
#include <vector>

namespace zorvcache {

// The directory the library loads when no --config is given.
constexpr char kDefaultConfigDir[] = "/usr/zorv/etc.defaults/cache.client/";

// Appends the files `path` stands for to `files`: `path` itself unless it is a
// directory. Returns false, with the cause in `error` and `files` as it was,
// when the directory cannot be read.
bool ExpandConfigPath(const std::string& path, std::vector<std::string>& files, std::string& error);

// The files `paths` stand for, in order. Throws ToolError(kExitConfig) naming a
// directory that cannot be read.
std::vector<std::string> ExpandConfigPaths(const std::vector<std::string>& paths);

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_CONFIG_CONFIG_FILES_H_
