// SPDX-License-Identifier: Apache-2.0
// The configuration model: each configuration file read once, through one
// descriptor, into the collectors it declares and the problems `zorvcache
// check` finds in it, both from the same bytes.
//
// A file is read as the library's loader reads it through the core's key
// lookup: lines split at '\n', a byte-order mark before the first, blanks
// trimmed, '#' lines skipped, the last line that sets a key winning, one pair
// of quotes around a whole value taken off, a value and its NUL fitting in
// kValueBufferSize, and the value taken as a C string. collect and run make
// their DataCollectors from the model (collectors.h), `check` prints its
// problems (commands/check.h) and a collector's run checks its program with
// ProgramProblem. The library's CollectorQueue::readConfig keeps reading
// files for the hosts that call it; a test holds the two to the same result.
//
// Not thread-safe; every function reads the files it is given when called.
#ifndef ZORVCACHE_TOOLS_CONFIG_CONFIGURATION_H_
#define ZORVCACHE_TOOLS_CONFIG_CONFIGURATION_H_

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zorvcache {

// The keys the loader looks up in every file; a file loads only when each
// can be read.
constexpr const char* kConfigKeys[] = {"interval", "name", "path"};
// The loader reads every value into a buffer of this size, its terminating
// NUL included.
constexpr std::uint32_t kValueBufferSize = 1024;
// The longest interval the command accepts (in a file, with --interval): ten
// years, so that the storage group's doubled interval and every due time stay
// far from wrapping.
constexpr std::uint64_t kMaxIntervalSeconds = 10ULL * 36525 * 24 * 3600 / 100;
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

// Something in the configuration the loader would refuse or take otherwise
// than meant.
struct ConfigProblem {
  std::string file;
  unsigned line = 0;  // 0: the file as a whole
  std::string message;

  // "FILE:LINE: message", or "FILE: message" for the file as a whole.
  std::string ToString() const;
};

// A key's winning setting in a file: its value as the core's lookup returns
// it (trimmed, quotes taken off, every byte up to the end of the line, NUL
// bytes included) and the line that sets it.
struct Setting {
  std::string value;
  unsigned line = 0;
};

// One configuration file as read: its path and every key it sets, the
// loader's three and any other (a setting a file gives all its collectors,
// such as the user to run them as, is found here).
struct ConfigFile {
  std::string path;
  std::map<std::string, Setting> settings;
};

// A collector as a configuration file declares it and the loader makes it.
struct ConfiguredCollector {
  std::string group;
  std::string module;
  std::string program;
  unsigned long interval = 0;              // as the loader reads it: strtoull of the value
  std::shared_ptr<const ConfigFile> file;  // its file, with the file's settings
  unsigned line = 0;                       // of its file's path list
};

// What one reading of a set of files yields.
struct Configuration {
  // The collectors of the files that load, in order: one per entry of each
  // path list.
  std::vector<ConfiguredCollector> collectors;
  // Problems file by file in the order read, each file's by line; a collector
  // configured in two files is one.
  std::vector<ConfigProblem> problems;
  // For each file the loader refuses, in order: the file and the first
  // reason, as one sentence ("configuration FILE has no \"name\" setting").
  std::vector<std::pair<std::string, std::string>> refused;
};

// Reads the files `files` (not expanded: a directory among them is a file
// that does not load) once each, in order, as one configuration.
Configuration ReadConfigFiles(const std::vector<std::string>& files);

// Reads the files and directories `paths` (a directory stands for its entries,
// as ExpandConfigPath() takes them) as one configuration; a directory that
// cannot be read or holds no file is a problem.
Configuration ReadConfigPaths(const std::vector<std::string>& paths);

// The problems of the files and directories `paths`, as ReadConfigPaths
// finds them.
std::vector<ConfigProblem> CheckConfiguration(const std::vector<std::string>& paths);

// Why `program` cannot be started by this process, as a phrase that follows
// its name ("is not an absolute path", "does not exist", "is not a regular
// file", "is not executable", "cannot be examined: ..."), or an empty string
// when it can. "Executable" is judged for the effective user.
std::string ProgramProblem(const std::string& program);

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_CONFIG_CONFIGURATION_H_
