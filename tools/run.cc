// SPDX-License-Identifier: Apache-2.0
// zorvcache run: the scheduling loop. Collectors run as they fall due on
// --jobs worker threads, their changed records go to the sink, SIGHUP reloads
// the configuration and SIGINT or SIGTERM stop the loop.
#include <json/value.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "clock.h"
#include "collector_run.h"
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

// The shortest time between two loadings of the configuration: the SIGHUPs
// that come in between wait, and are one reload.
constexpr std::chrono::seconds kReloadGap{1};

// The scheduler of the loop now running, for the signals' thread.
class CurrentScheduler {
 public:
  // `earliest_reload`: when a reload may end the loop of `scheduler`.
  void Set(Scheduler* scheduler, MonotonicTime earliest_reload) {
    const std::lock_guard<std::mutex> lock(mutex_);
    scheduler_ = scheduler;
    earliest_reload_ = earliest_reload;
  }
  void Stop() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (scheduler_ != nullptr) scheduler_->Stop();
  }
  // Ends the loop for a reload, at once or at the earliest time it may.
  void Reload() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (scheduler_ != nullptr) scheduler_->StopAt(earliest_reload_);
  }

 private:
  std::mutex mutex_;
  Scheduler* scheduler_ = nullptr;
  MonotonicTime earliest_reload_;
};

}  // namespace

int Run(const RunOptions& options) {
  const CollectorOptions& run = options.collectors;
  StopSignals signals(/*reload=*/true);
  UseKey(run.keyFile);
  LoadedCollectors loaded = LoadCollectors(run);
  RefusedCollectors refused;
  std::atomic<bool> output_gone{false};
  std::atomic<bool> records_lost{false};  // refused, or not written
  const std::unique_ptr<RecordSink> sink =
      MakeSink(run.sink, {ReportLine,
                          [&refused, &records_lost](const std::vector<CollectorId>& ids) {
                            refused.Add(ids);
                            records_lost = true;
                          },
                          [&signals, &output_gone] {
                            output_gone = true;
                            signals.Stop();
                          }});
  ApplyRunLimits(run.limits);

  const MonotonicTime deadline = DeadlineAfter(options.forSeconds);
  SystemClock clock;
  CurrentScheduler current;
  std::atomic<bool> reload_requested{false};
  // Declared after everything its actions use, so that it goes first.
  const StopSignals::Actions actions(signals, [&current] { current.Stop(); },
                                     [&] {
                                       reload_requested = true;
                                       sink->Reopen();
                                       current.Reload();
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

  // The loop before a reload: its collectors, with their due times and
  // hashes, and their programs (before.queue stays empty).
  LoadedCollectors before;
  std::vector<DataCollector> before_collectors;
  bool loaded_again = false;
  bool keep_all = false;  // the configuration could not be loaded again
  MonotonicTime loaded_at = clock.Monotonic();
  for (;;) {
    KeptCollectors parted;
    if (keep_all) {
      parted.kept = std::move(before_collectors);
    } else {
      if (options.setInterval) loaded.queue.setCollectorsInterval(options.interval);
      parted = KeepUnchanged(
          std::move(loaded.queue), [&loaded](const DataCollector& c) { return loaded.ProgramOf(c); },
          std::move(before_collectors),
          [&before](const DataCollector& c) { return before.ProgramOf(c); });
    }
    if (loaded_again) {
      ReportLine("configuration loaded again: " + std::to_string(parted.kept.size()) +
                 " collectors kept with their due times, " + std::to_string(parted.fresh.size()) +
                 " new or changed (reported at their first runs)");
    }
    SchedulerOptions scheduling;
    scheduling.splay_percent = options.splayPercent;
    scheduling.max_runs = options.iterations == 0 ? 0 : options.iterations - runs;
    scheduling.warn = ReportLine;
    Scheduler scheduler(std::move(parted.fresh), clock, scheduling, std::move(parted.kept));
    const MonotonicTime earliest_reload = loaded_at + kReloadGap;
    current.Set(&scheduler, earliest_reload);
    // A signal between the loading and here found no scheduler to stop.
    if (signals.stopped()) scheduler.Stop();
    if (reload_requested) scheduler.StopAt(earliest_reload);
    RunWorkers(scheduler, run.jobs,
               options.maxJobs == 0 ? run.jobs * kDefaultMaxJobsFactor : options.maxJobs, deadline,
               run_one);
    current.Set(nullptr, earliest_reload);
    before_collectors = scheduler.TakeCollectors();
    before.programs = loaded.programs;
    if (signals.stopped() || !reload_requested.exchange(false)) break;
    if (options.iterations != 0 && runs >= options.iterations) break;
    loaded_at = clock.Monotonic();
    try {
      loaded = LoadCollectors(run);
      loaded_again = true;
      keep_all = false;
    } catch (const ToolError& error) {
      // Every collector of the loop before is unchanged: all are kept.
      keep_all = true;
      loaded_again = false;
      ReportLine(std::string("the configuration cannot be loaded again (") + error.what() +
                 "); going on with the one loaded before");
    }
  }
  sink->Stop();
  if (output_gone) {
    const std::string& output = run.sink.output;
    ReportLine("stopped: " + (output == "-" ? std::string("standard output") : output) +
               " cannot be written any more");
    return kExitOutput;
  }
  // A loop stopped by SIGINT or SIGTERM was ended on purpose: a service
  // manager that stops the tool should not see a failure.
  if (signals.stopped()) return kExitOk;
  return all_succeeded && !records_lost ? kExitOk : kExitPartial;
}

}  // namespace zorvcache
