// SPDX-License-Identifier: Apache-2.0
// The figures of run's collectors and of the agent itself.
#include "health.h"

#include <limits>

namespace zorvcache {

// Each name is a string literal, so the pointer stays good for the life of the program and nobody
// frees it. With no default label, a compiler that checks enum switches can point out a result
// added without a name.
const char* ResultName(RunResult result) {
  switch (result) {
    case RunResult::kChanged:
      return "changed";
    case RunResult::kUnchanged:
      return "unchanged";
    case RunResult::kCannotStart:
      return "cannot_start";
    case RunResult::kExitStatus:
      return "exit_status";
    case RunResult::kTimedOut:
      return "timeout";
    case RunResult::kOutputLimit:
      return "output_limit";
    case RunResult::kSignal:
      return "signal";
    case RunResult::kStopped:
      return "stopped";
    case RunResult::kMemoryLimit:
      return "memory_limit";
    case RunResult::kProcessLimit:
      return "process_limit";
    case RunResult::kOther:
    case RunResult::kCount:
      break;
  }
  return "other";
}

// The caller holds mutex_, as Declare and RecordRun do: this may insert into collectors_, and the
// reference it returns is read and written afterwards.
CollectorFigures& Health::FiguresOf(std::string_view group, std::string_view module) {
  const auto found = collectors_.find(Name(group, module));
  if (found != collectors_.end()) return found->second;
  Key key;
  key.text.reserve(group.size() + module.size());
  key.text.append(group).append(module);
  // The text has no separator, so this length records where the group ends: "ab", "c" and "a",
  // "bc" both give the text "abc", with lengths 2 and 1.
  key.group_length = static_cast<std::uint32_t>(group.size());
  return collectors_.emplace(std::move(key), CollectorFigures()).first->second;
}

// Only the lookup's side effect is wanted: an unknown collector gains an entry, while a known one
// keeps its figures, so declaring twice changes nothing.
void Health::Declare(std::string_view group, std::string_view module) {
  const std::lock_guard<std::mutex> lock(mutex_);
  FiguresOf(group, module);
}

bool Health::RecordRun(std::string_view group, std::string_view module, const RunReport& report) {
  const std::lock_guard<std::mutex> lock(mutex_);
  CollectorFigures& figures = FiguresOf(group, module);
  // Changed and unchanged are one state for the summary: both succeeded.
  const bool summary_changed = !figures.Ran() ||
                               (Succeeded(figures.last_result) != Succeeded(report.result)) ||
                               (!Succeeded(report.result) && figures.last_result != report.result);
  std::uint32_t& count = figures.runs[static_cast<std::size_t>(report.result)];
  // The count stays at 4294967295 once there; one more step would wrap it to 0.
  if (count != std::numeric_limits<std::uint32_t>::max()) ++count;
  // This compares with the run before, so it has to come ahead of the assignment to last_result,
  // as does summary_changed above.
  if (!figures.Ran() || Succeeded(figures.last_result) != Succeeded(report.result)) {
    figures.state_since = static_cast<std::uint32_t>(report.end_time);
  }
  figures.last_result = report.result;
  const auto seconds = static_cast<std::uint32_t>(report.end_time);
  figures.last_run_time = seconds;
  figures.last_duration_micros = report.duration_micros;
  figures.last_usage = report.usage;
  // A failure leaves last_success_time as it was, so the time of the last good run outlives the
  // failures after it.
  if (Succeeded(report.result)) {
    figures.consecutive_failures = 0;
    figures.last_success_time = seconds;
  } else if (figures.consecutive_failures != std::numeric_limits<std::uint32_t>::max()) {
    ++figures.consecutive_failures;
  }
  return summary_changed;
}

std::size_t Health::CollectorCount() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return collectors_.size();
}

HealthSnapshot Health::Snapshot(std::int64_t now) const {
  HealthSnapshot snapshot;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    snapshot.collectors.reserve(collectors_.size());
    for (const auto& [key, figures] : collectors_) {
      snapshot.collectors.push_back({std::string(key.Group()), std::string(key.Module()), figures});
    }
  }
  // These are read after the lock is released, so they can be slightly newer than the collectors'
  // figures copied above.
  snapshot.version = version_;
  snapshot.start_time = start_time_;
  snapshot.time = now;
  snapshot.reloads = reloads_;
  snapshot.workers_busy = workers_busy_;
  snapshot.workers_started = workers_started_;
  snapshot.delivers_to_server = delivers_to_server_;
  snapshot.records_waiting = delivery_.waiting;
  snapshot.deliveries_delivered = delivery_.delivered;
  snapshot.deliveries_retried = delivery_.retried;
  snapshot.deliveries_dropped = delivery_.dropped;
  snapshot.last_delivery_time = delivery_.last_delivery_time;
  snapshot.first_waiting_since = delivery_.first_waiting_since;
  return snapshot;
}

}  // namespace zorvcache
