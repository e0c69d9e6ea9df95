// SPDX-License-Identifier: Apache-2.0
// One contained run of one collector, for collect and run.
#include "loop/collector_run.h"

#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "config/configuration.h"
#include "zorvcacheclient/report_record.h"
#include "zorvcore/zorvcore.h"

namespace zorvcache {
namespace {

std::atomic<UncontainedStartHandler> uncontained_start_handler{nullptr};

std::string Bytes(std::uint64_t bytes) {
  if (bytes % (1ull << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes % (1ull << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string SignalName(int number) {
  const char* description = ::sigabbrev_np(number);
  return description != nullptr ? std::string("SIG") + description
                                : "signal " + std::to_string(number);
}

// Why the core could not start `program`, with what the error most likely
// means for a file that passed the checks before the start.
std::string StartProblem(const std::string& program, const RunAs* run_as, int error) {
  // A run as a user names it and the errno, for the program that works by
  // hand and fails under the service.
  const std::string as = run_as != nullptr ? " as user " + run_as->Name() : std::string();
  std::string problem = "failed: its program " + (program.empty() ? "" : program + " ") +
                        "cannot be started" + as + ": " + std::strerror(error);
  if (run_as != nullptr) problem += " (errno " + std::to_string(error) + ")";
  if (error == ENOEXEC) problem += " (a script needs a #! line naming its interpreter)";
  if (error == ENOENT) problem += " (it, or the interpreter its #! line names, is missing)";
  if (error == ENODEV) problem += " (/dev/null is not the null device)";
  if (run_as != nullptr && (error == EACCES || error == EPERM)) {
    problem +=
        " (that user may not execute it or a directory above it, or may not take its "
        "ids here)";
  }
  return problem;
}

// Why a run whose stream reached its deadline was cut.
std::string CutProblem(const RunLimits& limits) {
  if (TOLRAPcloseOverLimit()) {
    return "failed: its output went over the limit of " + Bytes(limits.max_output_bytes) +
           " (--max-output), so its record is dropped";
  }
  if (limits.timeout_seconds == 0) return "failed: its run was stopped, so its record is dropped";
  return "failed: it ran longer than the limit of " + std::to_string(limits.timeout_seconds) +
         " s (--timeout), so its record is dropped";
}

// Why a run that a limit of its cgroup stopped failed; empty when none did.
std::string LimitProblem(const TOLRAPcloseFigures& figures, const RunLimits& limits) {
  if (figures.stoppedByLimit == TOLRA_LIMIT_MEMORY) {
    return "failed: it went over the memory limit of " + Bytes(limits.memory_max_bytes) +
           " (--memory-max), so its record is dropped";
  }
  if (figures.stoppedByLimit == TOLRA_LIMIT_PIDS) {
    return "failed: it reached the limit of " + std::to_string(limits.pids_max) +
           " processes (--pids-max), so its record is dropped";
  }
  return std::string();
}

// What the close ended of what the program left, or empty.
std::string LeftoversNote(const TOLRAPcloseFigures& figures) {
  if (figures.leftoversEnded == 0) return std::string();
  const unsigned count = figures.leftoversEnded;
  return "left " + std::to_string(count) + (count == 1 ? " process" : " processes") +
         " running after its program ended; " + (count == 1 ? "it was" : "they were") +
         " ended (" + (figures.contained ? "its cgroup" : "process group and subreaper") + ")";
}

RunResult CutResult(const RunLimits& limits) {
  if (TOLRAPcloseOverLimit()) return RunResult::kOutputLimit;
  return limits.timeout_seconds == 0 ? RunResult::kStopped : RunResult::kTimedOut;
}

// What the processes of the run just closed used: from the run's cgroup when
// it had one, else from their wait status.
RunUsage LastRunUsage(const TOLRAPcloseFigures& contained) {
  TOLRAPcloseUsage usage{};
  TOLRAPcloseGetUsage(&usage);
  RunUsage figures;
  figures.cpu_micros = contained.contained ? contained.cpuMicros : usage.cpuMicros;
  figures.peak_memory_bytes = contained.contained && contained.memoryPeakBytes != 0
                                  ? contained.memoryPeakBytes
                                  : usage.maxResidentBytes;
  figures.output_bytes = usage.outputBytes;
  return figures;
}

}  // namespace

void SetUncontainedStartHandler(UncontainedStartHandler handler) {
  uncontained_start_handler.store(handler);
}

void ApplyRunLimits(const RunLimits& limits) {
  TOLRAPopenSetTimeout(limits.timeout_seconds, limits.grace_seconds);
  TOLRAPopenSetOutputLimit(limits.max_output_bytes);
  TOLRAPopenSetWaitAfterFailedStart(0);
}

RunOutcome RunCollector(DataCollector& collector, const std::string& program,
                        const RunLimits& limits, const RunAs* run_as) {
  RunOutcome outcome;
  // The core's setting is the thread's: set for every run, so that a run as
  // the agent never inherits an earlier run's user, nor the reverse.
  if (!ApplyRunAs(run_as)) {
    outcome.problem = std::string("failed: it cannot be set to run as ") +
                      (run_as != nullptr ? "user " + run_as->Name() : std::string("root")) + ": " +
                      std::strerror(errno);
    outcome.counted = RunResult::kCannotStart;
    return outcome;
  }
  if (!program.empty()) {
    const std::string why = ProgramProblem(program);
    if (!why.empty()) {
      outcome.problem = "failed: its program " + program + " " + why + ", so it cannot be started";
      outcome.counted = RunResult::kCannotStart;
      return outcome;
    }
  }
  Json::Value data(Json::arrayValue);
  bool unchanged = false;
  int result = -1;
  try {
    result = collector.collectData(data, unchanged);
  } catch (const std::exception& error) {
    outcome.problem = std::string("failed: its run threw ") + error.what();
    return outcome;
  } catch (...) {
    outcome.problem = "failed: its run threw an unknown exception";
    return outcome;
  }
  // The run started its program on this thread, so the core's last start
  // and containment errors are this run's.
  const int containment_error = TOLRAPopenLastContainmentError();
  if (containment_error != 0) {
    const UncontainedStartHandler handler = uncontained_start_handler.load();
    if (handler != nullptr) handler(containment_error);
  }
  if (result != 0) {
    const int start_error = TOLRAPopenLastStartError();
    outcome.counted = start_error != 0 ? RunResult::kCannotStart : RunResult::kOther;
    if (start_error != 0 && start_error == containment_error) {
      outcome.problem = std::string("failed: its cgroup cannot be made or entered: ") +
                        std::strerror(start_error) +
                        ", and with a cgroup limit set it does not run without one";
    } else if (start_error != 0) {
      outcome.problem = StartProblem(program, run_as, start_error);
    } else if (TOLRAPcloseReadError() != 0) {
      // The run closed its stream on this thread: the core's last close is
      // this run's.
      outcome.problem = std::string("failed: its output could not be read: ") +
                        std::strerror(TOLRAPcloseReadError());
    } else {
      outcome.problem = "failed: its output could not be encrypted (--verbose shows the log lines)";
    }
    return outcome;
  }
  // The library ignores how its program ended; a cut or crashed run's output
  // is not the collector's state, and its stored hash must not stand for it.
  const int status = TOLRAPcloseLastStatus();
  TOLRAPcloseFigures figures{};
  TOLRAPcloseGetFigures(&figures);
  outcome.usage = LastRunUsage(figures);
  const std::string leftovers = LeftoversNote(figures);
  if (!LimitProblem(figures, limits).empty()) {
    outcome.problem = LimitProblem(figures, limits);
    outcome.counted = figures.stoppedByLimit == TOLRA_LIMIT_MEMORY ? RunResult::kMemoryLimit
                                                                   : RunResult::kProcessLimit;
  } else if (TOLRAPcloseTimedOut()) {
    outcome.problem = CutProblem(limits);
    outcome.counted = CutResult(limits);
  } else if (status != -1 && WIFSIGNALED(status)) {
    outcome.counted = RunResult::kSignal;
    outcome.problem = "failed: its program died by " + SignalName(WTERMSIG(status)) +
                      ", so its output is likely cut and its record is dropped";
  }
  if (!outcome.problem.empty()) {
    collector.setMD5("");
    return outcome;
  }
  if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    outcome.warning = "exited with status " + std::to_string(WEXITSTATUS(status)) +
                      "; its record is kept";
  }
  outcome.counted = !outcome.warning.empty() ? RunResult::kExitStatus
                    : unchanged              ? RunResult::kUnchanged
                                             : RunResult::kChanged;
  if (!leftovers.empty()) {
    outcome.warning += (outcome.warning.empty() ? "" : "; ") + leftovers +
                       (outcome.warning.empty() ? "; its record is kept" : "");
  }
  outcome.verdict = unchanged ? RunOutcome::kUnchanged : RunOutcome::kChanged;
  if (unchanged) return outcome;
  try {
    outcome.record = MakeReportRecord(collector, std::move(data));
  } catch (const std::exception& error) {
    // The run stored the hash of a record nobody gets: its next run must be
    // reported again.
    collector.setMD5("");
    outcome.verdict = RunOutcome::kFailed;
    outcome.counted = RunResult::kOther;
    outcome.problem = std::string("failed: its record could not be made: ") + error.what();
  }
  return outcome;
}

void TellStopped(RunOutcome& outcome, const std::string& why) {
  // A stop brings a run to its deadline, which reads as the time limit (or,
  // without one, as a stop).
  if (outcome.verdict != RunOutcome::kFailed) return;
  if (outcome.counted != RunResult::kTimedOut && outcome.counted != RunResult::kStopped) return;
  outcome.counted = RunResult::kStopped;
  outcome.problem = "failed: its run was stopped " + why + ", so its record is dropped";
}

}  // namespace zorvcache
