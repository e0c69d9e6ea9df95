// SPDX-License-Identifier: Apache-2.0
// zorvcache run: the scheduling loop. Collectors run as they fall due on
// --jobs worker threads, their changed records go to the sink, SIGHUP reloads
// the configuration and SIGINT or SIGTERM stop the loop.
#include "commands/run.h"

#include <json/value.h>

#include <algorithm>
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

#include "commands/agent_state.h"
#include "common/collector_id.h"
#include "common/exit_status.h"
#include "common/key.h"
#include "common/record_decryption.h"
#include "common/wall_clock.h"
#include "config/collectors.h"
#include "health/health.h"
#include "health/health_record.h"
#include "health/metrics_file.h"
#include "loop/clock.h"
#include "loop/collector_run.h"
#include "loop/containment.h"
#include "loop/open_files.h"
#include "loop/reload_thread.h"
#include "loop/scheduler.h"
#include "loop/stop_signals.h"
#include "loop/workers.h"
#include "output/json_text.h"
#include "output/report_line.h"
#include "sinks/sink.h"
#include "state/state_store.h"
#include "zorvcacheclient/zorvcacheclient.h"

namespace zorvcache {

namespace {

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
    // The usual case, none refused, makes no names.
    if (refused_.empty()) return false;
    return refused_.erase({collector.getGroupName(), collector.getModuleName()}) != 0;
  }

 private:
  std::mutex mutex_;
  std::set<CollectorId> refused_;
};

// The shortest time between the starts of two loadings of the configuration:
// the SIGHUPs that come in between wait, and are one reload.
constexpr std::chrono::seconds kReloadGap{1};

// The programs of the collectors the scheduler holds: read on the workers'
// threads, replaced by a reload.
class CurrentPrograms {
 public:
  explicit CurrentPrograms(std::shared_ptr<const LoadedCollectors> programs)
      : programs_(std::move(programs)) {}
  std::shared_ptr<const LoadedCollectors> Get() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return programs_;
  }
  std::string Of(const DataCollector& collector) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return programs_->ProgramOf(collector);
  }
  void Set(std::shared_ptr<const LoadedCollectors> programs) {
    const std::lock_guard<std::mutex> lock(mutex_);
    programs_.swap(programs);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const LoadedCollectors> programs_;  // its collectors moved out
};

// The group and module of every collector of `collectors`.
std::vector<std::pair<std::string, std::string>> NamesOf(
    const std::vector<DataCollector>& collectors) {
  std::vector<std::pair<std::string, std::string>> names;
  names.reserve(collectors.size());
  for (const DataCollector& collector : collectors) {
    names.emplace_back(collector.getGroupName(), collector.getModuleName());
  }
  return names;
}

// Counts the run `outcome` tells of, begun at `started`; a run cut by a stop
// of the agent counts as stopped, whatever cut it. True when the health
// record's summary changed.
bool CountRun(Health& health, const DataCollector& collector, const RunOutcome& outcome,
              MonotonicTime started, bool stopping) {
  RunReport report;
  report.result = outcome.counted;
  if (stopping && outcome.verdict == RunOutcome::kFailed) report.result = RunResult::kStopped;
  report.end_time = WallSeconds();
  report.duration_micros = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                            started)
          .count());
  report.usage = outcome.usage;
  return health.RecordRun(collector.getGroupName(), collector.getModuleName(), report);
}

// The bound on workers: --max-jobs, or its default.
unsigned MaxJobs(const RunOptions& options) {
  return options.max_jobs == 0 ? options.collectors.jobs * kDefaultMaxJobsFactor : options.max_jobs;
}

// What the store holds of the collectors loaded at the start: each one's
// digest seeds its change detection (the waiting record's, as that one is
// sent again now), and their due times and waiting records are returned.
struct Seeded {
  std::map<CollectorKey, std::uint64_t> due;
  std::vector<Json::Value> waiting;
};
Seeded SeedFromState(StateStore& state, LoadedCollectors& loaded) {
  std::vector<CollectorKey> keys;
  keys.reserve(loaded.collectors.size());
  for (const DataCollector& collector : loaded.collectors) {
    keys.push_back(KeyOf(collector, loaded.ProgramOf(collector)));
  }
  const std::map<CollectorKey, StoredCollector> stored = state.Seed(keys);
  Seeded seeded;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto found = stored.find(keys[i]);
    if (found == stored.end()) continue;
    const StoredCollector& row = found->second;
    if (row.next_due != 0) seeded.due.emplace(keys[i], row.next_due);
    Json::Value waiting =
        row.waiting_record.empty() ? Json::Value() : ParseRecord(row.waiting_record);
    const bool waits = waiting.isObject();
    loaded.collectors[i].setMD5(waits ? row.waiting_digest : row.confirmed_digest);
    if (waits) seeded.waiting.push_back(std::move(waiting));
  }
  return seeded;
}

