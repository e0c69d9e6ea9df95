// SPDX-License-Identifier: Apache-2.0
// Checking configuration files without running anything: `zorvcache check`,
// and the same checks collect and run make at start.
//
// The values are read with the core library's key lookup, as the loader reads
// them; the file itself is read only for line numbers and for what the lookup
// passes over silently (a NUL byte, a tab in the path list, " #" in a value).
// Every file is checked whole; a problem never stops the checks of the rest.
#ifndef ZORVCACHE_TOOLS_CHECK_H_
#define ZORVCACHE_TOOLS_CHECK_H_

#include <string>
#include <vector>

namespace zorvcache {

struct ConfigProblem {
  std::string file;
  unsigned line = 0;  // 0: the file as a whole
  std::string message;

  // "FILE:LINE: message", or "FILE: message" for the file as a whole.
  std::string ToString() const;
};

// Checks the files and directories `paths` (a directory stands for its
// entries, as ExpandConfigPath() takes them) as one configuration: a collector
// configured in two files is a problem. Problems come file by file in the
// order of `paths`, each file's by line.
std::vector<ConfigProblem> CheckConfiguration(const std::vector<std::string>& paths);

// Why `program` cannot be started by this process, as a phrase that follows
// its name ("is not an absolute path", "does not exist", "is not a regular
// file", "is not executable", "cannot be examined: ..."), or an empty string
// when it can. "Executable" is judged for the effective user.
std::string ProgramProblem(const std::string& program);

// A collector as a configuration file declares it.
struct ConfiguredCollector {
  std::string group;
  std::string module;
  std::string program;
};

// The collectors `file` declares, as the library's loader makes them: one per
// entry of its path list, in order; none when one of its keys cannot be read.
std::vector<ConfiguredCollector> ConfiguredCollectors(const std::string& file);

// `zorvcache check`: prints each problem of `paths` (the defaults directory
// when empty) on standard output. Returns kExitOk when there is none,
// kExitConfig otherwise.
int Check(const std::vector<std::string>& paths);

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_CHECK_H_
