// SPDX-License-Identifier: Apache-2.0
// The figures of run's collectors and of the agent itself.
#include "health/health.h"

#include <algorithm>
#include <limits>

namespace zorvcache {
namespace {

// The minimum is taken in 64 bits, before the cast. A bare cast keeps the low 32 bits, so
// 4294967296 would become 0 instead of 4294967295.
std::uint32_t Saturated32(std::uint64_t value) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// The names become label values in the metrics text and last_result in the health record, so
// renaming one changes what readers of both have to match.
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

// Works on the map it is given, so that Configured can fill a new map with it; the caller holds
// mutex_. The lookup compares string views and builds no Key, which leaves the allocation to a
// collector's first appearance. The reference stays valid while other entries come and go, as
// std::map does not move its nodes.
CollectorFigures& Health::FiguresIn(Map& map, std::string_view group, std::string_view module) {
  const auto found = map.find(Name(group, module));
  if (found != map.end()) return found->second;
  Key key;
  // Sized at once: growing the string by appends would double its capacity.
  key.text.assign(group.size() + 1 + module.size(), '\0');
  // The fill has already put the NUL at index group.size(), and the two copies go around it:
  // "disk" and "usage" take 10 bytes, with the NUL at index 4.
  group.copy(key.text.data(), group.size());
  module.copy(key.text.data() + group.size() + 1, module.size());
  return map.emplace(std::move(key), CollectorFigures()).first->second;
}

void Health::Declare(std::string_view group, std::string_view module) {
  const std::lock_guard<std::mutex> lock(mutex_);
  FiguresIn(collectors_, group, module);
}

bool Health::RecordRun(std::string_view group, std::string_view module, const RunReport& report) {
  const std::lock_guard<std::mutex> lock(mutex_);
  CollectorFigures& figures = FiguresIn(collectors_, group, module);
  // Changed and unchanged are one state for the summary: both succeeded.
  const bool summary_changed = !figures.Ran() ||
                               (Succeeded(figures.last_result) != Succeeded(report.result)) ||
                               (!Succeeded(report.result) && figures.last_result != report.result);
  // The result is the index, so it must be a real one: kCount would point just past the array.
  std::uint32_t& count = figures.runs[static_cast<std::size_t>(report.result)];
  if (count != std::numeric_limits<std::uint32_t>::max()) ++count;
  // Only a turn between success and failure moves state_since; another cause of failure does not,
  // though it changes the summary. Runs ending at 100 unchanged, 160 timeout and 220 exit_status
  // leave state_since at 100, 160 and 160, and each of the three returns true.
  if (!figures.Ran() || Succeeded(figures.last_result) != Succeeded(report.result)) {
    figures.state_since = static_cast<std::uint32_t>(report.end_time);
  }
  figures.last_result = report.result;
  const auto seconds = static_cast<std::uint32_t>(report.end_time);
  figures.last_run_time = seconds;
  // Both divisions round down: 1999 microseconds are kept as 1 millisecond, and a run shorter than
  // a millisecond as 0.
  figures.last_duration_millis = Saturated32(report.duration_micros / 1000);
  figures.last_peak_memory_kib = Saturated32(report.usage.peak_memory_bytes / 1024);
  figures.last_cpu_micros = report.usage.cpu_micros;
  figures.last_output_bytes = report.usage.output_bytes;
  if (Succeeded(report.result)) {
    figures.consecutive_failures = 0;
    figures.last_success_time = seconds;
  } else if (figures.consecutive_failures != std::numeric_limits<std::uint32_t>::max()) {
    ++figures.consecutive_failures;
  }
  return summary_changed;
}

bool Health::Configured(const std::vector<std::pair<std::string, std::string>>& configured) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Map kept;
  for (const auto& [group, module] : configured) {
    auto found = collectors_.find(Name(group, module));
    if (found != collectors_.end()) {
      // Moves the node itself, so the collector keeps its counts and times over the reload and
      // nothing is copied.
      kept.insert(collectors_.extract(found));
    } else {
      // A pair listed twice also comes here the second time, its node having left collectors_;
      // FiguresIn then finds it in `kept` and leaves its figures alone.
      FiguresIn(kept, group, module);
    }
  }
  // What was not extracted is what the configuration no longer names. This must be read before the
  // assignment below discards it.
  const bool forgot = !collectors_.empty();
  collectors_ = std::move(kept);
  return forgot;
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
  // The rest needs no mutex_: these members are constant or atomic. Each is read by itself, so a
  // delivery finishing meanwhile may show in one figure and not yet in another.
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
