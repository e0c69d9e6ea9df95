// SPDX-License-Identifier: Apache-2.0
// Loading the collectors of collect and run.
#include "config/collectors.h"

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/collector_id.h"
#include "common/exit_status.h"
#include "config/config_files.h"
#include "config/configuration.h"

namespace zorvcache {

namespace {

constexpr char kStorageGroup[] = "storage";

std::string Key(const std::string& group, const std::string& module) {
  return group + '\0' + module;
}

// The files to load: those named with --config (a directory stands for its
// entries), or the defaults directory's.
std::vector<std::string> ConfigFiles(const std::vector<std::string>& configs) {
  if (!configs.empty()) return ExpandConfigPaths(configs);
  try {
    return ExpandConfigPaths({kDefaultConfigDir});
  } catch (const ToolError&) {
    return {};  // reported below as no collector configured
  }
}

void RecordProgram(const ConfiguredCollector& collector, LoadedCollectors& loaded) {
  const auto [known, added] =
      loaded.programs.emplace(Key(collector.group, collector.module), collector.program);
  // Two entries of one group and module with different programs: which
  // collector is which cannot be told, so neither is checked beforehand.
  if (!added && known->second != collector.program) known->second.clear();
}

// The interval --interval gives the collectors of `group`, by the library's
// own rule (CollectorQueue::setCollectorsInterval), or `configured` where the
// rule leaves a group as configured.
unsigned long IntervalFor(const std::string& group, unsigned long configured,
                          unsigned long interval) {
  CollectorQueue queue;
  queue.push(DataCollector(group, "", "", configured));
  queue.setCollectorsInterval(interval);
  return queue.pop().getInterval();
}

// The collectors of `configuration` as the library's loader makes them, each
// with its interval as `interval` sets it.
std::vector<DataCollector> MakeCollectors(const Configuration& configuration,
                                          std::optional<unsigned long> interval) {
  std::vector<DataCollector> collectors;
  collectors.reserve(configuration.collectors.size());
  // One group's collectors come one after another: the rule is asked once a run.
  const ConfiguredCollector* asked = nullptr;
  unsigned long given = 0;
  for (const ConfiguredCollector& configured : configuration.collectors) {
    if (interval && (asked == nullptr || asked->group != configured.group ||
                     asked->interval != configured.interval)) {
      given = IntervalFor(configured.group, configured.interval, *interval);
      asked = &configured;
    }
    collectors.emplace_back(configured.group, configured.module, configured.program,
                            interval ? given : configured.interval);
  }
  return collectors;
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

// Resolves whom the programs of `file` (its group `group`) run as into
// `loaded`. Throws ToolError(kExitConfig) naming the file and the cause.
void RecordUser(const ConfigFile& file, const std::string& group, const RunAsNames& defaults,
                LoadedCollectors& loaded) {
  RunAsNames names;
  std::optional<RunAs> run_as;
  std::string error;
  unsigned line = 0;
  if (!RunAsNamesOf(file, names, error, line) ||
      ResolveRunAs(names, defaults, run_as, error) != RunAsProblem::kNone) {
    throw ToolError(kExitConfig, "configuration " + file.path + ": " + error);
  }
  const auto [known, added] = loaded.users.emplace(group, run_as);
  const auto uid = [](const std::optional<RunAs>& user) {
    return user ? static_cast<long long>(user->uid) : -1LL;
  };
  if (!added &&
      (uid(known->second) != uid(run_as) || (run_as && known->second->gid != run_as->gid))) {
    throw ToolError(kExitConfig, "configuration " + file.path + ": group \"" + group +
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

LoadedCollectors LoadCollectors(const std::vector<std::string>& configs, bool include_storage,
                                const RunAsNames& run_as, std::optional<unsigned long> interval) {
  const Configuration configuration = ReadConfigFiles(ConfigFiles(configs));
  // A file the command was told to load must load; a bad file of the defaults
  // directory is skipped, as the library's own loader does.
  if (!configs.empty() && !configuration.refused.empty()) {
    throw ToolError(kExitConfig, configuration.refused.front().second);
  }
  for (const ConfigProblem& problem : configuration.problems) {
    std::cerr << "zorvcache: " << problem.ToString() << "\n";
  }
  LoadedCollectors loaded;
  // Each file's collectors come one after another: its user is resolved once,
  // before any of them can run, so that none runs as root by mistake.
  const ConfigFile* resolved = nullptr;
  for (const ConfiguredCollector& collector : configuration.collectors) {
    if (collector.file.get() != resolved) {
      RecordUser(*collector.file, collector.group, run_as, loaded);
      resolved = collector.file.get();
    }
    RecordProgram(collector, loaded);
  }
  loaded.collectors = MakeCollectors(configuration, interval);
  DropHealthNamesakes(loaded.collectors);
  if (loaded.collectors.empty()) {
    if (configs.empty()) {
      throw ToolError(kExitConfig, std::string("no collector configured in ") + kDefaultConfigDir +
                                       " (name configuration files with --config)");
    }
    throw ToolError(kExitConfig, "the configuration files name no collector");
  }
  if (!include_storage) DropStorageCollectors(loaded.collectors);
  return loaded;
}

}  // namespace zorvcache
