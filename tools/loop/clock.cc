// SPDX-License-Identifier: Apache-2.0
// The real clock and the simulated one.
#include "loop/clock.h"

namespace zorvcache {

MonotonicTime DeadlineAfter(double seconds, MonotonicTime now) {
  // The comparisons are negated so that NaN, which fails both, is caught here; the cast below has
  // no defined result for NaN or infinity.
  if (!(seconds > 0) || !(seconds < kNoBoundSeconds)) return MonotonicTime::max();
  const auto duration = std::chrono::duration_cast<MonotonicTime::duration>(
      std::chrono::duration<double>(seconds));
  // Compares with the room left, because now + duration could itself overflow.
  if (duration >= MonotonicTime::max() - now) return MonotonicTime::max();
  return now + duration;
}

WallTime SystemClock::Wall() const { return std::chrono::system_clock::now(); }

MonotonicTime SystemClock::Monotonic() const { return std::chrono::steady_clock::now(); }

void SystemClock::WaitFor(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                          std::chrono::nanoseconds timeout) {
  // libstdc++ waits on CLOCK_MONOTONIC here (pthread_cond_clockwait).
  wake.wait_for(lock, timeout);
}

SimulatedClock::SimulatedClock(std::chrono::seconds start)
    : wall_(start), monotonic_(std::chrono::hours(1)) {}

void SimulatedClock::WaitFor(std::condition_variable&, std::unique_lock<std::mutex>&,
                             std::chrono::nanoseconds timeout) {
  Advance(timeout);
}

void SimulatedClock::Advance(std::chrono::nanoseconds duration) {
  wall_ += std::chrono::duration_cast<WallTime::duration>(duration);
  monotonic_ += duration;
  // The step lands after the whole advance, and once. From 3600 s monotonic with a step of -10 s
  // due at 3605 s, Advance by 8 s gives 3608 s and a wall clock 2 s behind its start.
  if (step_pending_ && monotonic_ >= step_at_) {
    step_pending_ = false;
    StepWall(step_);
  }
}

// Holds a single step: a call made while one is pending replaces it.
void SimulatedClock::ScheduleStep(MonotonicTime at, std::chrono::nanoseconds step) {
  step_pending_ = true;
  step_at_ = at;
  step_ = step;
}

}  // namespace zorvcache
