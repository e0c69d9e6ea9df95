// SPDX-License-Identifier: Apache-2.0
// The scheduler of `zorvcache run`: due times, splay, clock steps and the
// workers that share it, driven by simulated and by real clocks.
#include "loop/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loop/clock.h"
#include "loop/workers.h"
#include "support/temp_dir.h"

namespace {

using std::chrono::seconds;
using zorvcache::kEndOfClock;
using zorvcache::MonotonicTime;
using zorvcache::Scheduler;
using zorvcache::SchedulerOptions;
using zorvcache::SimulatedClock;
using zorvcache::WallSeconds;
using zorvcache::WallTime;

// Simulated wall clocks begin at this second, and expected times are mostly given as seconds after
// it. The difference is unsigned, so a wall time before kStart would wrap; the test that steps the
// clock back a day therefore compares absolute times.
constexpr std::uint64_t kStart = 1'700'000'000;
constexpr auto kDay = std::chrono::hours(24);

// `group` stands last because it has a default: rows can be written {"a", 10}, and a test that
// cares about the group adds it as a third value.
struct Config {
  std::string module;
  std::uint64_t interval;
  std::string group = "basic";
};

// The order of `configs` matters: collectors due in the same second are handed out in the order
// they were queued, and many expectations below rest on that.
CollectorQueue MakeQueue(const std::vector<Config>& configs) {
  CollectorQueue queue;
  for (const Config& config : configs) {
    queue.push(DataCollector(config.group, config.module, "/bin/true", config.interval));
  }
  return queue;
}

// With a splay of 0 percent the first runs are due at the start, so run times can be predicted to
// the second. `warnings` is captured as a bare pointer, so the vector has to outlive the scheduler
// that holds these options.
SchedulerOptions NoSplay(std::vector<std::string>* warnings = nullptr) {
  SchedulerOptions options;
  options.splay_percent = 0;
  if (warnings != nullptr) {
    options.warn = [warnings](const std::string& text) { warnings->push_back(text); };
  }
  return options;
}

// The equality lets whole vectors of runs be compared at once, which checks order and times
// together.
struct RunAt {
  std::string module;
  std::uint64_t at;  // seconds after kStart
  bool operator==(const RunAt& other) const { return module == other.module && at == other.at; }
};

// gtest picks this up to print a failed comparison as a@10 instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const RunAt& run) {
  return out << run.module << "@" << run.at;
}

// Takes and finishes `count` runs on one thread; each run lasts `duration`.
std::vector<RunAt> RunSimulated(Scheduler& scheduler, SimulatedClock& clock, std::size_t count,
                                seconds duration = seconds(0)) {
  std::vector<RunAt> runs;
  for (std::size_t i = 0; i < count; ++i) {
    // On a SimulatedClock the call moves time forward itself until a collector is due, so one
    // thread is enough. It has no deadline here and comes back empty when the scheduler hands out
    // no more, as when max_runs is reached; the result is then shorter than `count`.
    std::optional<DataCollector> collector = scheduler.TakeDue();
    if (!collector) break;
    // Noted before the clock advances, so `at` is the second the run started in, not the one it
    // ended in.
    runs.push_back({collector->getModuleName(), WallSeconds(clock.Wall()) - kStart});
    // Time has to pass between taking and finishing: Finish works out the next due time from the
    // clock, and that is how the scheduler sees a run as `duration` long.
    clock.Advance(duration);
    scheduler.Finish(*collector);
  }
  return runs;
}

// With runs of 3 s and an interval of 10, "b" is due at 0 but starts at 3, once "a" is done; its
// next start is 13 only because "a" again takes 10 to 13. With an interval of 2 and runs of 3 s,
// the run from 0 ends at 3, past the due time 2, so the next is 4; that one ends at 7, past 6, so
// the next is 8.
TEST(Scheduler, RunsCollectorsInDueOrderAnIntervalAfterEachRunStarted) {
  const struct {
    const char* name;
    std::vector<Config> configs;
    seconds duration;
    std::vector<RunAt> expected;
  } rows[] = {
      {"all due at start in loading order, then by due time",
       {{"a", 10}, {"b", 25}, {"c", 10}},
       seconds(0),
       {{"a", 0},
        {"b", 0},
        {"c", 0},
        {"a", 10},
        {"c", 10},
        {"a", 20},
        {"c", 20},
        {"b", 25},
        {"a", 30}}},
      {"the interval counts from the due time, however long the run",
       {{"a", 10}, {"b", 10}},
       seconds(3),
       {{"a", 0}, {"b", 3}, {"a", 10}, {"b", 13}, {"a", 20}}},
      {"a run that lasts past its next due time skips it",
       {{"a", 2}},
       seconds(3),
       {{"a", 0}, {"a", 4}, {"a", 8}}},
      {"interval 1 runs every second", {{"a", 1}}, seconds(0), {{"a", 0}, {"a", 1}, {"a", 2}}},
  };
  // Each row gets a clock and scheduler of its own, since both carry state from run to run.
  for (const auto& row : rows) {
    SimulatedClock clock{seconds(kStart)};
    Scheduler scheduler(MakeQueue(row.configs), clock, NoSplay());
    EXPECT_EQ(RunSimulated(scheduler, clock, row.expected.size(), row.duration), row.expected)
        << row.name;
  }
}

// A due time kept from an earlier start (a state store) replaces the first
// due time of the splay; one in the past is due at once, one further away than
// the interval (a wall clock set back since) is pulled in.
TEST(Scheduler, KeptDueTimesSurviveARestart) {
  const struct {
    const char* name;
    std::uint64_t interval;
    std::uint64_t kept_due;   // seconds since the epoch; 0: none kept
    std::uint64_t first_run;  // seconds after kStart
  } rows[] = {
      {"none kept: at the start", 3600, 0, 0},
      {"last run 10 minutes ago: 50 minutes after the start", 3600, kStart + 3000, 3000},
      {"due in the past: at the start", 3600, kStart - 7200, 0},
      {"due long past: at the start", 2, 1, 0},
      {"due further away than the interval: pulled in to one interval", 3600, kStart + 100 * 3600,
       3600},
  };
  for (const auto& row : rows) {
    SimulatedClock clock{seconds(kStart)};
    SchedulerOptions options = NoSplay();
    options.initial_due = [&row](const DataCollector&) { return row.kept_due; };
    Scheduler scheduler(MakeQueue({{"a", row.interval}}), clock, options);
    const std::optional<DataCollector> taken =
        scheduler.TakeDue(clock.Monotonic() + seconds(row.first_run) + seconds(5));
    ASSERT_TRUE(taken.has_value()) << row.name;
    EXPECT_EQ(WallSeconds(clock.Wall()) - kStart, row.first_run) << row.name;
  }
}

// Due times are whole seconds, but a start in the middle of a second keeps
// its point of the second: the first run comes the splay after the start to
// the nanosecond, and every gap after it is a whole interval, the first too.
TEST(Scheduler, AStartInTheMiddleOfASecondKeepsWholeIntervalsFromTheStart) {
  const struct {
    const char* name;
    std::uint64_t interval;
    unsigned splay_percent;
  } rows[] = {
      {"interval 1, no splay", 1, 0},
      {"interval 3, no splay", 3, 0},
      {"interval 60, splayed", 60, 100},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SimulatedClock clock{seconds(kStart)};
    clock.Advance(std::chrono::milliseconds(630));
    SchedulerOptions options;
    options.splay_percent = row.splay_percent;
    options.host_seed = "host";
    const MonotonicTime start = clock.Monotonic();
    Scheduler scheduler(MakeQueue({{"a", row.interval}}), clock, options);
    std::vector<MonotonicTime> runs;
    for (int i = 0; i < 4; ++i) {
      std::optional<DataCollector> collector = scheduler.TakeDue();
      ASSERT_TRUE(collector);
      runs.push_back(clock.Monotonic());
      scheduler.Finish(*collector);
    }
    const seconds splay(
        zorvcache::SplayOffset("host", "basic", "a", row.interval, row.splay_percent));
    EXPECT_EQ(runs[0] - start, splay);
    for (std::size_t i = 1; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i] - runs[i - 1], seconds(row.interval)) << "gap " << i;
    }
  }
}

