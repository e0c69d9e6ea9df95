// SPDX-License-Identifier: Apache-2.0
// One collector's run as the command makes it: what a run that fails before
// or after its program starts is called, and that it never waits.
#include "loop/collector_run.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <string>

#include "support/no_new_processes.h"
#include "support/temp_dir.h"
#include "zorvcacheclient/data_collector.h"
#include "zorvcore/zorvcore.h"

namespace {

using zorvcache::RunCollector;
using zorvcache::RunLimits;
using zorvcache::RunOutcome;
using zorvtest::TempDir;

// Long enough that a run that waits it cannot pass for one that did not.
constexpr unsigned long kInterval = 3;
constexpr long long kAtOnceMs = 2000;

struct Timed {
  RunOutcome outcome;
  long long ms = 0;
};

Timed TimedRun(const std::string& program) {
  DataCollector collector("g", "m", program, kInterval);
  const auto start = std::chrono::steady_clock::now();
  Timed timed;
  timed.outcome = RunCollector(collector, program, RunLimits{});
  timed.ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - start)
                 .count();
  return timed;
}

class CollectorRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = zorvtest::UseTestKey();
    zorvcache::ApplyRunLimits(RunLimits{});
  }
  void TearDown() override {
    TOLRAPopenSetWaitAfterFailedStart(1);
    TOLRAPopenSetTimeout(0, 0);
    TOLRAPopenSetOutputLimit(0);
    zorvtest::UseTestKey();
  }

  std::string key_;
  TempDir dir_;
};

// No process to be had passes every check before the start: only the start
// itself can tell.
TEST_F(CollectorRunTest, StartWithoutAProcessToBeHadFailsAtOnceNamingWhy) {
  const std::string failure = zorvtest::InChildWithoutNewProcesses([] {
    const Timed timed = TimedRun("/bin/true");
    EXPECT_EQ(timed.outcome.verdict, RunOutcome::kFailed);
    EXPECT_EQ(timed.outcome.problem,
              "failed: its program /bin/true cannot be started: Resource temporarily unavailable");
    EXPECT_LT(timed.ms, kAtOnceMs);
  });
  if (failure.rfind("skip: ", 0) == 0) GTEST_SKIP() << failure.substr(6);
  EXPECT_EQ(failure, "");
}

// The start error of one run is not taken for the cause of the next run's
// failure on the same thread.
TEST_F(CollectorRunTest, FailureAfterOneThatCannotStartIsNotCalledAStartFailure) {
  const std::string empty = dir_.write("empty", "", 0755);
  const Timed failed_start = TimedRun(empty);
  EXPECT_EQ(failed_start.outcome.problem,
            "failed: its program " + empty +
                " cannot be started: Exec format error (a script needs a #! line naming its "
                "interpreter)");
  EXPECT_LT(failed_start.ms, kAtOnceMs);
  TOLRACryptSetKeyFile(dir_.file("no-such.key").c_str());
  const Timed keyless = TimedRun(dir_.script("good", "echo good"));
  EXPECT_EQ(keyless.outcome.verdict, RunOutcome::kFailed);
  EXPECT_EQ(keyless.outcome.problem,
            "failed: its output could not be encrypted (--verbose shows the log lines)");
}

// A read of the program's output that fails is said as such, with the
// system's reason, never as output that could not be encrypted. A watched
// stream (a time limit is set) waits for the output in poll, which fails with
// EINVAL once the process may hold fewer descriptors than it polls: the
// program lowers its host's limit to 0 with prlimit after printing a line, so
// the host's next read fails before the end of the output.
TEST_F(CollectorRunTest, OutputThatCannotBeReadIsSaidSoWithTheReason) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const std::string program = dir_.script(
      "readerror", "echo cut\nprlimit --pid $PPID --nofile=0:" +
                       std::to_string(static_cast<unsigned long>(saved.rlim_max)) + "\necho more");
  RunLimits limits;
  limits.timeout_seconds = 120;
  zorvcache::ApplyRunLimits(limits);
  DataCollector collector("g", "m", program, kInterval);
  const RunOutcome outcome = RunCollector(collector, program, limits);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(outcome.verdict, RunOutcome::kFailed);
  EXPECT_EQ(outcome.counted, zorvcache::RunResult::kOther);
  EXPECT_EQ(outcome.problem,
            std::string("failed: its output could not be read: ") + std::strerror(EINVAL));
  EXPECT_EQ(TOLRAPcloseReadError(), EINVAL);
  // The next close on the thread tells of its own reads.
  const std::string good = dir_.script("good", "echo good");
  DataCollector good_collector("g", "good", good, kInterval);
  EXPECT_EQ(RunCollector(good_collector, good, limits).verdict, RunOutcome::kChanged);
  EXPECT_EQ(TOLRAPcloseReadError(), 0);
}

}  // namespace
