// SPDX-License-Identifier: Apache-2.0
// zorvcache collect: every collector once, on --jobs threads, and the report
// of the changed ones in load order.
#include "commands/collect.h"

#include <json/value.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commands/agent_state.h"
#include "common/collector_id.h"
#include "common/exit_status.h"
#include "common/key.h"
#include "common/record_decryption.h"
#include "config/collectors.h"
#include "loop/collector_run.h"
#include "loop/containment.h"
#include "loop/stop_signals.h"
#include "loop/workers.h"
#include "output/json_output.h"
#include "output/progress.h"
#include "output/report_line.h"
#include "sinks/sink.h"
#include "state/state_store.h"
#include "zorvcacheclient/zorvcacheclient.h"
#include "zorvcore/zorvcore.h"

namespace zorvcache {

namespace {

// Runs every collector once, `jobs` at a time, into `outcomes` (by index).
// A stop leaves the collectors not yet started without an outcome.
void RunAll(std::vector<DataCollector>& collectors, const LoadedCollectors& loaded,
            const CollectorOptions& options, StopSignals& signals,
            std::vector<RunOutcome>& outcomes) {
  std::atomic<std::size_t> done{0};
  Progress progress;
  auto run_one = [&](std::size_t i) {
    DataCollector& collector = collectors[i];
    {
      const StopSignals::Run run(signals);
      outcomes[i] = RunCollector(collector, loaded.ProgramOf(collector), options.limits,
                                 loaded.UserOf(collector));
    }
    if (signals.stopped()) TellStopped(outcomes[i], "by a signal to zorvcache");
    const RunOutcome& outcome = outcomes[i];
    const std::string name = CollectorId::Of(collector).Name();
    if (!outcome.problem.empty()) ReportLine("collector " + name + " " + outcome.problem);
    if (!outcome.warning.empty()) ReportLine("collector " + name + " " + outcome.warning);
    progress.Show("[" + std::to_string(++done) + "/" + std::to_string(collectors.size()) + "] " +
                  name);
  };
  RunEach(collectors.size(), std::max(options.jobs, 1u), run_one,
          [&signals] { return signals.stopped(); });
  progress.Clear();
}

// Prints the report on standard output, record by record, each released
// once written. A record that cannot be written (memory exhausted) is a failed
// run of its collector, and the report stays valid without it. Returns false
// when a record was left out or could not be decrypted.
bool PrintReport(Json::Value& report, bool decrypt, bool pretty) {
  bool all = true;
  Json::ArrayIndex shown = 0;
  JsonArrayOutput output(pretty);
  for (Json::Value& record : report) {
    std::string reason;
    try {
      if (decrypt) all = DecryptRecordOrSay(record, shown) && all;
    } catch (const std::exception& error) {
      reason = error.what();
    }
    if (reason.empty() && output.Append(record, reason)) {
      ++shown;
    } else {
      ReportLine("collector " + CollectorId::Of(record).Name() +
                 " failed: its record could not be written (" + reason + ")");
      all = false;
    }
    record = Json::Value();
  }
  output.Close();
  return all;
}

// Hands the report to the sink and waits until it arrived, for --retry-for at
// most; SIGINT or SIGTERM end the wait, and the sink's last attempt follows.
// Returns kExitOk when every record arrived, kExitOutput when a file could not
// be written and kExitUndelivered when a record did not reach its server.
ExitStatus Deliver(const Json::Value& report, RecordSink& sink, StopSignals& signals,
                   const CollectOptions& options) {
  for (const Json::Value& record : report) sink.Emit(record);
  {
    // Cleared before the sink stops, so that no signal reaches it after.
    const StopSignals::Actions end_flush(
        signals, [&sink] { sink.EndFlush(); }, nullptr);
    if (!signals.stopped()) sink.Flush(std::chrono::seconds(options.retry_for_seconds));
  }
  const bool delivered = sink.Stop();
  const std::string& output = options.collectors.sink.output;
  if (delivered) return kExitOk;
  if (!IsUrl(output)) {
    ReportLine("the report could not be written to " + output);
    return kExitOutput;
  }
  ReportLine("the report did not reach its output " +
             (signals.stopped()
                  ? std::string("before the stop (SIGINT or SIGTERM)")
                  : "within " + std::to_string(options.retry_for_seconds) + " s (--retry-for)"));
  return kExitUndelivered;
}

// Gives each collector the digest of what its output confirmed, so that an
// unchanged output is not reported again. Returns the records still waiting
// from an earlier collect, by collector.
std::vector<std::string> SeedFromState(StateStore& state, std::vector<DataCollector>& collectors,
                                       const std::vector<CollectorKey>& keys) {
  const std::map<CollectorKey, StoredCollector> seeded = state.Seed(keys);
  std::vector<std::string> waiting(collectors.size());
  for (std::size_t i = 0; i < collectors.size(); ++i) {
    const auto found = seeded.find(keys[i]);
    if (found == seeded.end()) continue;
    collectors[i].setMD5(found->second.confirmed_digest);
    waiting[i] = found->second.waiting_record;
  }
  return waiting;
}

}  // namespace

int Collect(const CollectOptions& options) {
  const CollectorOptions& collect = options.collectors;
  StopSignals signals(/*reload=*/false);
  UseKey(collect.key_file);
  LoadedCollectors loaded =
      LoadCollectors(collect.configs, collect.include_storage, collect.run_as);
  const std::unique_ptr<StateStore> state =
      OpenAgentState(options.state_dir, collect.sink.output, options.state_max_bytes);
  std::unique_ptr<RecordSink> sink;
  if (collect.sink.output != "-") {
    SinkCallbacks callbacks{ReportLine, nullptr, nullptr};
    if (state) {
      callbacks.confirmed = [&state](std::vector<ConfirmedRecord> records) {
        state->NoteConfirmed(records);
      };
    }
    sink = MakeSink(collect.sink, std::move(callbacks));
  }
  ApplyRunLimits(collect.limits);
  const RunContainment containment(collect.limits);

  std::vector<DataCollector> collectors = std::move(loaded.collectors);
  std::vector<CollectorKey> keys;
  std::vector<std::string> waiting;
  if (state) {
    for (const DataCollector& collector : collectors)
      keys.push_back(KeyOf(collector, loaded.ProgramOf(collector)));
    waiting = SeedFromState(*state, collectors, keys);
  }
  std::vector<RunOutcome> outcomes(collectors.size());
  RunAll(collectors, loaded, collect, signals, outcomes);

  // Without a store every collector's first run is a change (no hash yet),
  // so a run that adds no record has failed; with one, an unchanged run
  // counts, and a record still waiting from an earlier collect goes with
  // the report when its collector's run made none.
  Json::Value report(Json::arrayValue);
  bool all_collected = !signals.stopped();
  const unsigned long now = static_cast<unsigned long>(std::time(nullptr));
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    RunOutcome& outcome = outcomes[i];
    if (state && outcome.verdict != RunOutcome::kFailed) {
      RunNote note;
      collectors[i].increaseNextTime(now);
      note.next_due = collectors[i].getNextTime();
      if (outcome.verdict == RunOutcome::kChanged) {
        note.digest = RecordDigest(outcome.record);
        note.record = CompactJson(outcome.record);
      } else {
        // Back to what the output confirmed: an older waiting record is stale.
        note.clear_waiting = true;
      }
      state->NoteRun(keys[i], note);
    }
    if (outcome.verdict == RunOutcome::kChanged) {
      report.append(std::move(outcome.record));
    } else {
      if (outcome.verdict == RunOutcome::kFailed) {
        all_collected = false;
        if (state && !waiting[i].empty()) {
          Json::Value record = ParseRecord(waiting[i]);
          if (record.isObject()) report.append(std::move(record));
        }
      } else if (!state) {
        all_collected = false;
      }
    }
  }
  if (signals.stopped()) ReportLine("stopped by a signal: the report holds the runs that ended");
  if (!sink) {
    const bool all_shown = PrintReport(report, collect.decrypt, options.pretty);
    return all_collected && all_shown ? kExitOk : kExitPartial;
  }
  const ExitStatus delivery = Deliver(report, *sink, signals, options);
  // The sink's confirmations are all in: everything goes to disk now.
  sink.reset();
  if (state) state->Close();
  if (delivery != kExitOk) return delivery;
  return all_collected ? kExitOk : kExitPartial;
}

}  // namespace zorvcache
