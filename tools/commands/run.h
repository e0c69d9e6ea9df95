// SPDX-License-Identifier: Apache-2.0
// zorvcache run: the collectors as they fall due, several at once, until
// stopped or a bound is reached.
#ifndef ZORVCACHE_TOOLS_COMMANDS_RUN_H_
#define ZORVCACHE_TOOLS_COMMANDS_RUN_H_

#include <cstdint>
#include <optional>
#include <string>

#include "commands/collector_options.h"
#include "loop/scheduler.h"

namespace zorvcache {

// run's bound on workers (--max-jobs) is by default this many times --jobs:
// while every worker is out on a run and collectors fall due, more are
// started up to it, so that hung collectors hold up the others only once
// this many are hung at once.
constexpr unsigned kDefaultMaxJobsFactor = 4;
constexpr unsigned kMaxMaxJobs = 4096;

struct RunOptions {
  CollectorOptions collectors;
  unsigned splay_percent = kDefaultSplayPercent;
  std::uint64_t iterations = 0;  // 0: no bound
  double for_seconds = 0;        // 0: no bound
  bool set_interval = false;     // false: keep the configured intervals
  std::uint64_t interval = 0;
  unsigned max_jobs = 0;     // 0: kDefaultMaxJobsFactor x --jobs
  std::string metrics_file;  // empty: none
  unsigned metrics_interval = 15;
  // Whether to send the agent's own health record too; unset: where records go
  // to a server.
  std::optional<bool> health_record;
  std::string state_dir;  // empty: no store
  std::uint64_t state_max_bytes = 64ull << 20;
};

// Runs the collectors as they fall due until SIGINT or SIGTERM, or a bound of
// `options`. Returns the exit status.
int Run(const RunOptions& options);

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_COMMANDS_RUN_H_
