// SPDX-License-Identifier: Apache-2.0
// When each collector of `zorvcache run` runs.
//
// The Scheduler holds the collectors in a binary heap ordered by due time
// (whole wall-clock seconds since the epoch), collectors due in the same
// second in the order they were queued, as the library's CollectorQueue
// orders them; taking and queueing cost O(log N), so that a run costs the
// same with a thousand collectors as with a hundred thousand (the queue's
// push walks its list). All of it is behind one mutex. A
// worker takes the collector due first with TakeDue(), runs its own copy and
// hands it back with Finish(), which advances its due time and pushes it back.
// A collector out on a run is not in the queue, so no two workers ever run the
// same collector at once. Any number of workers may share one Scheduler.
//
// The rules it keeps:
//  - First runs are spread ("splay"): each collector is first due at a point
//    within the first `splay_percent` % of its interval after the start, taken
//    from a hash of the host's seed, its group and its module. A host keeps its
//    offsets from one start to the next; different hosts spread out.
//  - Later runs keep to the collector's interval from one start to the next:
//    a collector first due at T is due at T + interval, T + 2 x interval, and
//    so on, whenever its runs end within their interval. A run still going at
//    a due time skips it (the next run is due at the first of those times
//    after the second it ended in), so a collector never runs twice at once,
//    never twice in one second and never makes up for missed runs. An
//    interval of 0 counts as kMinRunGap (at most once a second); due times
//    never pass the end of the clock (no wrap). An interval of 0 or over
//    kMaxIntervalSeconds is reported once through the warning callback.
//  - A loading of the configuration once more keeps what did not change: a
//    collector with the group, module, program and interval of one before
//    keeps its due time and its hash (KeepUnchanged), so it is not reported
//    again; a new or changed one is first due as at a start, from then on.
//    Reload() swaps the set in place while runs go on: no worker waits for
//    another's run, and a run out when its collector was removed or changed
//    ends under its old settings and is then dropped.
//  - A wall clock that steps back is noticed at the next look (it reads
//    earlier than at the last one): every due time further away than its
//    interval is pulled in to now + interval. A step forward makes collectors
//    due. Sleeps run on the monotonic clock and last at most kWallRecheck, so
//    a step is noticed within that time.
//
//  - Due times are whole seconds (the library's), but a Scheduler keeps them
//    at the point of the second it was started at (its phase): a start at
//    12.63 s runs a collector of interval 3 due "at 12" at 12.63 s and "at 15"
//    at 15.63 s, so the first gap after a start is a whole interval too; a
//    reload keeps it.
//
// Time comes from the Clock the Scheduler is given, so tests and the fleet
// simulation drive this same code with simulated time.
#ifndef ZORVCACHE_TOOLS_LOOP_SCHEDULER_H_
#define ZORVCACHE_TOOLS_LOOP_SCHEDULER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/machine_id.h"
#include "config/configuration.h"
#include "loop/clock.h"
#include "zorvcacheclient/zorvcacheclient.h"

namespace zorvcache {

// The shortest time between the starts of two runs of a collector: the gap of
// an interval of 0.
constexpr std::chrono::seconds kMinRunGap{1};
// How long past the start of its due second a collector is late (TakeDue).
constexpr std::uint64_t kLateSeconds = 1;
// The longest sleep between two looks at the wall clock.
constexpr std::chrono::seconds kWallRecheck{2};
constexpr unsigned kDefaultSplayPercent = 100;
constexpr unsigned kMaxSplayPercent = 100;
constexpr std::uint64_t kEndOfClock = UINT64_MAX;

// The host's seed for the splay: the first line of `machine_id_path` when it
// holds one, otherwise a fresh random value (a new phase at each start).
std::string HostSeed(const std::string& machine_id_path = kMachineIdPath);

// a + b, or kEndOfClock when that would wrap.
std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b);

// Whether `interval` can be kept: at least 1 s and at most kMaxIntervalSeconds.
bool IsUsableInterval(std::uint64_t interval);

// The message for a collector without a usable interval; empty when it has one.
std::string IntervalWarning(const DataCollector& collector);