// The scheduler keeps its own heap; its order must be the library queue's:
// by due time, and collectors due in one second in the order they were
// queued. Many collectors with few distinct intervals make many ties.
TEST(Scheduler, TakesCollectorsInTheOrderOfTheLibrarysQueue) {
  constexpr std::size_t kCollectors = 300;
  constexpr std::size_t kRuns = 3000;
  const std::uint64_t intervals[] = {1, 2, 3, 5, 7, 60};
  std::vector<Config> configs;
  for (std::size_t i = 0; i < kCollectors; ++i) {
    // i * 7 alone cycles through the six intervals in step with i; i / 13 shifts that cycle by one
    // every 13 collectors, so neighbours in the queue do not follow one fixed pattern. For example
    // i = 12 gives index 0 and i = 13 gives index 2.
    configs.push_back({"m" + std::to_string(i), intervals[(i * 7 + i / 13) % 6]});
  }
  SimulatedClock clock{seconds(kStart)};
  Scheduler scheduler(MakeQueue(configs), clock, NoSplay());
  const std::vector<RunAt> runs = RunSimulated(scheduler, clock, kRuns);

  // The model to compare with: the library's own queue, worked by hand with runs that take no
  // time.
  CollectorQueue queue;
  {
    CollectorQueue loaded = MakeQueue(configs);
    while (!loaded.empty()) {
      DataCollector collector = loaded.pop();
      // Every collector gets the same due time and is pushed back in the order it was popped, so
      // the model starts as one big tie, as the scheduler does without splay.
      collector.setNextTime(kStart);
      queue.push(collector);
    }
  }
  std::vector<RunAt> expected;
  std::uint64_t now = kStart;
  while (expected.size() < kRuns) {
    DataCollector collector = queue.pop();
    // Time jumps to the due time of the collector at hand and never goes back, as on the simulated
    // clock.
    now = std::max<std::uint64_t>(now, collector.getNextTime());
    expected.push_back({collector.getModuleName(), now - kStart});
    // The model shares the step to the next due time with the scheduler, so a mismatch points at
    // the order of taking and not at the interval arithmetic, which has a test of its own.
    zorvcache::AdvanceAfterRun(collector, WallTime(seconds(now)));
    queue.push(collector);
  }
  EXPECT_EQ(runs, expected);
}

// A worker kept for late collectors takes one only a second past its due
// time while the on-time workers are all out; as soon as one is back, at once.
TEST(Scheduler, WhileOnTimeRunsAreOutOnlyALateCollectorIsHandedOut) {
  SimulatedClock clock{seconds(kStart)};
  Scheduler scheduler(MakeQueue({{"a", 60}, {"b", 60}, {"c", 60}}), clock, NoSplay());
  // "a" stays out until Finish below, which is what holds the single on-time place.
  const std::optional<DataCollector> a = scheduler.TakeDue();
  ASSERT_TRUE(a);
  EXPECT_EQ(WallSeconds(clock.Wall()), kStart);
  // One run out, one on-time worker: "b", due now, is not late yet.
  EXPECT_FALSE(scheduler.TakeDue(clock.Monotonic() + std::chrono::milliseconds(900), 1));
  // MonotonicTime::max() means no deadline. The failed call above left the clock 900 ms on, and
  // this one moves it the rest of the way until "b" counts as late.
  const std::optional<DataCollector> b = scheduler.TakeDue(MonotonicTime::max(), 1);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->getModuleName(), "b");
  EXPECT_EQ(WallSeconds(clock.Wall()), kStart + zorvcache::kLateSeconds);
  // With "a" back, "c" goes out on time (it is late by now anyway), and the
  // worker for late ones gets nothing before "a" is due again.
  scheduler.Finish(*a);
  // One run, "b", is out and the limit is now 2, so a place is free and no lateness is asked for.
  const std::optional<DataCollector> c = scheduler.TakeDue(MonotonicTime::max(), 2);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->getModuleName(), "c");
  // "b" and "c" now fill both places. "a" was finished with a next due time of 60, so it has to
  // wait kLateSeconds beyond that before this caller gets it.
  const std::optional<DataCollector> again = scheduler.TakeDue(MonotonicTime::max(), 2);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->getModuleName(), "a");
  EXPECT_EQ(WallSeconds(clock.Wall()), kStart + 60 + zorvcache::kLateSeconds);
}

// Collectors late only because the on-time runs are busy (a backlog) get no
// worker beyond them until one of those runs has been out kLateSeconds.
TEST(Scheduler, ABacklogOfQuickRunsGetsNoMoreWorkersThanTheOnTimeOnes) {
  // In the test above the run that was out had lasted as long as the waiting collector was late.
  // Here the two come apart: the collectors are late before any run begins, so lateness alone must
  // not bring in a further worker.
  SimulatedClock clock{seconds(kStart)};
  Scheduler scheduler(MakeQueue({{"a", 60}, {"b", 60}, {"c", 60}}), clock, NoSplay());
  clock.Advance(std::chrono::milliseconds(1500));  // every one is late
  const std::optional<DataCollector> a = scheduler.TakeDue(MonotonicTime::max(), 2);
  const std::optional<DataCollector> b = scheduler.TakeDue(MonotonicTime::max(), 2);
  ASSERT_TRUE(a && b);
  // No simulated time passes between the two takes, so this is the start of both runs.
  const MonotonicTime out_at = clock.Monotonic();
  EXPECT_FALSE(scheduler.TakeDue(out_at + std::chrono::milliseconds(900), 2))
      << "a third run while two just started";
  // The deadline of 5 s only keeps a failure from waiting on; the take is expected well before it,
  // and the last check pins the exact moment.
  const std::optional<DataCollector> c = scheduler.TakeDue(out_at + seconds(5), 2);
  ASSERT_TRUE(c) << "a third run once two have been out kLateSeconds";
  EXPECT_EQ(c->getModuleName(), "c");
  EXPECT_EQ(clock.Monotonic() - out_at, seconds(zorvcache::kLateSeconds));
}

