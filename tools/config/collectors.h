// SPDX-License-Identifier: Apache-2.0
// The collectors of collect and run: made from the configuration model of the
// files the command names (or the defaults directory), checked, and with the
// program of each collector known, so that a program that cannot be started
// is named at once instead of costing the library's wait after a failed
// start.
#ifndef ZORVCACHE_TOOLS_CONFIG_COLLECTORS_H_
#define ZORVCACHE_TOOLS_CONFIG_COLLECTORS_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/run_as.h"
#include "zorvcacheclient/zorvcacheclient.h"

namespace zorvcache {

struct LoadedCollectors {
  // In load order, every collector due at 0. A list rather than a
  // CollectorQueue: the queue's push walks it, so that filling or filtering
  // one costs O(N^2) (minutes for a hundred thousand collectors).
  std::vector<DataCollector> collectors;
  // The program of each group and module; absent when two entries of the same
  // group and module name different programs.
  std::map<std::string, std::string> programs;

  // Whom each group's programs run as (nullopt: as the agent).
  std::map<std::string, std::optional<RunAs>> users;

  // The program of `collector`, or an empty string when it is not known.
  std::string ProgramOf(const DataCollector& collector) const;
  // Whom the program of `collector` runs as; null: as the agent.
  const RunAs* UserOf(const DataCollector& collector) const;
};

// Loads the collectors of the files and directories `configs` (the defaults
// directory when empty), each file read once (configuration.h), and prints
// the configuration's problems on standard error (they do not stop the
// command). Without `include_storage`, leaves the "storage" group out. Each
// group runs as its file's user= and group=, else as `run_as` (--user and
// --group), resolved here. With `interval`, sets the collectors' intervals
// from it as CollectorQueue::setCollectorsInterval does. Throws ToolError
// (kExitConfig) when a file named in `configs` cannot be loaded, when a
// file's user or group (or --user, --group) cannot be resolved or two files
// give one group different users, or when no collector is left to run.
LoadedCollectors LoadCollectors(const std::vector<std::string>& configs, bool include_storage,
                                const RunAsNames& run_as,
                                std::optional<unsigned long> interval = std::nullopt);

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_CONFIG_COLLECTORS_H_