// Seconds after the start at which a collector of `group` and `module` first
// runs: uniform over [0, interval x percent / 100) as the hash of `host_seed`,
// `group` and `module` varies; 0 for an interval that is not usable.
std::uint64_t SplayOffset(const std::string& host_seed, const std::string& group,
                          const std::string& module, std::uint64_t interval, unsigned percent);

// The first due time of `collector` for a start at `start` seconds.
std::uint64_t FirstDueTime(const DataCollector& collector, std::uint64_t start,
                           const std::string& host_seed, unsigned percent);

// Sets the due time of `collector`, whose due time is still the one its run
// was started for, after that run ended at `now`.
void AdvanceAfterRun(DataCollector& collector, WallTime now);
// The due time AdvanceAfterRun sets: after a run due at `due` of a collector
// with `interval` that ended at `now` seconds.
std::uint64_t DueAfterRun(std::uint64_t due, std::uint64_t interval, std::uint64_t now);

// The due time `due` of a collector with `interval` once the wall clock has
// stepped back to `now`: at most now + interval.
std::uint64_t PullIn(std::uint64_t due, std::uint64_t interval, std::uint64_t now);

// The program a collector runs; empty when it is not known.
using ProgramOf = std::function<std::string(const DataCollector&)>;

// Collectors in lists rather than CollectorQueues: a queue's push walks its
// list, so filling one costs O(N^2).
struct KeptCollectors {
  std::vector<DataCollector> kept;   // from `before`: due times and hashes as they were
  std::vector<DataCollector> fresh;  // new or changed, in load order: no hash, not yet scheduled
};

// Parts the collectors of a new loading (`loaded`, whose programs `program`
// gives) into those unchanged from `before` (the collectors of the loading
// before, with theirs in `before_program`) and the others. A collector is
// unchanged when one of `before` has its group, module, program and interval;
// that one is kept in its place, each of `before` at most once. A collector
// whose program is not known is never unchanged.
KeptCollectors KeepUnchanged(std::vector<DataCollector> loaded, const ProgramOf& program,
                             std::vector<DataCollector> before, const ProgramOf& before_program);

struct SchedulerOptions {
  unsigned splay_percent = kDefaultSplayPercent;  // above kMaxSplayPercent counts as it
  std::string host_seed;                          // empty: HostSeed()
  // Runs to end in all; 0: no bound. A run out for over kLateSeconds holds no
  // place among them, so one that hangs does not keep the others from
  // reaching the bound (see TakeDue).
  std::uint64_t max_runs = 0;
  // Where in the wall clock's second due times fall (see Scheduler); none:
  // the point of the second the Scheduler is made at.
  std::optional<std::chrono::nanoseconds> phase;
  // Told once for each collector without a usable interval; may be empty.
  std::function<void(const std::string&)> warn;
  // The first due time of a collector at the start, kept from an earlier
  // run (a state store), or 0: first due as the splay says. One further
  // away than its interval is pulled in (PullIn). May be empty.
  std::function<std::uint64_t(const DataCollector&)> initial_due;
};