// The next due time is the first one after `now` counted in whole intervals from the old due time.
// A run due at 100 that ends at 165 with an interval of 60 passes 160 and gets 220. After the step
// of a day, 86405 s have gone by, 1440 whole intervals and 5 s, so the 1441st is next. With the
// clock back at 50, counting from 100 would wait too long, so it becomes 50 + 60 = 110.
TEST(Scheduler, AdvanceKeepsTheIntervalFromDueTimeToDueTimeAndNeverWraps) {
  using std::chrono::milliseconds;
  constexpr std::uint64_t kDue = 100;
  const struct {
    const char* name;
    // The largest values probe the sum with kDue: 100 + (UINT64_MAX - 99) is one more than 64 bits
    // hold and has to become kEndOfClock, while 100 + (UINT64_MAX - 101) is UINT64_MAX - 1 and is
    // kept as it is.
    std::uint64_t interval;
    WallTime::duration now;  // when the run due at kDue ended
    std::uint64_t expected;
  } rows[] = {
      {"interval as given", 60, seconds(100), 160},
      {"part way through a second", 60, milliseconds(100'500), 160},
      {"interval 1 part way through a second", 1, milliseconds(100'500), 101},
      {"interval 1 near the end of the second", 1, milliseconds(100'999), 101},
      {"interval 0 runs again the next second", 0, milliseconds(100'500), 101},
      {"a run into the next due time skips it", 60, seconds(165), 220},
      {"a run that ends at its next due time skips it", 60, seconds(160), 220},
      {"a wall clock that stepped on a day keeps the phase", 60, seconds(100 + 86'400 + 5),
       100 + 1441 * 60},
      {"a wall clock that stepped back during the run", 60, seconds(50), 110},
      {"the largest interval saturates", UINT64_MAX, seconds(100), kEndOfClock},
      {"an interval that would wrap by one saturates", UINT64_MAX - 99, seconds(100), kEndOfClock},
      {"an interval that just fits", UINT64_MAX - 101, seconds(100), UINT64_MAX - 1},
  };
  for (const auto& row : rows) {
    DataCollector collector("basic", "m", "/bin/true", row.interval);
    collector.setNextTime(kDue);
    zorvcache::AdvanceAfterRun(collector, WallTime(row.now));
    EXPECT_EQ(collector.getNextTime(), row.expected) << row.name;
  }
}

// Each duration is shorter than the gap between due times, so no run is skipped and the count is
// the minute divided by the gap, rounded up: for interval 7 the starts are 0, 7, up to 56, which
// makes 9.
TEST(Scheduler, RunsAsOftenAsTheIntervalSaysOverAMinute) {
  // Runs of a lone collector in one simulated minute from its first run.
  const struct {
    std::uint64_t interval;
    std::chrono::milliseconds duration;
    std::size_t runs;
  } rows[] = {
      {1, std::chrono::milliseconds(0), 60},   {1, std::chrono::milliseconds(300), 60},
      {1, std::chrono::milliseconds(999), 60}, {2, std::chrono::milliseconds(0), 30},
      {2, std::chrono::milliseconds(1500), 30}, {7, std::chrono::milliseconds(0), 9},
      {7, std::chrono::milliseconds(6500), 9}, {0, std::chrono::milliseconds(0), 60},
      {0, std::chrono::milliseconds(300), 60}, {60, std::chrono::milliseconds(0), 1},
  };
  for (const auto& row : rows) {
    SimulatedClock clock{seconds(kStart)};
    Scheduler scheduler(MakeQueue({{"a", row.interval}}), clock, NoSplay());
    // A collector due exactly at the deadline is not handed out. That is why interval 60 gives one
    // run and not two: the second would fall due at `end` itself.
    const zorvcache::MonotonicTime end = clock.Monotonic() + seconds(60);
    std::vector<std::uint64_t> starts;
    while (std::optional<DataCollector> collector = scheduler.TakeDue(end)) {
      starts.push_back(WallSeconds(clock.Wall()) - kStart);
      clock.Advance(row.duration);
      scheduler.Finish(*collector);
    }
    const std::string label = "interval " + std::to_string(row.interval) + ", runs of " +
                              std::to_string(row.duration.count()) + " ms";
    EXPECT_EQ(starts.size(), row.runs) << label;
    // Interval 0 is held to one run a second, so its starts are those of interval 1.
    const std::uint64_t gap = std::max<std::uint64_t>(row.interval, 1);
    for (std::size_t i = 0; i < starts.size(); ++i) {
      // Checked against i * gap and not against the start before, so a drift that adds up over the
      // runs would show.
      EXPECT_EQ(starts[i], i * gap) << label << ", run " << i;
    }
  }
}

TEST(Scheduler, CollectorWithoutUsableIntervalIsToldOnceAndNeverRunsBackToBack) {
  // The first value past the longest usable interval, to test the limit itself and not just a huge
  // number.
  const std::uint64_t too_long = zorvcache::kMaxIntervalSeconds + 1;
  std::vector<std::string> warnings;
  SimulatedClock clock{seconds(kStart)};
  Scheduler scheduler(
      MakeQueue({{"zero", 0}, {"wraps", UINT64_MAX, "storage"}, {"long", too_long}, {"fine", 3}}),
      clock, NoSplay(&warnings));
  // Twelve runs cover seconds 0 to 6: seven of "zero", three of "fine" and one each of the two
  // with too long an interval. At second 3 "fine" comes before "zero" because it was put back at
  // second 0 and "zero" only at second 2.
  const std::vector<RunAt> runs = RunSimulated(scheduler, clock, 12);
  // Equal due times keep the order they were queued in.
  const std::vector<RunAt> expected = {{"zero", 0}, {"wraps", 0}, {"long", 0}, {"fine", 0},
                                       {"zero", 1}, {"zero", 2},  {"fine", 3}, {"zero", 3},
                                       {"zero", 4}, {"zero", 5},  {"fine", 6}, {"zero", 6}};
  EXPECT_EQ(runs, expected);
  // One text for each unusable collector, in loading order. "zero" ran seven times by now, so a
  // warning given at each run instead of at loading would fail here.
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "collector basic/zero has no usable interval (0 s): it runs again at most once "
                "a second",
                "collector storage/wraps has no usable interval (18446744073709551615 s is over "
                "10 years): it runs once now and not again for over 10 years",
                "collector basic/long has no usable interval (" + std::to_string(too_long) +
                    " s is over 10 years): it runs once now and not again for over 10 years"}));
}

// The group is the same for all, so within one call the offsets differ by module name alone.
std::vector<std::uint64_t> Offsets(const std::string& seed, std::size_t modules,
                                   std::uint64_t interval, unsigned percent) {
  std::vector<std::uint64_t> offsets;
  for (std::size_t i = 0; i < modules; ++i) {
    offsets.push_back(
        zorvcache::SplayOffset(seed, "basic", "module" + std::to_string(i), interval, percent));
  }
  return offsets;
}

// The window is the given percentage of the interval: 10 percent of 600 s leaves offsets 0 to 59.
// Anything over 100 percent counts as the whole interval, as the row with 250 shows.
TEST(Splay, SpreadsFirstRunsEvenlyOverTheChosenPartOfTheInterval) {
  constexpr std::size_t kModules = 20'000;
  constexpr std::uint64_t kInterval = 600;
  constexpr std::size_t kBuckets = 10;
  const struct {
    unsigned percent;
    std::uint64_t window;
  } rows[] = {{100, 600}, {10, 60}, {50, 300}, {250, 600}};
  for (const auto& row : rows) {
    std::vector<std::size_t> buckets(kBuckets);
    for (std::uint64_t offset : Offsets("host-a", kModules, kInterval, row.percent)) {
      ASSERT_LT(offset, row.window) << row.percent << " %";
      // Maps an offset to its tenth of the window: with a window of 60, offset 59 gives 590 / 60 =
      // 9. The check above is an ASSERT because an offset at or past the window would index beyond
      // the vector.
      ++buckets[offset * kBuckets / row.window];
    }
    // 2000 expected in each; a binomial spread is about 42.
    for (std::size_t i = 0; i < kBuckets; ++i) {
      // The tolerance of 200 is nearly five times that spread. The seed is fixed, so the result is
      // the same on each run of the test.
      EXPECT_NEAR(buckets[i], 2000, 200) << row.percent << " %, bucket " << i;
    }
  }
  EXPECT_EQ(Offsets("host-a", 100, kInterval, 0), std::vector<std::uint64_t>(100, 0));
  // Collectors without a usable interval, whether 0 or far too long, get no splay: their first run
  // is due at once, as their warnings say.
  EXPECT_EQ(zorvcache::SplayOffset("host-a", "basic", "m", 0, 100), 0u);
  EXPECT_EQ(zorvcache::SplayOffset("host-a", "basic", "m", UINT64_MAX, 100), 0u);
}

// The offset follows from the arguments alone, so a restart with the same seed gives the same
// phases without anything being stored.
TEST(Splay, AHostKeepsItsPhasesAndAnotherHostHasItsOwn) {
  const std::vector<std::uint64_t> first = Offsets("host-a", 1000, 3600, 100);
  EXPECT_EQ(Offsets("host-a", 1000, 3600, 100), first);
  const std::vector<std::uint64_t> other = Offsets("host-b", 1000, 3600, 100);
  std::size_t same = 0;
  for (std::size_t i = 0; i < first.size(); ++i) same += first[i] == other[i] ? 1 : 0;
  EXPECT_LT(same, 10u);  // 1000 / 3600 expected by chance
  // Group and module are told apart: "ab" + "c" is not "a" + "bc".
  constexpr std::uint64_t kLong = zorvcache::kMaxIntervalSeconds;
  // The longest usable interval gives the widest window, so two different inputs are very unlikely
  // to meet on one offset by chance.
  EXPECT_NE(zorvcache::SplayOffset("s", "ab", "c", kLong, 100),
            zorvcache::SplayOffset("s", "a", "bc", kLong, 100));
}

// The interval is 100 and the splay 10 percent, so the three rounds fall into 0 to 9, 100 to 109
// and 200 to 209. They do not overlap, which is why 150 runs are exactly three for each of the 50
// collectors.
TEST(Splay, SchedulerPlacesFirstRunsWithinTheSplayAndKeepsIntervalsAfter) {
  std::vector<Config> configs;
  configs.reserve(50);
  for (int i = 0; i < 50; ++i) configs.push_back({"module" + std::to_string(i), 100});
  SimulatedClock clock{seconds(kStart)};
  SchedulerOptions options;
  options.splay_percent = 10;
  options.host_seed = "host-a";
  Scheduler scheduler(MakeQueue(configs), clock, options);
  std::map<std::string, std::vector<std::uint64_t>> times;
  for (const RunAt& run : RunSimulated(scheduler, clock, 150)) times[run.module].push_back(run.at);
  ASSERT_EQ(times.size(), configs.size());
  std::set<std::uint64_t> first_times;
  for (const auto& [module, at] : times) {
    // Fatal on failure, since the lines below index the first three entries.
    ASSERT_EQ(at.size(), 3u) << module;
    // The same seed, group, module, interval and percentage as the scheduler was given, so it has
    // to place the collector at exactly this offset.
    EXPECT_EQ(at[0], zorvcache::SplayOffset("host-a", "basic", module, 100, 10)) << module;
    EXPECT_LT(at[0], 10u) << module;
    EXPECT_EQ(at[1], at[0] + 100) << module;
    EXPECT_EQ(at[2], at[0] + 200) << module;
    first_times.insert(at[0]);
  }
  // The window has just ten possible seconds, so at most ten distinct values can occur.
  EXPECT_GT(first_times.size(), 5u);  // spread, not all at start
}

// The programs of a loading's collectors, by module; unknown when absent.
zorvcache::ProgramOf Programs(const std::map<std::string, std::string>& by_module) {
  // The map is captured by copy, so the returned function stays valid when the caller later
  // changes or drops its own map.
  return [by_module](const DataCollector& collector) {
    const auto found = by_module.find(collector.getModuleName());
    return found == by_module.end() ? std::string() : found->second;
  };
}

// Sorted, so a comparison does not depend on the order the collectors were given in. Repeated
// names stay repeated, which lets a test count copies.
std::vector<std::string> Modules(const std::vector<DataCollector>& collectors) {
  std::vector<std::string> modules;
  for (const DataCollector& collector : collectors) modules.push_back(collector.getModuleName());
  std::sort(modules.begin(), modules.end());
  return modules;
}

// A loaded collector is kept only when an earlier one matches it in group, module, program and
// interval, and each earlier one can be used once: "twice" stands twice before and three times
// after, so two are kept and one is fresh. "removed" ends up in neither list because nothing
// loaded asks for it.
TEST(Reload, KeepsTheCollectorsWhoseGroupModuleProgramAndIntervalStayed) {
  const std::vector<Config> before = {{"same", 60},      {"interval", 60},   {"program", 60},
                                      {"group", 60},     {"removed", 60},    {"unknown", 60},
                                      {"twice", 60},     {"twice", 60}};
  const std::map<std::string, std::string> before_programs = {
      {"same", "/bin/a"},  {"interval", "/bin/a"}, {"program", "/bin/a"}, {"group", "/bin/a"},
      {"removed", "/bin/a"}, {"unknown", "/bin/a"}, {"twice", "/bin/a"}};
  const std::vector<Config> loaded = {{"same", 60},         {"interval", 30},
                                      {"program", 60},      {"group", 60, "storage"},
                                      {"added", 60},        {"unknown", 60},
                                      {"twice", 60},        {"twice", 60},
                                      {"twice", 60}};
  std::map<std::string, std::string> programs = before_programs;
  programs["program"] = "/bin/b";
  programs["added"] = "/bin/a";
  programs.erase("unknown");  // two entries of one module naming different programs
  CollectorQueue earlier = MakeQueue(before);
  // Hashes and due times come along with the collectors kept.
  std::vector<DataCollector> marked;
  while (!earlier.empty()) {
    DataCollector collector = earlier.pop();
    // A due time that the new loading does not have. Finding it on the kept collectors below shows
    // that they are the earlier objects and not the equal ones just loaded.
    collector.setNextTime(kStart + 42);
    marked.push_back(collector);
  }
  std::vector<DataCollector> loaded_list;
  // A CollectorQueue is read by popping, so the list is made by emptying a queue built for the
  // purpose.
  for (CollectorQueue queue = MakeQueue(loaded); !queue.empty();) {
    loaded_list.push_back(queue.pop());
  }
  zorvcache::KeptCollectors parted = zorvcache::KeepUnchanged(
      loaded_list, Programs(programs), marked, Programs(before_programs));
  EXPECT_EQ(Modules(parted.fresh),
            (std::vector<std::string>{"added", "group", "interval", "program", "twice",
                                      "unknown"}));
  std::vector<std::string> kept;
  for (const DataCollector& collector : parted.kept) {
    EXPECT_EQ(collector.getNextTime(), kStart + 42) << collector.getModuleName();
    kept.push_back(collector.getModuleName());
  }
  // Compared without sorting, so the order of the kept collectors is checked as well.
  EXPECT_EQ(kept, (std::vector<std::string>{"same", "twice", "twice"}));
}

TEST(Reload, KeptCollectorsKeepTheirDueTimesAndNewOnesAreSplayedFromNow) {
  SimulatedClock clock{seconds(kStart)};
  CollectorQueue kept;
  DataCollector old_one("basic", "old", "/bin/true", 600);
  // Set by hand to 500 s after the start, so the check below can tell a due time carried over from
  // one worked out anew.
  old_one.setNextTime(kStart + 500);
  kept.push(old_one);
  SchedulerOptions options;
  options.host_seed = "host-a";
  options.splay_percent = 100;
  std::vector<std::string> warnings;
  options.warn = [&warnings](const std::string& text) { warnings.push_back(text); };
  // The fourth argument holds the collectors carried over from before the reload; those in the
  // first are treated as new, with splay and warnings.
  Scheduler scheduler(MakeQueue({{"new", 600}, {"zero", 0}}), clock, options, kept);
  std::map<std::string, std::uint64_t> first;
  // "zero" runs every second; the others run within the first 600 s.
  for (const RunAt& run : RunSimulated(scheduler, clock, 1000)) first.emplace(run.module, run.at);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first.at("old"), 500u);
  EXPECT_EQ(first.at("new"), zorvcache::SplayOffset("host-a", "basic", "new", 600, 100));
  EXPECT_EQ(first.at("zero"), 0u);
  // Only the collector just loaded is told of.
  EXPECT_EQ(warnings.size(), 1u);
  // Every collector waits again: the queue gives them all back.
  EXPECT_EQ(Modules(scheduler.TakeCollectors()), (std::vector<std::string>{"new", "old", "zero"}));
  // With its collectors taken away the scheduler has nothing to wait for, and kEndOfClock stands
  // for that.
  EXPECT_EQ(scheduler.NextDueTime(), kEndOfClock);
}

TEST(Reload, RunsOutKeepTheirPlaceOnlyWhileTheirCollectorStays) {
  // Four runs out at the reload, one collector waiting; the reload neither
  // waits for the runs nor holds the new collectors back.
  SimulatedClock clock{seconds(kStart)};
  DataCollector later("basic", "later", "/bin/true", 60);
  later.setNextTime(kStart + 30);
  std::vector<DataCollector> first;
  for (const char* module : {"kept", "removed", "interval", "program"}) {
    first.emplace_back("basic", module, "/bin/true", 60);
  }
  Scheduler scheduler(first, clock, NoSplay(), {later});
  std::vector<DataCollector> out;
  for (int i = 0; i < 4; ++i) out.push_back(*scheduler.TakeDue());
  ASSERT_EQ(WallSeconds(clock.Wall()), kStart);
  const std::map<std::string, std::string> before_programs = {{"kept", "/bin/a"},
                                                              {"removed", "/bin/a"},
                                                              {"interval", "/bin/a"},
                                                              {"program", "/bin/a"},
                                                              {"later", "/bin/a"}};
  std::map<std::string, std::string> programs = before_programs;
  programs["program"] = "/bin/b";
  programs["added"] = "/bin/a";
  std::vector<DataCollector> loaded;
  for (const Config& config : std::vector<Config>{
           {"kept", 60}, {"interval", 30}, {"program", 60}, {"added", 60}, {"later", 60}}) {
    loaded.emplace_back(config.group, config.module, "/bin/true", config.interval);
  }
  const Scheduler::Reloaded counts =
      scheduler.Reload(loaded, Programs(programs), Programs(before_programs));
  EXPECT_EQ(counts.kept, 2u);
  EXPECT_EQ(counts.fresh, 3u);
  // The new and changed ones run beside the old runs still out; one whose
  // interval stayed comes a second after its old run's due time.
  std::map<std::string, std::uint64_t> started;
  for (int i = 0; i < 3; ++i) {
    std::optional<DataCollector> taken = scheduler.TakeDue();
    ASSERT_TRUE(taken);
    started.emplace(taken->getModuleName(), WallSeconds(clock.Wall()) - kStart);
    scheduler.Finish(*taken);
  }
  EXPECT_EQ(started,
            (std::map<std::string, std::uint64_t>{{"added", 0}, {"interval", 0}, {"program", 1}}));
  clock.Advance(seconds(5));
  for (DataCollector& collector : out) scheduler.Finish(collector);
  EXPECT_EQ(scheduler.running(), 0u);
  // The set: each collector of the loading once, the kept run's next turn
  // an interval after its due time, the old runs of the others gone.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> set;
  for (const DataCollector& collector : scheduler.TakeCollectors()) {
    EXPECT_TRUE(
        set.emplace(collector.getModuleName(),
                    std::make_pair(collector.getInterval(), collector.getNextTime() - kStart))
            .second)
        << collector.getModuleName();
  }
  const std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> expected = {
      {"kept", {60, 60}},
      {"interval", {30, 30}},
      {"program", {60, 61}},
      {"added", {60, 60}},
      {"later", {60, 30}}};
  EXPECT_EQ(set, expected);
}

// A stop time earlier than now ends the take at once without moving the clock, which is why -1 is
// expected to give 0.
TEST(Reload, StopAtEndsTakingAtThatTimeAndTheEarliestCounts) {
  const struct {
    const char* name;
    std::vector<seconds> stops;  // after the start
    seconds expected;            // when TakeDue gave up
  } rows[] = {
      {"one stop", {seconds(5)}, seconds(5)},
      {"the earliest of two", {seconds(9), seconds(3)}, seconds(3)},
      {"a stop already past", {seconds(-1)}, seconds(0)},
  };
  for (const auto& row : rows) {
    SimulatedClock clock{seconds(kStart)};
    Scheduler scheduler(MakeQueue({{"a", 3600}}), clock, NoSplay());
    // Puts the next due time an hour away, so what ends the TakeDue below is the stop time and not
    // a collector.
    RunSimulated(scheduler, clock, 1);
    const zorvcache::MonotonicTime began = clock.Monotonic();
    for (const seconds stop : row.stops) scheduler.StopAt(began + stop);
    EXPECT_FALSE(scheduler.TakeDue()) << row.name;
    EXPECT_EQ(clock.Monotonic() - began, row.expected) << row.name;
    // Reaching a stop time ends the taking but does not count as a stopped scheduler; stopped() is
    // for Stop() and for a run that failed.
    EXPECT_FALSE(scheduler.stopped()) << row.name;
  }
}

// The line end is not part of the seed. A file that is missing or holds no more than a line end
// gives 32 random characters.
TEST(HostSeed, IsTheMachineIdOrElseRandom) {
  zorvtest::TempDir dir;
  EXPECT_EQ(zorvcache::HostSeed(dir.write("machine-id", "0123456789abcdef\n")), "0123456789abcdef");
  for (const std::string& path : {dir.file("missing"), dir.write("empty", "\n")}) {
    const std::string seed = zorvcache::HostSeed(path);
    EXPECT_EQ(seed.size(), 32u) << path;
    // A random seed is not remembered between calls, so whoever wants steady phases has to call
    // once and hold on to the result.
    EXPECT_NE(seed, zorvcache::HostSeed(path)) << path;
  }
}

// Collectors of intervals 60, 60 and 100 that ran at kStart.
struct AfterFirstRuns {
  // Must be declared before the scheduler, which is built with this clock and goes on using it:
  // members are made in this order and destroyed in reverse.
  SimulatedClock clock{seconds(kStart)};
  Scheduler scheduler{MakeQueue({{"a", 60}, {"b", 60}, {"c", 100}}), clock, NoSplay()};
  // The three runs take no time, so the clock still reads kStart afterwards, with "a" and "b" due
  // at 60 and "c" at 100.
  AfterFirstRuns() { RunSimulated(scheduler, clock, 3); }
};

// Left alone, a collector due at kStart + 60 would now wait a day and a minute. Its due time is
// pulled in to one interval from the new time instead, and from there on the usual order holds:
// 60, 60, 100, 120, 120.
TEST(ClockStep, BackADayPullsDueTimesInToAnIntervalFromNow) {
  AfterFirstRuns state;
  state.clock.StepWall(-kDay);
  // The monotonic clock does not follow the wall step, so it shows how long the collectors really
  // waited.
  const zorvcache::MonotonicTime stepped = state.clock.Monotonic();
  const std::uint64_t back = kStart - 86400;
  for (const auto& [module, due] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"a", 60}, {"b", 60}, {"c", 100}, {"a", 120}, {"b", 120}}) {
    std::optional<DataCollector> collector = state.scheduler.TakeDue();
    ASSERT_TRUE(collector);
    EXPECT_EQ(collector->getModuleName(), module);
    EXPECT_EQ(WallSeconds(state.clock.Wall()), back + due) << module;
    EXPECT_EQ(state.clock.Monotonic() - stepped, seconds(due)) << module;
    state.scheduler.Finish(*collector);
  }
}

// The step comes 30 s into a wait of 60 s. The scheduler sees it when it next looks at the wall
// clock, at most kWallRecheck later, and then waits a full interval of 60 s, so the whole wait
// lies between 90 s and 90 s plus kWallRecheck.
TEST(ClockStep, BackDuringAWaitIsNoticedWithinTheRecheckTime) {
  AfterFirstRuns state;
  const auto step_after = seconds(30);
  state.clock.ScheduleStep(state.clock.Monotonic() + step_after, -kDay);
  const zorvcache::MonotonicTime waiting = state.clock.Monotonic();
  std::optional<DataCollector> collector = state.scheduler.TakeDue();
  ASSERT_TRUE(collector);
  EXPECT_EQ(collector->getModuleName(), "a");
  const auto waited = state.clock.Monotonic() - waiting;
  EXPECT_GE(waited, step_after + seconds(60));
  EXPECT_LE(waited, step_after + zorvcache::kWallRecheck + seconds(60));
}

// The due times now lie almost a day back, so the three are handed out one after the other without
// waiting. They still come by due time, with "c" (100) behind "a" and "b" (60).
TEST(ClockStep, ForwardMakesEveryCollectorDue) {
  AfterFirstRuns state;
  state.clock.StepWall(kDay);
  const zorvcache::MonotonicTime stepped = state.clock.Monotonic();
  const std::vector<RunAt> runs = RunSimulated(state.scheduler, state.clock, 3);
  EXPECT_EQ(runs, (std::vector<RunAt>{{"a", 86400}, {"b", 86400}, {"c", 86400}}));
  EXPECT_EQ(state.clock.Monotonic(), stepped);
}

TEST(Scheduler, TakeDueEndsAtTheDeadlineAfterStopAndAfterItsRuns) {
  {
    SimulatedClock clock{seconds(kStart)};
    Scheduler scheduler(MakeQueue({{"a", 60}}), clock, NoSplay());
    RunSimulated(scheduler, clock, 1);
    const zorvcache::MonotonicTime deadline = clock.Monotonic() + seconds(45);
    EXPECT_FALSE(scheduler.TakeDue(deadline));
    EXPECT_EQ(clock.Monotonic(), deadline);
    // Giving up at the deadline takes nothing from the queue: the collector is still there with
    // its due time unchanged.
    EXPECT_EQ(scheduler.NextDueTime(), kStart + 60);
  }
  {
    SimulatedClock clock{seconds(kStart)};
    SchedulerOptions options = NoSplay();
    options.max_runs = 4;
    Scheduler scheduler(MakeQueue({{"a", 1}, {"b", 1}}), clock, options);
    // Ten runs are asked for, but the fifth TakeDue comes back empty once max_runs is used up.
    EXPECT_EQ(RunSimulated(scheduler, clock, 10).size(), 4u);
  }
  {
    // A worker waiting on the real clock for a collector an hour away.
    zorvcache::SystemClock clock;
    Scheduler scheduler(MakeQueue({{"a", 3600}}), clock, NoSplay());
    ASSERT_TRUE(scheduler.TakeDue());
    std::thread stopper([&scheduler] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      scheduler.Stop();
    });
    // The collector taken above was not kept, so an equal one made by hand is given back in its
    // place.
    DataCollector taken("basic", "a", "/bin/true", 3600);
    scheduler.Finish(taken);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(scheduler.TakeDue());
    // Far below the hour until the next due time, so passing means that Stop() ended the wait, and
    // wide enough for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - began, seconds(30));
    // The thread refers to the scheduler, so it has to end before this block does. The checks in
    // between are EXPECTs because an early return would destroy a thread that is still joinable
    // and end the program.
    stopper.join();
    EXPECT_TRUE(scheduler.stopped());
  }
}

// The end of `run --for SECONDS`, from the steady clock's reading `now`.
TEST(Deadline, BoundsTheLoopOrSetsNoBound) {
  using zorvcache::DeadlineAfter;
  using zorvcache::MonotonicTime;
  // The time point the loop understands as no deadline. Zero, negative and NaN lengths give it, as
  // do those too long to be meant as a bound.
  constexpr MonotonicTime kNone = MonotonicTime::max();
  const MonotonicTime now = std::chrono::steady_clock::now();
  // A start this close to the end of the clock makes an ordinary length overflow: one hour still
  // fits, two days do not. Checking the length alone would miss this case.
  const MonotonicTime late = kNone - std::chrono::hours(24);  // a day before the clock ends
  const struct {
    const char* name;
    double seconds;
    MonotonicTime from;
    MonotonicTime expected;
  } rows[] = {
      {"half a second", 0.5, now, now + std::chrono::milliseconds(500)},
      {"just under the no-bound line", 999'999'999.0, now, now + seconds(999'999'999)},
      {"an hour before the end of the clock", 3600.0, late, late + std::chrono::hours(1)},
      {"zero", 0.0, now, kNone},
      {"negative", -1.0, now, kNone},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), now, kNone},
      {"the no-bound line", zorvcache::kNoBoundSeconds, now, kNone},
      // Past what 64 bits of nanoseconds hold: now + SECONDS would wrap.
      {"9.3e9", 9.3e9, now, kNone},
      {"1e10", 1e10, now, kNone},
      {"inf", std::numeric_limits<double>::infinity(), now, kNone},
      {"two days when the clock has one left", 2 * 86400.0, late, kNone},
  };
  for (const auto& row : rows) {
    EXPECT_TRUE(DeadlineAfter(row.seconds, row.from) == row.expected) << row.name;
  }
}

