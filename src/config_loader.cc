// SPDX-License-Identifier: Apache-2.0
// Loading collectors from configuration files: initialize() over the defaults
// directory and readConfig() for one file, with the splitting of a path list
// into "module:program" entries.
#include <glob.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <string>
#include <utility>

#include "log.h"
#include "zorvcacheclient/collector_queue.h"
#include "zorvcore/zorvcore.h"

namespace {

// The loader's lines belong to the queue.
constexpr char kLogSource[] = "collector_queue";
constexpr char kConfigPattern[] = "/usr/zorv/etc.defaults/cache.client/*";
constexpr std::size_t kValueSize = 1024;
constexpr char kEntryDelimiters[] = ", ";

// Owns a glob result.
struct GlobResult {
  glob_t matches{};
  GlobResult() = default;
  GlobResult(const GlobResult&) = delete;
  GlobResult& operator=(const GlobResult&) = delete;
  ~GlobResult() { ::globfree(&matches); }
};

// Splits an entry "module:program" at its first colon; an entry without a
// colon is both the module name and the program path.
std::pair<std::string, std::string> SplitEntry(const char* entry) {
  const char* colon = std::strchr(entry, ':');
  if (colon == nullptr) return {entry, entry};
  return {std::string(entry, colon), std::string(colon + 1)};
}

}  // namespace

int CollectorQueue::initialize() { return loadPattern(kConfigPattern); }

int CollectorQueue::loadPattern(const char* pattern) {
  const unsigned long now = static_cast<unsigned long>(std::time(nullptr));
  GlobResult result;
  ::glob(pattern, GLOB_ERR, nullptr, &result.matches);
  // Loaded aside and spliced in (which cannot fail), so that memory exhaustion
  // part way leaves the queue as it was.
  CollectorQueue loaded;
  for (std::size_t i = 0; i < result.matches.gl_pathc; ++i) {
    loaded.readConfig(result.matches.gl_pathv[i]);
  }
  collectors.splice(collectors.end(), loaded.collectors);
  for (DataCollector& collector : collectors) collector.setNextTime(now);
  return 0;
}

int CollectorQueue::readConfig(const char* configFile) {
  // Only a regular file is looked up: a FIFO among the files would block the
  // loader for as long as nobody writes to it, and a device might never end.
  struct stat status;
  if (::stat(configFile, &status) == 0 && !S_ISREG(status.st_mode)) {
    ZORV_LOG(LOG_ERR, "fail to read %s: not a regular file\n", configFile);
    return -1;
  }
  char value[kValueSize] = {};
  if (TOLRAFileGetKeyValue(configFile, "interval", value, sizeof value, 0) < 0) {
    ZORV_LOG(LOG_ERR, "fail to get interval\n");
    return -1;
  }
  const unsigned long interval = std::strtoull(value, nullptr, 10);
  if (TOLRAFileGetKeyValue(configFile, "name", value, sizeof value, 0) < 0) {
    ZORV_LOG(LOG_ERR, "fail to get name\n");
    return -1;
  }
  const std::string group(value);
  if (TOLRAFileGetKeyValue(configFile, "path", value, sizeof value, 0) < 0) {
    ZORV_LOG(LOG_ERR, "fail to get collector path\n");
    return -1;
  }
  char entries[kValueSize];
  std::memcpy(entries, value, sizeof entries);
  // A file's collectors join the queue together or, when memory runs out part
  // way, not at all.
  std::list<DataCollector> file_collectors;
  char* position = nullptr;
  for (char* entry = ::strtok_r(entries, kEntryDelimiters, &position); entry != nullptr;
       entry = ::strtok_r(nullptr, kEntryDelimiters, &position)) {
    const auto names = SplitEntry(entry);
    file_collectors.push_back(DataCollector(group, names.first, names.second, interval));
  }
  collectors.splice(collectors.end(), file_collectors);
  return 0;
}

