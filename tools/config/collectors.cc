// SPDX-License-Identifier: Apache-2.0
// Loading the collectors of collect and run.
#include "config/collectors.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "commands/check.h"
#include "common/exit_status.h"
#include "config/config_files.h"
#include "config/configuration.h"
#include "health/health.h"
#include "posix_io.h"
#include "zorvcore/zorvcore.h"

namespace zorvcache {

namespace {

constexpr char kStorageGroup[] = "storage";

std::string Key(const std::string& group, const std::string& module) {
  return group + '\0' + module;
}

// Throws a ToolError naming the first reason why `path` would not load: the
// loader itself only says that a key lookup failed.
void CheckConfigFile(const std::string& path) {
  // Opened as the core's lookup opens it, so that a FIFO or a device is named
  // at once instead of blocking the command.
  struct stat status;
  const zorvcore::UniqueFd fd = zorvcore::OpenForReading(path.c_str(), status);
  if (!fd.valid()) {
    throw ToolError(kExitConfig, "cannot read configuration " + path + ": " + std::strerror(errno));
  }
  if (S_ISDIR(status.st_mode)) {
    throw ToolError(kExitConfig, "cannot read configuration " + path + ": Is a directory");
  }
  if (!S_ISREG(status.st_mode)) {
    throw ToolError(kExitConfig, "cannot read configuration " + path + ": is not a regular file");
  }
  for (const char* key : kConfigKeys) {
    char value[kValueBufferSize];
    const std::int32_t result = TOLRAFileGetKeyValue(path.c_str(), key, value, sizeof value, 0);
    if (result >= 0) continue;
    if (result == TOLRA_KEYVALUE_NO_KEY) {
      throw ToolError(kExitConfig, "configuration " + path + " has no \"" + key + "\" setting");
    }
    if (result == TOLRA_KEYVALUE_TOO_LONG) {
      throw ToolError(kExitConfig, "configuration " + path + ": the value of \"" + key +
                                       "\" is longer than " +
                                       std::to_string(kValueBufferSize - 1) + " bytes");
    }
    throw ToolError(kExitConfig, "cannot read configuration " + path + ": cannot be read");
  }
}

// The files to load: those named with --config (a directory stands for its
// entries), or the defaults directory's.
std::vector<std::string> ConfigFiles(const CollectorOptions& options) {
  if (!options.configs.empty()) return ExpandConfigPaths(options.configs);
  try {
    return ExpandConfigPaths({kDefaultConfigDir});
  } catch (const ToolError&) {
    return {};  // reported below as no collector configured
  }
}

void RecordPrograms(const std::string& file, LoadedCollectors& loaded) {
  for (const ConfiguredCollector& collector : ConfiguredCollectors(file)) {
    const auto [known, added] =
        loaded.programs.emplace(Key(collector.group, collector.module), collector.program);
    // Two entries of one group and module with different programs: which
    // collector is which cannot be told, so neither is checked beforehand.
    if (!added && known->second != collector.program) known->second.clear();
  }
}

// For --no-storage: leaves the collectors of the "storage" group out.
void DropStorageCollectors(std::vector<DataCollector>& collectors) {
  collectors.erase(std::remove_if(collectors.begin(), collectors.end(),
                                  [](const DataCollector& collector) {
                                    return collector.getGroupName() == kStorageGroup;
                                  }),
                   collectors.end());
  if (collectors.empty()) {
    throw ToolError(kExitConfig, std::string("no collector left to run: every configured "
                                             "collector is in the \"") +
                                     kStorageGroup + "\" group, which --no-storage leaves out");
  }
}

// A configured collector named as the health record would make its records
// indistinguishable from the agent's own: it is left out (check names it).
void DropHealthNamesakes(std::vector<DataCollector>& collectors) {
  collectors.erase(std::remove_if(collectors.begin(), collectors.end(),
                                  [](const DataCollector& collector) {
                                    return collector.getGroupName() == kHealthGroup &&
                                           collector.getModuleName() == kHealthModule;
                                  }),
                   collectors.end());
}

// Resolves whom the programs of `file` run as into `loaded`, keyed by the
// file's group. Throws ToolError(kExitConfig) naming the file and the cause.
void RecordUser(const std::string& file, const RunAsNames& defaults, LoadedCollectors& loaded) {
  char group[kValueBufferSize];
  if (TOLRAFileGetKeyValue(file.c_str(), "name", group, sizeof group, 0) < 0) return;
  RunAsNames names;
  std::optional<RunAs> run_as;
  std::string error;
  if (!ReadRunAsNames(file, names, error) ||
      ResolveRunAs(names, defaults, run_as, error) != RunAsProblem::kNone) {
    throw ToolError(kExitConfig, "configuration " + file + ": " + error);
  }
  const auto [known, added] = loaded.users.emplace(group, run_as);
  const auto uid = [](const std::optional<RunAs>& user) {
    return user ? static_cast<long long>(user->uid) : -1LL;
  };
  if (!added &&
      (uid(known->second) != uid(run_as) || (run_as && known->second->gid != run_as->gid))) {
    throw ToolError(kExitConfig, "configuration " + file + ": group \"" + group +
                                     "\" runs as another user or group in an earlier file");
  }
}

}  // namespace

const RunAs* LoadedCollectors::UserOf(const DataCollector& collector) const {
  const auto found = users.find(collector.getGroupName());
  return found == users.end() || !found->second ? nullptr : &*found->second;
}

std::string LoadedCollectors::ProgramOf(const DataCollector& collector) const {
  const auto found = programs.find(Key(collector.getGroupName(), collector.getModuleName()));
  return found == programs.end() ? std::string() : found->second;
}

LoadedCollectors LoadCollectors(const CollectorOptions& options,
                                std::optional<unsigned long> interval) {
  const std::vector<std::string> files = ConfigFiles(options);
  // A file the command was told to load must load; a bad file of the defaults
  // directory is skipped, as the library's own loader does.
  if (!options.configs.empty()) {
    for (const std::string& file : files) CheckConfigFile(file);
  }
  for (const ConfigProblem& problem : CheckConfiguration(files)) {
    std::cerr << "zorvcache: " << problem.ToString() << "\n";
  }
  LoadedCollectors loaded;
  // readConfig appends each file's collectors to the queue's end: no walk.
  CollectorQueue queue;
  for (const std::string& file : files) {
    // Before the file's collectors are taken: none may run as root by
    // mistake.
    RecordUser(file, options.run_as, loaded);
    if (queue.readConfig(file.c_str()) != 0) {
      if (!options.configs.empty()) throw ToolError(kExitConfig, "cannot load configuration " + file);
      continue;
    }
    RecordPrograms(file, loaded);
  }
  if (interval) queue.setCollectorsInterval(*interval);
  loaded.collectors.reserve(queue.size());
  while (!queue.empty()) loaded.collectors.push_back(queue.pop());
  DropHealthNamesakes(loaded.collectors);
  if (loaded.collectors.empty()) {
    if (options.configs.empty()) {
      throw ToolError(kExitConfig, std::string("no collector configured in ") + kDefaultConfigDir +
                                       " (name configuration files with --config)");
    }
    throw ToolError(kExitConfig, "the configuration files name no collector");
  }
  if (!options.include_storage) DropStorageCollectors(loaded.collectors);
  return loaded;
}

}  // namespace zorvcache