// Time that only the test moves, read and moved from several threads; a
// sleeping worker looks again every millisecond of real time.
class ManualClock : public zorvcache::Clock {
 public:
  // Both readings add the same elapsed time, so this clock never steps: wall and monotonic time
  // move together.
  WallTime Wall() const override {
    const std::lock_guard<std::mutex> lock(mutex_);
    return WallTime(seconds(kStart)) + elapsed_;
  }
  zorvcache::MonotonicTime Monotonic() const override {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Starts at an hour, far from the wall time, so code that mixed up the two clocks would be off
    // by a great deal.
    return zorvcache::MonotonicTime(std::chrono::hours(1)) + elapsed_;
  }
  void WaitFor(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
               std::chrono::nanoseconds timeout) override {
    // Advance() wakes nobody, so the wait is cut to a millisecond and the caller has to read the
    // clock again. wait_for gives up the caller's lock while it sleeps, so other workers can use
    // the scheduler meanwhile; `mutex_` is not held here, so the driver can move time.
    wake.wait_for(lock, std::min<std::chrono::nanoseconds>(timeout, std::chrono::milliseconds(1)));
  }
  void Advance(seconds duration) {
    const std::lock_guard<std::mutex> lock(mutex_);
    elapsed_ += duration;
  }
  // Goes through Wall(), which takes `mutex_`, so it must not be called with that mutex held: a
  // std::mutex cannot be locked twice by one thread.
  std::uint64_t Seconds() const { return WallSeconds(Wall()) - kStart; }