class Scheduler {
 public:
  // Takes the collectors of `collectors` and sets each one's first due time
  // from the clock's wall time now (or options.initial_due); takes those of `kept` with their due
  // times as they are (collectors of an earlier Scheduler, its warnings told).
  Scheduler(CollectorQueue collectors, Clock& clock, const SchedulerOptions& options,
            CollectorQueue kept = CollectorQueue());
  Scheduler(std::vector<DataCollector> collectors, Clock& clock, const SchedulerOptions& options,
            std::vector<DataCollector> kept);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Waits until a collector is due and returns a copy of it, which is then out
  // on a run until Finish(). Returns nothing, at once, after Stop(), once the
  // monotonic clock reaches `deadline` or once max_runs runs have ended
  // (AtBound). With max_runs, a collector is handed out only while the runs
  // ended and those out for less than kLateSeconds are fewer than max_runs.
  //
  // While `on_time_runs` or more collectors are out on runs, a collector is
  // handed out only once it is late (kLateSeconds past the start of its due
  // second) and fewer than `on_time_runs` of the runs out started less than
  // kLateSeconds ago: a run out that long (one that hangs, say) no longer
  // holds its place, while a backlog of quick runs keeps to `on_time_runs`.
  // A pool that keeps that many workers for collectors on time can so keep
  // more for the late ones (see RunWorkers).
  std::optional<DataCollector> TakeDue(MonotonicTime deadline = MonotonicTime::max(),
                                       std::size_t on_time_runs = SIZE_MAX);
  // Ends the run of a collector TakeDue() returned (with the hash its run left)
  // and queues it for its next run. Call it once for each collector taken,
  // also after Stop(). It wakes a worker waiting in TakeDue(), unless
  // `caller_takes_next`: the caller calls TakeDue() next, by the same rule as
  // the others, and so itself takes whatever this made ready (a worker that
  // goes on saves a wake-up and a sleep per run).
  void Finish(DataCollector collector, bool caller_takes_next = false);
  // Makes every TakeDue() return nothing, now and later.
  void Stop();
  // Makes every TakeDue() return nothing once the monotonic clock reaches
  // `at` (at once when it has); the earliest of several calls counts.
  void StopAt(MonotonicTime at);
  // What Reload() made of the collectors it was given.
  struct Reloaded {
    std::size_t kept = 0;   // unchanged: due times and hashes as they were
    std::size_t fresh = 0;  // new or changed: first due as at a start, from now
  };
  // Replaces the collector set by `loaded`, whose programs `program` gives
  // (`before_program` gives those of the set now), at once, while runs go
  // on: a collector unchanged (KeepUnchanged) keeps its due time and hash,
  // also when it is out on a run (it comes back at Finish() as always); a new
  // or changed one is first due as at a start, its warning told. A run out
  // whose collector was removed or changed goes on under its old settings
  // and holds nothing: its Finish() drops it. Runs of a changed collector
  // start while its old run is still out.
  Reloaded Reload(std::vector<DataCollector> loaded, const ProgramOf& program,
                  const ProgramOf& before_program);
  // Every collector waiting, with its due time and hash, in the order they
  // are due, leaving none. Call it once no collector is out on a run.
  std::vector<DataCollector> TakeCollectors();

  // Whether the loop reached its bound: `deadline` or max_runs runs ended
  // (not a Stop() or StopAt()). The runs still out are then to be stopped.
  bool AtBound(MonotonicTime deadline) const;
  // Whether TakeDue(deadline) would now return nothing at once.
  bool DoneTaking(MonotonicTime deadline = MonotonicTime::max()) const;
  MonotonicTime MonotonicNow() const { return clock_.Monotonic(); }

  bool stopped() const;
  // The phase of the due times: how far into each wall-clock second they fall.
  std::chrono::nanoseconds phase() const { return phase_; }
  // Collectors out on a run.
  std::size_t running() const;
  // Due time of the first waiting collector; kEndOfClock when none waits.
  std::uint64_t NextDueTime();

 private:
  bool DoneTakingLocked(MonotonicTime deadline) const;
  std::uint64_t NextDueTimeLocked();
  // A collector waiting in the heap; `order` breaks ties of due time.
  struct Waiting {
    DataCollector collector;
    std::uint64_t order;
  };
  // Whether `a` is due after `b`: the heap's order, first due on top.
  static bool DueAfter(const Waiting& a, const Waiting& b);
  void Queue(DataCollector collector);
  DataCollector PopFirst();
  // Reads the wall clock; pulls due times in when it stepped back.
  WallTime LookAtWallClock();
  void PullInDueTimes(std::uint64_t now);

  // A collector out on a run.
  struct OutRun {
    MonotonicTime since;  // when the run started
    std::uint64_t interval;
    std::uint64_t due;  // the due time it was taken for
    bool requeue;       // false once a reload removed or changed it
  };

  Clock& clock_;
  const std::chrono::nanoseconds phase_;
  const std::uint64_t max_runs_;
  const unsigned percent_;  // of the splay
  const std::string seed_;  // of the splay
  const std::function<void(const std::string&)> warn_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Waiting> waiting_;  // a heap under DueAfter
  std::uint64_t queued_ = 0;      // collectors queued so far: the next `order`
  std::uint64_t last_look_ = 0;
  std::uint64_t finished_ = 0;  // runs ended
  std::size_t running_ = 0;
  // The runs out, by "group NUL module" (equal names in the order they went
  // out).
  std::multimap<std::string, OutRun> out_;
  bool stopped_ = false;
  MonotonicTime stop_at_ = MonotonicTime::max();
};

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_LOOP_SCHEDULER_H_
