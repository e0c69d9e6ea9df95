// SPDX-License-Identifier: Apache-2.0
// zorvcache run: the scheduling loop. Collectors run as they fall due on
// --jobs worker threads, their changed records go to the sink, SIGHUP reloads
// the configuration and SIGINT or SIGTERM stop the loop.
#include <json/value.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "clock.h"
#include "collector_run.h"
#include "containment.h"
#include "collectors.h"
#include "report.h"
#include "scheduler.h"
#include "sink.h"
#include "stop_signals.h"
#include "tool.h"
#include "workers.h"
#include "zorvcacheclient/zorvcacheclient.h"

namespace zorvcache {

namespace {

// The end of `run --for SECONDS`. SECONDS of kNoBoundSeconds or more (inf
// included) set no bound: the steady clock counts nanoseconds in 64 bits, so
// now + SECONDS would overflow a few centuries ahead and end the loop at once.
constexpr double kNoBoundSeconds = 1e9;  // about 31 years

MonotonicTime DeadlineAfter(double seconds) {
  if (!(seconds > 0) || !(seconds < kNoBoundSeconds)) return MonotonicTime::max();
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<MonotonicTime::duration>(std::chrono::duration<double>(seconds));
}

// Collectors whose records a server refused: their hashes are cleared before
// their next runs, so that those are sent even when unchanged. Filled on the
// sink's thread, taken on the workers'.
class RefusedCollectors {
 public:
  void Add(const std::vector<CollectorId>& collectors) {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const CollectorId& collector : collectors) refused_.insert(collector);
  }
  // Whether `collector` was refused since its last run; forgets it.
  bool Take(const DataCollector& collector) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return refused_.erase({collector.getGroupName(), collector.getModuleName()}) != 0;
  }

 private:
  std::mutex mutex_;
  std::set<CollectorId> refused_;
};

// The scheduler of the loop now running, for the signals' thread.
class CurrentScheduler {
 public:
  void Set(Scheduler* scheduler) {
    const std::lock_guard<std::mutex> lock(mutex_);
    scheduler_ = scheduler;
  }
  void Stop() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (scheduler_ != nullptr) scheduler_->Stop();
  }

 private:
  std::mutex mutex_;
  Scheduler* scheduler_ = nullptr;
};

}  // namespace

int Run(const RunOptions& options) {
  const CollectorOptions& run = options.collectors;
  StopSignals signals(/*reload=*/true);
  UseKey(run.keyFile);
  LoadedCollectors loaded = LoadCollectors(run);
  RefusedCollectors refused;
  const std::unique_ptr<RecordSink> sink = MakeSink(
      run.sink, {ReportLine, [&refused](const std::vector<CollectorId>& ids) { refused.Add(ids); }});
  ApplyRunLimits(run.limits);
  const RunContainment containment(run.limits);

  const MonotonicTime deadline = DeadlineAfter(options.forSeconds);
  SystemClock clock;
  CurrentScheduler current;
  std::atomic<bool> reload_requested{false};
  signals.SetActions([&current] { current.Stop(); },
                     [&] {
                       reload_requested = true;
                       sink->Reopen();
                       current.Stop();
                     });

  std::atomic<bool> all_succeeded{true};
  std::atomic<std::uint64_t> runs{0};
  std::atomic<Json::ArrayIndex> records{0};
  auto run_one = [&](DataCollector& collector) {
    if (refused.Take(collector)) collector.setMD5("");
    RunOutcome outcome;
    {
      const StopSignals::Run in_run(signals);
      outcome = RunCollector(collector, loaded.ProgramOf(collector), run.limits);
    }
    ++runs;
    const std::string name = CollectorName(collector);
    if (!outcome.warning.empty()) ReportLine("collector " + name + " " + outcome.warning);
    if (outcome.result == RunOutcome::kFailed) {
      // A run cut by a stop is not a failure of the collector.
      if (!signals.stopped()) {
        ReportLine("collector " + name + " " + outcome.problem);
        all_succeeded = false;
      }
      return;
    }
    if (outcome.result != RunOutcome::kChanged) return;
    const Json::ArrayIndex index = records++;
    if (run.decrypt && !DecryptRecordOrSay(outcome.record, index)) all_succeeded = false;
    sink->Emit(outcome.record);
  };

  for (;;) {
    if (options.setInterval) loaded.queue.setCollectorsInterval(options.interval);
    SchedulerOptions scheduling;
    scheduling.splay_percent = options.splayPercent;
    scheduling.max_runs = options.iterations == 0 ? 0 : options.iterations - runs;
    scheduling.warn = ReportLine;
    const LoadedCollectors loaded_before = loaded;
    Scheduler scheduler(std::move(loaded.queue), clock, scheduling);
    current.Set(&scheduler);
    // A signal between the loading and here found no scheduler to stop.
    if (signals.stopped() || reload_requested) scheduler.Stop();
    RunWorkers(scheduler, run.jobs, deadline, run_one);
    current.Set(nullptr);
    if (signals.stopped() || !reload_requested.exchange(false)) break;
    if (options.iterations != 0 && runs >= options.iterations) break;
    // Change detection starts afresh with the new queue: every collector is
    // reported once more.
    try {
      loaded = LoadCollectors(run);
      ReportLine("configuration loaded again: every collector is reported once more");
    } catch (const ToolError& error) {
      loaded = loaded_before;
      ReportLine(std::string("the configuration cannot be loaded again (") + error.what() +
                 "); going on with the one loaded before, every collector reported once more");
    }
  }
  sink->Stop();
  // A loop stopped by SIGINT or SIGTERM was ended on purpose: a service
  // manager that stops the tool should not see a failure.
  if (signals.stopped()) return kExitOk;
  return all_succeeded ? kExitOk : kExitPartial;
}

}  // namespace zorvcache