 private:
  mutable std::mutex mutex_;
  std::chrono::nanoseconds elapsed_{0};
};

// Module names have to be unique, because RunLog keeps its runs and its overlap flags by name; two
// collectors sharing a name could look like one running twice at once.
std::vector<Config> ThreadConfigs() {
  return {{"every1", 1}, {"every2", 2}, {"every3", 3},  {"every5", 5},
          {"every7", 7}, {"every0", 0}, {"every11", 11}};
}
// Fewer workers than the seven collectors, so at second 0, when all are due, they have to share.
constexpr std::size_t kWorkers = 4;
// How long the workers may take to end the runs of one simulated second; it
// guards against a hang and is not a speed goal.
constexpr auto kPatience = std::chrono::seconds(30);

// One run as a worker saw it, in seconds after kStart.
struct SeenRun {
  std::uint64_t start;
  std::uint64_t end;
  // The due time this run was taken for, read during the run, before the scheduler moves it on.
  std::uint64_t due;
};

// What the workers saw: each run's start, end and due time, and any overlap.
struct RunLog {
  // Guards `runs` only; `in_run` and `overlaps` are atomic.
  std::mutex mutex;
  std::map<std::string, std::vector<SeenRun>> runs;
  // Filled by the constructor and never given a new key later, so the workers can look up their
  // flags without a lock.
  std::map<std::string, std::atomic<bool>> in_run;
  std::atomic<int> overlaps{0};