// The collectors of a reload, for the store: the new ones are noted at their
// runs, the removed ones leave it.
void ReseedState(StateStore& state, const LoadedCollectors& loaded) {
  std::vector<CollectorKey> keys;
  keys.reserve(loaded.collectors.size());
  for (const DataCollector& collector : loaded.collectors) {
    keys.push_back(KeyOf(collector, loaded.ProgramOf(collector)));
  }
  state.Seed(keys);
}

}  // namespace

int Run(const RunOptions& options) {
  const CollectorOptions& run = options.collectors;
  StopSignals signals(/*reload=*/true);
  UseKey(run.key_file);
  // --interval goes to every loading.
  const std::optional<unsigned long> interval =
      options.set_interval ? std::optional<unsigned long>(options.interval) : std::nullopt;
  LoadedCollectors loaded = LoadCollectors(run.configs, run.include_storage, run.run_as, interval);
  const std::unique_ptr<StateStore> state =
      OpenAgentState(options.state_dir, run.sink.output, options.state_max_bytes);
  Seeded seeded;
  if (state) seeded = SeedFromState(*state, loaded);
  Health health(ZORVCACHE_VERSION, WallSeconds());
  health.Configured(NamesOf(loaded.collectors));
  RefusedCollectors refused;
  std::atomic<bool> output_gone{false};
  std::atomic<bool> records_lost{false};  // refused, or not written
  SinkOptions sink_options = run.sink;
  sink_options.figures = &health.Delivery();
  SinkCallbacks callbacks{ReportLine,
                          [&refused, &records_lost](const std::vector<CollectorId>& ids) {
                            refused.Add(ids);
                            records_lost = true;
                          },
                          [&signals, &output_gone] {
                            output_gone = true;
                            signals.Stop();
                          }};
  if (state) {
    callbacks.confirmed = [&state](std::vector<ConfirmedRecord> records) {
      state->NoteConfirmed(records);
    };
  }
  const std::unique_ptr<RecordSink> sink = MakeSink(sink_options, std::move(callbacks));
  ApplyRunLimits(run.limits);
  const RunContainment containment(run.limits);
  health.SetDeliversToServer(IsUrl(run.sink.output));
  std::optional<MetricsWriter> metrics;
  if (!options.metrics_file.empty()) {
    metrics.emplace(
        options.metrics_file, options.metrics_interval,
        [&health, &containment] {
          HealthSnapshot snapshot = health.Snapshot(WallSeconds());
          const ContainmentState state = containment.State();
          snapshot.containment_mode = state.mode;
          snapshot.containment_reason = state.reason;
          return snapshot;
        },
        ReportLine);
  }

  const MonotonicTime deadline =
      DeadlineAfter(options.for_seconds, std::chrono::steady_clock::now());
  SystemClock clock;
  SchedulerOptions scheduling;
  scheduling.splay_percent = options.splay_percent;
  scheduling.max_runs = options.iterations;
  scheduling.warn = ReportLine;
  if (state) {
    // A collector keeps the schedule it had: due when the store says.
    scheduling.initial_due = [&seeded, &loaded](const DataCollector& collector) {
      const auto found = seeded.due.find(KeyOf(collector, loaded.ProgramOf(collector)));
      return found == seeded.due.end() ? std::uint64_t{0} : found->second;
    };
  }
  Scheduler scheduler(std::move(loaded.collectors), clock, scheduling, {});
  CurrentPrograms programs(std::make_shared<const LoadedCollectors>(std::move(loaded)));

  // Set once the loop reached --for or --iterations: the runs still out are
  // then stopped, which is no failure of their collectors.
  std::atomic<const char*> bound_reached{nullptr};
  std::atomic<bool> all_succeeded{true};
  std::atomic<std::uint64_t> runs{0};
  std::atomic<Json::ArrayIndex> records{0};
  // Goes before the sink stops: its records go out through it.
  std::optional<HealthRecords> health_records;
  // A server has no other channel for the agent's figures; standard output
  // and a file have the metrics file and status beside them.
  if (options.health_record.value_or(IsUrl(run.sink.output))) {
    health_records.emplace(
        health,
        [&](const Json::Value& made) {
          Json::Value record = made;
          if (run.decrypt && !DecryptRecordOrSay(record, records++)) all_succeeded = false;
          sink->Emit(record);
        },
        ReportLine);
  }
  auto run_one = [&](DataCollector& collector) {
    if (refused.Take(collector)) collector.setMD5("");
    const Health::Busy busy(health);
    RunOutcome outcome;
    const MonotonicTime started = std::chrono::steady_clock::now();
    // The program and the user of one loading: a reload between the two
    // cannot pair one's program with the other's user.
    const std::shared_ptr<const LoadedCollectors> current = programs.Get();
    const std::string program = current->ProgramOf(collector);
    {
      const StopSignals::Run in_run(signals);
      outcome = RunCollector(collector, program, run.limits, current->UserOf(collector));
    }
    const char* const bound = bound_reached;
    if (bound != nullptr)
      TellStopped(outcome, std::string("at the end of the loop (") + bound + ")");
    ++runs;
    if (CountRun(health, collector, outcome, started, signals.stopped()) && health_records) {
      health_records->Changed();
    }
    if (!outcome.warning.empty()) {
      ReportLine("collector " + CollectorId::Of(collector).Name() + " " + outcome.warning);
    }
    // A run cut by a stop is not a failure of the collector, and its
    // collector stays due for the next start.
    const bool cut = outcome.verdict == RunOutcome::kFailed &&
                     (signals.stopped() || outcome.counted == RunResult::kStopped);
    RunNote note;
    if (state && !cut) {
      note.next_due = DueAfterRun(collector.getNextTime(), collector.getInterval(),
                                  WallSeconds(clock.Wall() - scheduler.phase()));
    }
    if (outcome.verdict == RunOutcome::kFailed) {
      if (!signals.stopped()) {
        ReportLine("collector " + CollectorId::Of(collector).Name() + " " + outcome.problem);
        if (bound == nullptr || outcome.counted != RunResult::kStopped) all_succeeded = false;
      }
      if (state && !cut) state->NoteRun(KeyOf(collector, program), note);
      return;
    }
    // An unchanged output is the last record sent: confirmed, or waiting in
    // the sink and in the store until it is.
    if (outcome.verdict != RunOutcome::kChanged) {
      if (state) state->NoteRun(KeyOf(collector, program), note);
      return;
    }
    if (state) note.digest = RecordDigest(outcome.record);
    const Json::ArrayIndex index = records++;
    if (run.decrypt && !DecryptRecordOrSay(outcome.record, index)) all_succeeded = false;
    if (state) {
      // Waits as the sink has it, until the sink confirms that text.
      note.record = CompactJson(outcome.record);
      state->NoteRun(KeyOf(collector, program), note);
    }
    sink->Emit(outcome.record);
  };
  // A reload swaps the scheduler's collectors while the runs go on.
  auto reload = [&] {
    sink->Reopen();
    if (scheduler.DoneTaking(deadline)) return;
    try {
      auto again = std::make_shared<LoadedCollectors>(
          LoadCollectors(run.configs, run.include_storage, run.run_as, interval));
      health.CountReload();
      if (state) ReseedState(*state, *again);
      const bool configured_changed = health.Configured(NamesOf(again->collectors));
      const std::shared_ptr<const LoadedCollectors> before = programs.Get();
      const Scheduler::Reloaded counts = scheduler.Reload(
          std::move(again->collectors),
          [&again](const DataCollector& c) { return again->ProgramOf(c); },
          [&before](const DataCollector& c) { return before->ProgramOf(c); });
      programs.Set(std::move(again));
      ReportLine("configuration loaded again: " + std::to_string(counts.kept) +
                 " collectors kept with their due times, " + std::to_string(counts.fresh) +
                 " new or changed (reported at their first runs)");
      if (configured_changed && health_records) health_records->Changed();
    } catch (const std::exception& error) {
      // Every collector of the loop before is kept.
      ReportLine(std::string("the configuration cannot be loaded again (") + error.what() +
                 "); going on with the one loaded before");
    }
  };
  ReloadThread reloads(kReloadGap, reload);
  // Declared after everything its actions use, so that it goes first.
  const StopSignals::Actions actions(
      signals, [&scheduler] { scheduler.Stop(); }, [&reloads] { reloads.Request(); });
  // A signal before the actions were set found no scheduler to stop.
  if (signals.stopped()) scheduler.Stop();

  const rlim_t open_files =
      RaiseOpenFileLimit(std::max<std::size_t>(MaxJobs(options), run.jobs));
  const std::size_t jobs = WorkersWithin(run.jobs, "--jobs", open_files, ReportLine);
  // The default --max-jobs is cut quietly: nobody asked for it.
  const std::size_t max_jobs = WorkersWithin(
      std::max<std::size_t>(MaxJobs(options), jobs), "--max-jobs", open_files,
      options.max_jobs == 0 ? [](const std::string&) {} : ReportLine);
  // What waited for the output at the last stop goes now, not at its
  // collector's next run.
  for (Json::Value& record : seeded.waiting) {
    ++records;
    sink->Emit(record);
  }
  seeded.waiting.clear();
  // Counts the spare workers too, while they last.
  RunWorkers(
      scheduler, jobs, max_jobs, deadline, run_one,
      [&health](std::size_t alive) { health.SetWorkersStarted(alive); },
      [&] {
        bound_reached = clock.Monotonic() >= deadline ? "--for" : "--iterations";
        signals.EndRuns();
      });
  reloads.End();
  health_records.reset();
  sink->Stop();
  if (state) {
    // The sink's confirmations are all in: everything goes to disk now.
    const std::size_t waiting = state->WaitingCount();
    state->Close();
    if (waiting != 0) {
      ReportLine("state " + options.state_dir + ": " + std::to_string(waiting) +
                 " records wait for the output in the store, sent at the next start");
    }
  }
  metrics.reset();  // its last write holds the last runs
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
