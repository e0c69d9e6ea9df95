// SPDX-License-Identifier: Apache-2.0
// zorvcache collect: every collector once, on --jobs threads, and the report
// of the changed ones in load order.
#include <json/value.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "collector_run.h"
#include "collectors.h"
#include "report.h"
#include "sink.h"
#include "stop_signals.h"
#include "tool.h"
#include "workers.h"
#include "zorvcacheclient/zorvcacheclient.h"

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
      outcomes[i] = RunCollector(collector, loaded.ProgramOf(collector), options.limits);
    }
    const RunOutcome& outcome = outcomes[i];
    const std::string name = CollectorName(collector);
    if (!outcome.problem.empty()) ReportLine("collector " + name + " " + outcome.problem);
    if (!outcome.warning.empty()) ReportLine("collector " + name + " " + outcome.warning);
    progress.show("[" + std::to_string(++done) + "/" + std::to_string(collectors.size()) + "] " +
                  name);
  };
  RunEach(collectors.size(), std::max(options.jobs, 1u), run_one,
          [&signals] { return signals.stopped(); });
  progress.clear();
}

}  // namespace

int Collect(const CollectOptions& options) {
  const CollectorOptions& collect = options.collectors;
  StopSignals signals(/*reload=*/false);
  UseKey(collect.keyFile);
  LoadedCollectors loaded = LoadCollectors(collect);
  std::unique_ptr<RecordSink> sink;
  if (collect.sink.output != "-") sink = MakeSink(collect.sink, {ReportLine, nullptr});
  ApplyRunLimits(collect.limits);

  std::vector<DataCollector> collectors;
  while (!loaded.queue.empty()) collectors.push_back(loaded.queue.pop());
  std::vector<RunOutcome> outcomes(collectors.size());
  RunAll(collectors, loaded, collect, signals, outcomes);

  // Every collector's first run is a change (no hash yet), so a run that
  // adds no record has failed.
  Json::Value report(Json::arrayValue);
  bool all_collected = !signals.stopped();
  for (RunOutcome& outcome : outcomes) {
    if (outcome.result == RunOutcome::kChanged) {
      report.append(std::move(outcome.record));
    } else {
      all_collected = false;
    }
  }
  if (signals.stopped()) ReportLine("stopped by a signal: the report holds the runs that ended");
  bool all_decrypted = true;
  if (collect.decrypt) {
    for (Json::ArrayIndex i = 0; i < report.size(); ++i) {
      all_decrypted = DecryptRecordOrSay(report[i], i) && all_decrypted;
    }
  }
  if (!sink) {
    WriteJson(report, options.pretty);
  } else {
    for (const Json::Value& record : report) sink->Emit(record);
    const bool delivered = sink->Flush(std::chrono::seconds(options.retryForSeconds));
    sink->Stop();
    if (!delivered) {
      ReportLine("the report did not reach its output within " +
                 std::to_string(options.retryForSeconds) + " s (--retry-for)");
      return kExitUndelivered;
    }
  }
  return all_collected && all_decrypted ? kExitOk : kExitPartial;
}

}  // namespace zorvcache