  RunLog() {
    for (const Config& config : ThreadConfigs()) in_run[config.module] = false;
  }
  void Record(const DataCollector& collector, const ManualClock& clock,
              std::chrono::microseconds work) {
    // at() and not [], which could insert into the map while other workers read it.
    std::atomic<bool>& flag = in_run.at(collector.getModuleName());
    // exchange() sets the flag and returns what it was, in one step. If it was already true,
    // another worker is inside a run of the same collector.
    if (flag.exchange(true)) ++overlaps;
    const std::uint64_t start = clock.Seconds();
    std::this_thread::sleep_for(work);
    const std::uint64_t end = clock.Seconds();
    // Cleared before waiting for the lock and before returning, since after the return the
    // collector can go to another worker, who would find a stale flag and count an overlap.
    flag = false;
    const std::lock_guard<std::mutex> lock(mutex);
    runs[collector.getModuleName()].push_back({start, end, collector.getNextTime() - kStart});
  }
};

TEST(Workers, RunEachCollectorAtItsDueTimes) {
  ManualClock clock;
  Scheduler scheduler(MakeQueue(ThreadConfigs()), clock, NoSplay());
  RunLog log;
  constexpr std::uint64_t kSeconds = 40;
  // A thread of its own, because RunWorkers below holds the calling thread until the scheduler is
  // stopped.
  std::thread driver([&] {
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    // The check reads the next due time first and running() second. The other way round, a worker
    // could take the last due collector between the two reads: running() would have said 0,
    // nothing would be due any more, and time would move on during that run.
    for (std::uint64_t second = 0; second <= kSeconds; ++second) {
      // Nothing new falls due while time stands still, so once nothing is due,
      // running() == 0 means the runs of this second are over.
      while (scheduler.NextDueTime() <= kStart + second || scheduler.running() > 0) {
        if (std::chrono::steady_clock::now() > give_up) {
          ADD_FAILURE() << "the runs due at second " << second << " never ended";
          // Without this the workers, which have no deadline, would go on waiting and the test
          // would hang instead of failing.
          scheduler.Stop();
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      // Time stays at the last second, so runs at second 40 are included and none can start at 41.
      if (second < kSeconds) clock.Advance(seconds(1));
    }
    scheduler.Stop();
  });
  zorvcache::RunWorkers(scheduler, kWorkers, zorvcache::MonotonicTime::max(),
                        [&](DataCollector& collector) {
                          log.Record(collector, clock, std::chrono::microseconds(300));
                        });
  driver.join();
  EXPECT_EQ(log.overlaps.load(), 0);
  for (const Config& config : ThreadConfigs()) {
    std::vector<std::uint64_t> expected;
    const std::uint64_t gap = std::max<std::uint64_t>(config.interval, 1);
    for (std::uint64_t at = 0; at <= kSeconds; at += gap) expected.push_back(at);
    std::vector<std::uint64_t> starts;
    for (const SeenRun& run : log.runs[config.module]) starts.push_back(run.start);
    // An exact match is possible because time stands still until the runs of a second are over:
    // for interval 11 that is 0, 11, 22 and 33.
    EXPECT_EQ(starts, expected) << config.module;
  }
}

// A run sleeps for 2 ms while a simulated second lasts some 250 microseconds, so a run covers
// several seconds and how many is up to the machine. The checks therefore hold relations between
// neighbouring runs and no fixed times.
TEST(Workers, NeverRunOneCollectorTwiceAtOnceWhileTimeRushesOn) {
  ManualClock clock;
  Scheduler scheduler(MakeQueue(ThreadConfigs()), clock, NoSplay());
  RunLog log;
  std::thread driver([&] {
    // Time runs far faster than the runs, so every collector falls due again
    // while it is still out on a run.
    for (int i = 0; i < 400; ++i) {
      clock.Advance(seconds(1));
      std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
    scheduler.Stop();
  });
  zorvcache::RunWorkers(scheduler, kWorkers, zorvcache::MonotonicTime::max(),
                        [&](DataCollector& collector) {
                          log.Record(collector, clock, std::chrono::milliseconds(2));
                        });
  driver.join();
  EXPECT_EQ(log.overlaps.load(), 0);
  EXPECT_EQ(scheduler.running(), 0u);
  for (const Config& config : ThreadConfigs()) {
    const auto& runs = log.runs[config.module];
    // Also keeps the loop below from passing for want of runs, since it compares pairs and does
    // nothing for fewer than two.
    EXPECT_GE(runs.size(), 3u) << config.module;
    const std::uint64_t gap = std::max<std::uint64_t>(config.interval, 1);
    for (std::size_t i = 1; i < runs.size(); ++i) {
      // Due an interval or a whole number of them after the last due time
      // (those its run covered are skipped), and never started in the second
      // the last run ended in.
      EXPECT_GE(runs[i].due, runs[i - 1].due + gap) << config.module << " run " << i;
      // For example "every3", due at 6 with a run that ends in second 13, skips 9 and 12 and is
      // due at 15: a difference of 9, three whole intervals.
      EXPECT_EQ((runs[i].due - runs[i - 1].due) % gap, 0u) << config.module << " run " << i;
      EXPECT_GT(runs[i].start, runs[i - 1].end) << config.module << " run " << i;
    }
  }
}

TEST(Workers, AFailingRunStopsTheOthersAndIsThrownAgain) {
  zorvcache::SystemClock clock;
  Scheduler scheduler(MakeQueue({{"a", 60}, {"b", 60}, {"bad", 60}}), clock, NoSplay());
  std::atomic<int> runs{0};
  // The exception is thrown on a worker thread; it has to be carried over to the caller, after the
  // other worker has been stopped.
  EXPECT_THROW(zorvcache::RunWorkers(scheduler, 2, zorvcache::MonotonicTime::max(),
                                     [&runs](DataCollector& collector) {
                                       ++runs;
                                       if (collector.getModuleName() == "bad") {
                                         throw std::runtime_error("cannot write");
                                       }
                                     }),
               std::runtime_error);
  EXPECT_TRUE(scheduler.stopped());
  // The run that threw is counted as over too, so nothing is left marked as out.
  EXPECT_EQ(scheduler.running(), 0u);
  // Each collector is due once and then not for 60 s, so there are three runs at most. Fewer are
  // possible, depending on what the other worker had taken before the stop.
  EXPECT_LE(runs.load(), 3);
}

TEST(Workers, SpareWorkersThatGiveUpTogetherLeaveTheJobsWorkers) {
  // Runs that hold their workers make the pool grow to its most; once they
  // end, every worker waits, and the spares give up after their idle time
  // all at once (time jumps past it). The --jobs workers stay and run the
  // next collector due. Many rounds, as the spares race to end.
  const struct {
    const char* name;
    std::size_t count;
    std::size_t max_count;
  } rows[] = {{"one job, two at most", 1, 2},
              {"one job, three at most", 1, 3},
              {"two jobs, four at most", 2, 4}};
  for (const auto& row : rows) {
    for (int round = 0; round < 60; ++round) {
      ManualClock clock;
      std::vector<Config> configs;
      for (std::size_t i = 0; i < row.max_count; ++i) {
        configs.push_back({"held" + std::to_string(i), 3600});
      }
      Scheduler scheduler(MakeQueue(configs), clock, NoSplay());
      std::mutex mutex;
      std::condition_variable changed;
      bool release = false;
      std::size_t held = 0;
      std::size_t runs = 0;
      std::size_t alive = 0;
      std::size_t fewest_after_peak = SIZE_MAX;
      bool peaked = false;
      bool stopping = false;  // the workers then end, as they should
      std::thread pool([&] {
        zorvcache::RunWorkers(
            scheduler, row.count, row.max_count, MonotonicTime::max(),
            [&](DataCollector&) {
              std::unique_lock<std::mutex> lock(mutex);
              ++runs;
              ++held;
              changed.notify_all();
              changed.wait(lock, [&] { return release; });
              --held;
            },
            [&](std::size_t now_alive) {
              const std::lock_guard<std::mutex> lock(mutex);
              alive = now_alive;
              if (alive == row.max_count) peaked = true;
              if (peaked && !stopping) fewest_after_peak = std::min(fewest_after_peak, alive);
              changed.notify_all();
            });
      });
      const auto give_up = std::chrono::steady_clock::now() + kPatience;
      // Waits for `done`, moving time on by `step` between looks.
      const auto wait_for = [&](const auto& done, seconds step) {
        std::unique_lock<std::mutex> lock(mutex);
        while (!done()) {
          if (std::chrono::steady_clock::now() > give_up) return false;
          lock.unlock();
          clock.Advance(step);
          lock.lock();
          changed.wait_for(lock, std::chrono::milliseconds(5));
        }
        return true;
      };
      // Each collector past the first is handed out once late (see TakeDue).
      const bool grown =
          wait_for([&] { return held == row.max_count && alive == row.max_count; }, seconds(1));
      {
        const std::lock_guard<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
      }
      // All wait, due again in an hour; the spares give up after their idle time.
      const bool shrunk = grown && wait_for([&] { return alive == row.count; }, seconds(5));
      // The workers left run the next collector due: the pool did not end.
      const std::size_t runs_before = runs;
      const bool ran_on = shrunk && wait_for([&] { return runs > runs_before; }, seconds(600));
      {
        const std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
      }
      scheduler.Stop();
      pool.join();
      EXPECT_TRUE(grown) << row.name << ", round " << round << ": " << alive << " alive";
      EXPECT_TRUE(shrunk) << row.name << ", round " << round << ": " << alive << " alive";
      EXPECT_TRUE(ran_on) << row.name << ", round " << round;
      EXPECT_GE(fewest_after_peak, row.count) << row.name << ", round " << round;
      if (HasFailure()) return;
    }
  }
}

TEST(Workers, RunEachStartsEveryTaskOnceAndNoMoreAtOnceThanAsked) {
  constexpr std::size_t kTasks = 200;
  // 500 is more than there are tasks, so the bound checked below is the smaller of the two
  // numbers.
  for (const std::size_t count : {1u, 4u, 16u, 500u}) {
    std::vector<std::atomic<int>> runs(kTasks);
    std::atomic<std::size_t> at_once{0};
    std::atomic<std::size_t> most_at_once{0};
    zorvcache::RunEach(
        kTasks, count,
        [&](std::size_t i) {
          const std::size_t now = ++at_once;
          std::size_t most = most_at_once;
          // Raises the maximum without a lock. A failed exchange loads the current value into
          // `most`, so the loop tries again only while this thread's count is still the greater
          // one.
          while (now > most && !most_at_once.compare_exchange_weak(most, now)) {
          }
          ++runs[i];
          // Keeps a task going long enough for others to overlap with it; without that, too many
          // at once might go unnoticed.
          std::this_thread::sleep_for(std::chrono::microseconds(100));
          --at_once;
        },
        [] { return false; });
    for (std::size_t i = 0; i < kTasks; ++i) EXPECT_EQ(runs[i].load(), 1) << count << ", " << i;
    EXPECT_LE(most_at_once.load(), std::min(count, kTasks)) << count;
    // Only 1 is asked for, since how far the tasks really overlap depends on the machine.
    EXPECT_GE(most_at_once.load(), 1u) << count;
  }
}

TEST(Workers, RunEachEndsAtAThrowOrAStopAndGivesTheExceptionBack) {
  // One worker thread (never the caller's): exactly the tasks before the
  // end start.
  constexpr std::size_t kTasks = 20;
  // A throw at index 3 means that tasks 0 to 3 have started, so 4 runs. The stop is asked for
  // before a task starts: after five runs it says yes and the sixth never begins. An index of
  // kTasks is never reached, so that row does not throw.
  const struct {
    const char* name;
    std::size_t throw_at;  // kTasks: none
    std::size_t stop_after;
    std::size_t expected_runs;
  } rows[] = {
      {"a throw ends the list", 3, kTasks, 4},
      {"a stop ends the list", kTasks, 5, 5},
      {"neither", kTasks, kTasks, kTasks},
  };
  for (const auto& row : rows) {
    // A plain counter is enough with one worker: tasks follow one another, and the test reads it
    // after RunEach has returned.
    std::size_t runs = 0;
    bool thrown = false;
    try {
      zorvcache::RunEach(
          kTasks, 1,
          [&](std::size_t i) {
            ++runs;
            if (i == row.throw_at) throw std::bad_alloc();
          },
          [&] { return runs >= row.stop_after; });
    } catch (const std::bad_alloc&) {
      thrown = true;
    }
    EXPECT_EQ(runs, row.expected_runs) << row.name;
    EXPECT_EQ(thrown, row.throw_at < kTasks) << row.name;
  }
  // On several threads, a throw on any of them reaches the caller.
  std::vector<std::atomic<int>> runs(kTasks);
  EXPECT_THROW(zorvcache::RunEach(
                   kTasks, 4,
                   [&](std::size_t i) {
                     // Counted before the throw, so the failing task shows up as started.
                     ++runs[i];
                     if (i == 7) throw std::bad_alloc();
                   },
                   [] { return false; }),
               std::bad_alloc);
  // Nothing ends the list before task 7 throws, so it must have started. Later tasks may or may
  // not have begun on other threads by then, so the rest are held to at most one run.
  EXPECT_EQ(runs[7].load(), 1);
  for (std::size_t i = 0; i < kTasks; ++i) EXPECT_LE(runs[i].load(), 1) << i;
}

}  // namespace
