// SPDX-License-Identifier: Apache-2.0
// One contained run of one collector, as `collect` and `run` make it.
//
// The program is checked before the library is asked to start it, and the
// core's own start, which alone knows what exec does (a file without a #!
// line, a missing interpreter, no process to be had), returns at once when it
// fails: the library's wait after a failed start is turned off. The run's time
// and output limits come from the core, and a run whose output was cut (deadline,
// output limit, a stop), whose program died by a signal, that a cgroup limit
// stopped, or that threw is a failed run: its record is dropped and the
// collector's hash cleared, so its next good run is reported in full. A program
// that exited with a non-zero status keeps its record, with a warning.
#ifndef ZORVCACHE_TOOLS_LOOP_COLLECTOR_RUN_H_
#define ZORVCACHE_TOOLS_LOOP_COLLECTOR_RUN_H_

#include <json/value.h>

#include <cstdint>
#include <string>

#include "config/run_as.h"
#include "health/health.h"
#include "zorvcacheclient/data_collector.h"

namespace zorvcache {

// Limits of every collector's run; 0 means no limit.
struct RunLimits {
  unsigned int timeout_seconds = 60;
  unsigned int grace_seconds = 5;
  std::uint64_t max_output_bytes = 64ull << 20;
  // Containment (see containment.h): "auto", "none" or a cgroup directory,
  // and the limits of each run's cgroup.
  std::string cgroup = "auto";
  std::uint64_t memory_max_bytes = 0;
  std::uint64_t pids_max = 0;
};

// Makes the core apply `limits` to the programs started from now on, and turns
// off the library's wait after a failed start: a collector that cannot start
// fails at once and is tried again at its next due time like any failed run.
void ApplyRunLimits(const RunLimits& limits);

// What is called, on the run's thread, after a run whose program the core
// could not place in a cgroup of its own, with the errno it gave
// (TOLRAPopenLastContainmentError). The containment in force sets it.
using UncontainedStartHandler = void (*)(int error);
void SetUncontainedStartHandler(UncontainedStartHandler handler);

// What one run gives its caller. `verdict` says what becomes of the run's
// record (sent when changed, dropped with the collector's hash when failed);
// `counted` says how the run ended, for the figures. They differ: a program
// that exited with a non-zero status keeps its record and counts as
// kExitStatus.
struct RunOutcome {
  enum Verdict { kChanged, kUnchanged, kFailed };
  Verdict verdict = kFailed;
  Json::Value record;   // the report record, when changed
  std::string problem;  // why the run failed: follows "collector G/M "
  std::string warning;  // something to say of a run that counts, likewise
  // The run as the figures count it (a non-zero exit is kExitStatus although
  // its record is kept), and what its processes used.
  RunResult counted = RunResult::kOther;
  RunUsage usage;
};

// Runs `collector` once on the calling thread. `program` is its program path
// when known; it is checked first, and a program that cannot be started is a
// failed run at once (empty: not checked). `limits` are named in the problem
// of a run they cut. The program runs as `run_as` (null: as the agent), who
// is named when it cannot be started.
RunOutcome RunCollector(DataCollector& collector, const std::string& program,
                        const RunLimits& limits, const RunAs* run_as = nullptr);

// Makes `outcome`, of a run cut because the agent was stopping, say so
// (`why`: what stopped it, as "by a signal to zorvcache") and count as stopped,
// instead of naming the limit its cut deadline stands for. Other outcomes
// are left as they are.
void TellStopped(RunOutcome& outcome, const std::string& why);

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_LOOP_COLLECTOR_RUN_H_
