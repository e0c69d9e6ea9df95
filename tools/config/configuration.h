// SPDX-License-Identifier: Apache-2.0
// What a configuration file declares, read as the library's loader reads it:
// the keys it looks up, the size of a value, how its path list is split into
// collectors, and whether the program of a collector can be started.
//
// collect and run load their collectors with these, the run of a collector
// checks its program with ProgramProblem, and `zorvcache check` (check.h)
// judges files against them.
#ifndef ZORVCACHE_TOOLS_CONFIG_CONFIGURATION_H_
#define ZORVCACHE_TOOLS_CONFIG_CONFIGURATION_H_

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace zorvcache {

// The keys the loader looks up in every file; a file loads only when each
// can be read.
constexpr const char* kConfigKeys[] = {"interval", "name", "path"};
// The loader reads every value into a buffer of this size, its terminating
// NUL included.
constexpr std::uint32_t kValueBufferSize = 1024;
// The loader splits the path list at runs of these.
constexpr char kEntryDelimiters[] = ", ";

// Calls `visit(entry, module, program)` with each entry of a path list, split
// as the loader splits it: at runs of kEntryDelimiters, the module before the
// first colon and the program after it (an entry without a colon is both).
template <typename Visit>
void ForEachPathListEntry(const std::string& list, Visit visit) {
  for (std::size_t begin = list.find_first_not_of(kEntryDelimiters); begin != std::string::npos;
       begin = list.find_first_not_of(kEntryDelimiters, begin)) {
    const std::size_t end = std::min(list.find_first_of(kEntryDelimiters, begin), list.size());
    const std::string entry = list.substr(begin, end - begin);
    const std::size_t colon = entry.find(':');
    visit(entry, colon == std::string::npos ? entry : entry.substr(0, colon),
          colon == std::string::npos ? entry : entry.substr(colon + 1));
    begin = end;
  }
}

// A collector as a configuration file declares it.
struct ConfiguredCollector {
  std::string group;
  std::string module;
  std::string program;
};

// The collectors `file` declares, as the library's loader makes them: one per
// entry of its path list, in order; none when one of its keys cannot be read.
std::vector<ConfiguredCollector> ConfiguredCollectors(const std::string& file);

// Why `program` cannot be started by this process, as a phrase that follows
// its name ("is not an absolute path", "does not exist", "is not a regular
// file", "is not executable", "cannot be examined: ..."), or an empty string
// when it can. "Executable" is judged for the effective user.
std::string ProgramProblem(const std::string& program);

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_CONFIG_CONFIGURATION_H_
