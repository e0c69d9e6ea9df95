// SPDX-License-Identifier: Apache-2.0
// The options of every command that runs collectors (collect and run): which
// configuration to load, the key, the limits of a run and where records go.
#ifndef ZORVCACHE_TOOLS_COMMANDS_COLLECTOR_OPTIONS_H_
#define ZORVCACHE_TOOLS_COMMANDS_COLLECTOR_OPTIONS_H_

#include <string>
#include <vector>

#include "config/run_as.h"
#include "loop/collector_run.h"
#include "sinks/sink.h"

namespace zorvcache {

// Collectors run at once by default (--jobs).
constexpr unsigned kDefaultJobs = 4;

struct CollectorOptions {
  std::vector<std::string> configs;  // empty: the defaults directory
  std::string key_file;              // empty: the core library's default
  bool include_storage = true;
  bool decrypt = false;
  RunLimits limits;
  unsigned jobs = kDefaultJobs;
  SinkOptions sink;
  // --user and --group: whom a group's programs run as when its file names
  // nobody.
  RunAsNames run_as;
};

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_COMMANDS_COLLECTOR_OPTIONS_H_
