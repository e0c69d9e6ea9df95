// SPDX-License-Identifier: Apache-2.0
// The configuration files' collectors, read as the loader reads them.
#include "config/configuration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "zorvcore/zorvcore.h"

namespace zorvcache {

// Reads the collectors a file declares and, separately, tests whether a program can be started.
// ConfiguredCollectors looks up every key before ForEachPathListEntry splits the path list, and
// all resulting collectors share the file's one group. Failures come back as values: an empty list
// or a phrase.
std::vector<ConfiguredCollector> ConfiguredCollectors(const std::string& file) {
  std::vector<ConfiguredCollector> collectors;
  // All three keys must be readable for the loader to take the file.
  std::map<std::string, std::string> values;
  char value[kValueBufferSize];
  for (const char* key : kConfigKeys) {
    if (TOLRAFileGetKeyValue(file.c_str(), key, value, sizeof value, 0) < 0) return collectors;
    values[key] = value;
  }
  const std::string& group = values["name"];
  const std::string& list = values["path"];
  // With the list "a:/bin/x, /bin/y" this adds module a with program /bin/x, then /bin/y as both
  // module and program.
  ForEachPathListEntry(
      list, [&](const std::string&, const std::string& module, const std::string& program) {
        collectors.push_back({group, module, program});
      });
  return collectors;
}

std::string ProgramProblem(const std::string& program) {
  if (program.empty() || program[0] != '/') return "is not an absolute path";
  struct stat status;
  if (::stat(program.c_str(), &status) != 0) {
    return errno == ENOENT || errno == ENOTDIR
               ? std::string("does not exist")
               : std::string("cannot be examined: ") + std::strerror(errno);
  }
  if (!S_ISREG(status.st_mode)) return "is not a regular file";
  // The execute bit of a directory means search permission, so this test relies on the regular
  // file check before it.
  if (::faccessat(AT_FDCWD, program.c_str(), X_OK, AT_EACCESS) != 0) return "is not executable";
  return std::string();
}

}  // namespace zorvcache
