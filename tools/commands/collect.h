// SPDX-License-Identifier: Apache-2.0
// zorvcache collect: every collector once, and the report of the changed ones.
#ifndef ZORVCACHE_TOOLS_COMMANDS_COLLECT_H_
#define ZORVCACHE_TOOLS_COMMANDS_COLLECT_H_

#include <cstdint>
#include <string>

#include "commands/collector_options.h"

namespace zorvcache {

struct CollectOptions {
  CollectorOptions collectors;
  bool pretty = false;
  unsigned retry_for_seconds = 60;  // --output: how long to try to deliver
  std::string state_dir;            // empty: no store
  std::uint64_t state_max_bytes = 64ull << 20;
};

// Runs every collector once, `collectors.jobs` at a time, and prints the
// report on standard output or hands it to --output. Returns the exit status.
int Collect(const CollectOptions& options);

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_COMMANDS_COLLECT_H_
