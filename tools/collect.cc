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
#include <thread>
#include <vector>

#include "collector_run.h"
#include "containment.h"
#include "collectors.h"
#include "report.h"
#include "sink.h"
#include "stop_signals.h"
#include "tool.h"
#include "zorvcacheclient/zorvcacheclient.h"

namespace zorvcache {

namespace {

// Runs every collector once, `jobs` at a time, into `outcomes` (by index).
// A stop leaves the collectors not yet started without an outcome.
void RunAll(std::vector<DataCollector>& collectors, const LoadedCollectors& loaded,
            const CollectorOptions& options, StopSignals& signals,
            std::vector<RunOutcome>& outcomes) {
  // Each fetch-and-increment hands out a different index, so no two threads touch the same
  // collector or outcome and neither vector needs a lock. This holds only while both vectors keep
  // their size.
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  Progress progress;
  auto work = [&] {
    // The index is claimed before the stop is checked, so a stop seen here leaves that slot with
    // its default outcome.
    for (std::size_t i = next++; i < collectors.size() && !signals.stopped(); i = next++) {
      DataCollector& collector = collectors[i];
      {
        const StopSignals::Run run(signals);
        outcomes[i] = RunCollector(collector, loaded.ProgramOf(collector), options.limits);
      }
      const RunOutcome& outcome = outcomes[i];
      if (!outcome.problem.empty()) ReportLine("collector " + CollectorName(collector) + " " + outcome.problem);
      if (!outcome.warning.empty()) ReportLine("collector " + CollectorName(collector) + " " + outcome.warning);
      // Counts finished runs, not positions: if the third of three collectors ends first, it shows
      // as [1/3].
      progress.show("[" + std::to_string(++done) + "/" + std::to_string(collectors.size()) +
                    "] " + CollectorName(collector));
    }
  };
  // With 3 collectors, jobs 0 gives 1 thread and jobs 8 gives 3. With no collectors the result is
  // 0, no worker starts, and the call to work() below returns at once.
  const std::size_t threads = std::min<std::size_t>(std::max(options.jobs, 1u), collectors.size());
  std::vector<std::thread> workers;
  // Starts at 1 because the calling thread does a share of the work itself.
  for (std::size_t i = 1; i < threads; ++i) workers.emplace_back(work);
  work();
  // The workers hold references to this function's locals, and the caller reads the outcomes next,
  // so all must have ended before returning.
  for (std::thread& worker : workers) worker.join();
  progress.clear();
}

}  // namespace

int Collect(const CollectOptions& options) {
  const CollectorOptions& collect = options.collectors;
  StopSignals signals(/*reload=*/false);
  UseKey(collect.keyFile);
  LoadedCollectors loaded = LoadCollectors(collect);
  std::unique_ptr<RecordSink> sink;
  // A null sink stands for "-" and selects the WriteJson() branch below.
  if (collect.sink.output != "-") sink = MakeSink(collect.sink, {ReportLine, nullptr});
  ApplyRunLimits(collect.limits);
  const RunContainment containment(collect.limits);

  // Taken out in queue order, which the outcomes share by index, so the report keeps that order
  // whichever run ends first.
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
      // The call stands left of && so that one failure doesn't skip decrypting the later records.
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
      // Takes precedence over kExitPartial, even when some collectors failed too.
      return kExitUndelivered;
    }
  }
  return all_collected && all_decrypted ? kExitOk : kExitPartial;
}

}  // namespace zorvcache
