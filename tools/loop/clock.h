// SPDX-License-Identifier: Apache-2.0
// The clocks the scheduler reads and sleeps on.
//
// A Clock gives the wall-clock time (the collectors' due times are its whole
// seconds since the epoch), a monotonic reading (deadlines such as --for) and
// a way to sleep on a condition variable. SystemClock is the real one.
// SimulatedClock is for simulations and tests that run on one thread: time
// stands still until someone sleeps, and a sleep moves both readings on at
// once, so an hour of scheduling takes no real time.
//
// Thread safety: SystemClock may be shared by any number of threads.
// SimulatedClock must be used by one thread at a time.
#ifndef ZORVCACHE_TOOLS_LOOP_CLOCK_H_
#define ZORVCACHE_TOOLS_LOOP_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/wall_clock.h"

namespace zorvcache {

using WallTime = std::chrono::system_clock::time_point;
using MonotonicTime = std::chrono::steady_clock::time_point;

// Durations of kNoBoundSeconds or more set no bound: the steady clock counts
// nanoseconds in 64 bits, so now + such a duration would overflow a few
// centuries ahead and end the loop at once.
constexpr double kNoBoundSeconds = 1e9;  // about 31 years

// The end of a loop bounded to `seconds` from `now` (`run --for`): max() for
// no bound, that is for `seconds` not above 0 (NaN included), of
// kNoBoundSeconds or more (inf included), or past the end of the clock.
MonotonicTime DeadlineAfter(double seconds, MonotonicTime now);

class Clock {
 public:
  virtual ~Clock() = default;

  virtual WallTime Wall() const = 0;
  virtual MonotonicTime Monotonic() const = 0;
  // Releases `lock` and sleeps until `wake` is notified or `timeout` of
  // monotonic time has passed (early wake-ups are allowed), then takes `lock`
  // again.
  virtual void WaitFor(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                       std::chrono::nanoseconds timeout) = 0;
};

class SystemClock : public Clock {
 public:
  WallTime Wall() const override;
  MonotonicTime Monotonic() const override;
  // Sleeps on the steady clock, so a step of the wall clock neither ends the
  // sleep early nor makes it longer.
  void WaitFor(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
               std::chrono::nanoseconds timeout) override;
};

class SimulatedClock : public Clock {
 public:
  // Starts at `start` seconds since the epoch.
  explicit SimulatedClock(std::chrono::seconds start);

  WallTime Wall() const override { return wall_; }
  MonotonicTime Monotonic() const override { return monotonic_; }
  // Moves both readings on by `timeout` without sleeping (and without
  // releasing `lock`: nobody else could act in the meantime).
  void WaitFor(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
               std::chrono::nanoseconds timeout) override;

  // Moves both readings on, as time passing does.
  void Advance(std::chrono::nanoseconds duration);
  // Sets the wall clock forward (positive) or back (negative), as time
  // synchronisation does; the monotonic reading is left alone.
  void StepWall(std::chrono::nanoseconds step) {
    wall_ += std::chrono::duration_cast<WallTime::duration>(step);
  }
  // Makes the wall clock step by `step` once the monotonic reading reaches
  // `at` during a sleep, so that the step lands in the middle of a wait.
  void ScheduleStep(MonotonicTime at, std::chrono::nanoseconds step);

 private:
  WallTime wall_;
  MonotonicTime monotonic_;
  bool step_pending_ = false;
  MonotonicTime step_at_;
  std::chrono::nanoseconds step_{0};
};

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_LOOP_CLOCK_H_
