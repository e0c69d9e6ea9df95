// SPDX-License-Identifier: Apache-2.0
// Checking configuration files without running anything: `zorvcache check`,
// and the same checks collect and run make at start.
//
// The values are read with the core library's key lookup, as the loader reads
// them; the file itself is read only for line numbers and for what the lookup
// passes over silently (a NUL byte, a tab in the path list, " #" in a value).
// Every file is checked whole; a problem never stops the checks of the rest.
#ifndef ZORVCACHE_TOOLS_COMMANDS_CHECK_H_
#define ZORVCACHE_TOOLS_COMMANDS_CHECK_H_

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

// `zorvcache check`: prints each problem of `paths` (the defaults directory
// when empty) on standard output. Returns kExitOk when there is none,
// kExitConfig otherwise.
int Check(const std::vector<std::string>& paths);

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_COMMANDS_CHECK_H_
