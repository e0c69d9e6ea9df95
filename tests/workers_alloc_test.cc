// SPDX-License-Identifier: Apache-2.0
// The worker pool of `zorvcache run` under allocation failure: the nth
// allocation from the pool's start fails, for n = 1, 2, ... up to the first
// worker the pool adds beyond --jobs, and the pool never ends the process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "loop/clock.h"
#include "loop/scheduler.h"
#include "loop/workers.h"
#include "support/alloc_failure.h"

namespace {

using zorvtest::FailNthAllocation;

// No start of the pool makes anywhere near this many allocations before it
// grows; reaching it means the sweep never ends.
constexpr unsigned long kSweepLimit = 10000;

// What one start of the pool came to.
struct Outcome {
  bool fired = false;                  // the armed allocation failed
  bool threw = false;                  // RunWorkers threw
  std::string error;                   // what it threw
  std::size_t runs = 0;                // runs started
  std::size_t alive_at_first_run = 0;  // workers alive as the first run began
};

// One worker (--jobs 1), up to two, and two collectors due at once: the
// worker takes the first, and as none is left waiting the pool starts a
// second worker, which is where the nth allocation (n > 0) may fail. The
// failure is taken back once the second worker is alive, so that nothing
// after the growth fails. The runs stop the pool after the second. Until
// then only one thread allocates at a time (the pool's, then the worker's,
// each waiting for the other's lock), so the count is the same at every start.
Outcome StartPool(unsigned long n) {
  CollectorQueue queue;
  queue.push(DataCollector("zorvworkers", "first", "/bin/true", 3600));
  queue.push(DataCollector("zorvworkers", "second", "/bin/true", 3600));
  zorvcache::SystemClock clock;
  zorvcache::SchedulerOptions options;
  options.splay_percent = 0;
  zorvcache::Scheduler scheduler(std::move(queue), clock, options);
  std::atomic<std::size_t> runs{0};
  std::atomic<std::size_t> most_alive{0};
  std::atomic<std::size_t> alive_at_first_run{0};
  const std::function<void(DataCollector&)> run = [&](DataCollector&) {
    const std::size_t before = runs.fetch_add(1);
    if (before == 0) alive_at_first_run = most_alive.load();
    if (before == 1) scheduler.Stop();
  };
  std::optional<FailNthAllocation> fail;
  std::atomic<bool> fired{false};
  const std::function<void(std::size_t)> alive = [&](std::size_t now_alive) {
    if (now_alive > most_alive.load()) most_alive = now_alive;
    // Called with the pool's lock held, before the new worker can act.
    if (now_alive == 2 && fail) {
      fired = fail->fired();
      fail.reset();
    }
  };
  Outcome outcome;
  if (n > 0) fail.emplace(n);
  try {
    zorvcache::RunWorkers(scheduler, 1, 2, zorvcache::MonotonicTime::max(), run, alive);
  } catch (const std::exception& error) {
    outcome.threw = true;
    outcome.error = error.what();
  }
  outcome.fired = fired.load() || (fail && fail->fired());
  fail.reset();
  outcome.runs = runs.load();
  outcome.alive_at_first_run = alive_at_first_run.load();
  return outcome;
}

// A worker that cannot be added while another runs is only missed: the pool
// goes on with the one it has, which runs both collectors, and RunWorkers
// returns as usual. Before that, a failure ends the start with an exception
// and no run; after it, nothing fails.
TEST(WorkersUnderAllocationFailure, AWorkerThatCannotBeAddedIsOnlyMissed) {
  if (!zorvtest::AllocationFailureAvailable()) {
    GTEST_SKIP() << "the process's allocator is not the harness's (a memory checker replaced it)";
  }
  const Outcome unarmed = StartPool(0);
  ASSERT_FALSE(unarmed.threw) << unarmed.error;
  ASSERT_EQ(unarmed.runs, 2u);
  unsigned long missed_growths = 0;
  unsigned long n = 1;
  for (; n < kSweepLimit; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    const Outcome outcome = StartPool(n);
    if (outcome.threw) {
      EXPECT_EQ(outcome.runs, 0u) << outcome.error;
    } else {
      EXPECT_EQ(outcome.runs, 2u);
    }
    if (!outcome.threw && outcome.alive_at_first_run == 1) ++missed_growths;
    if (HasFailure() || !outcome.fired) break;
  }
  EXPECT_LT(n, kSweepLimit) << "the sweep did not end";
  // The growth's allocations were among those that failed.
  EXPECT_GT(missed_growths, 0u);
}

}  // namespace
