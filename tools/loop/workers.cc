// SPDX-License-Identifier: Apache-2.0
// Worker threads over one scheduler or one list of tasks.
#include "loop/workers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/exit_status.h"

namespace zorvcache {

namespace {

// What to say when worker thread `started` + 1 of `wanted` cannot be made:
// the system's reason, and the number that could be.
ToolError ThreadFailure(std::size_t started, std::size_t wanted) {
  std::string cause = "unknown error";
  try {
    throw;
  } catch (const std::system_error& error) {
    cause = error.code().message();
  } catch (const std::exception& error) {
    cause = error.what();
  }
  std::string message = "cannot start worker thread " + std::to_string(started + 1) + " of " +
                        std::to_string(wanted) + " (--jobs): " + cause +
                        " (the process limit, ulimit -u, or the address space, ulimit -v, "
                        "allows no more threads); ";
  message += started == 0 ? std::string("not even one could be started")
                          : std::to_string(started) + " could be: --jobs " +
                                std::to_string(started) + " or fewer works here";
  return ToolError(kExitPartial, message);
}

// The first exception any worker threw.
class FirstError {
 public:
  void Keep(const std::exception_ptr& error) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!error_) error_ = error;
  }
  void Rethrow() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::mutex mutex_;
  std::exception_ptr error_;
};

// Runs `work` on `count` threads (at least one) and joins them. When `work`
// throws, or a thread cannot be started, `stop` is called so that the other
// threads end soon; the first exception is thrown again once all have ended.
void RunThreads(std::size_t count, const std::function<void()>& work,
                const std::function<void()>& stop) {
  FirstError first_error;
  auto guarded = [&] {
    try {
      work();
    } catch (...) {
      first_error.Keep(std::current_exception());
      stop();
    }
  };
  std::vector<std::thread> threads;
  try {
    threads.reserve(std::max<std::size_t>(count, 1));
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) threads.emplace_back(guarded);
  } catch (...) {
    // A thread that cannot be started: the ones already running finish.
    first_error.Keep(
        std::make_exception_ptr(ThreadFailure(threads.size(), std::max<std::size_t>(count, 1))));
    stop();
  }
  for (std::thread& thread : threads) thread.join();
  first_error.Rethrow();
}

}  // namespace

namespace {

// How long a worker beyond RunWorkers' `count` waits for a late collector
// before it ends.
constexpr std::chrono::seconds kIdleEnd{10};
// The shortest and longest waits of the pool's thread between two looks at
// the deadline.
constexpr std::chrono::milliseconds kBoundLook{1};
constexpr std::chrono::seconds kBoundRecheck{1};

// The workers of RunWorkers: `count` at first, more while all are out on
// runs, up to `max_count`.
class GrowingPool {
 public:
  GrowingPool(Scheduler& scheduler, std::size_t count, std::size_t max_count,
              MonotonicTime deadline, const std::function<void(DataCollector&)>& run,
              const std::function<void(std::size_t)>& alive, const std::function<void()>& at_bound)
      : scheduler_(scheduler),
        count_(std::max<std::size_t>(count, 1)),
        max_count_(std::max(max_count, count_)),
        deadline_(deadline),
        run_(run),
        alive_changed_(alive),
        at_bound_(at_bound) {}

  void Run() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      for (std::size_t i = 0; i < count_; ++i) {
        if (!StartLocked()) break;
      }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // A worker leaves threads_ only as it moves itself to ended_.
      const auto done = [this] { return !ended_.empty() || threads_.empty(); };
      if (!at_bound_ || deadline_ == MonotonicTime::max()) {
        changed_.wait(lock, done);
      } else {
        // Every worker may be out on a run at the deadline: this thread
        // watches it too.
        while (!done() && !bound_told_) {
          const auto left = deadline_ - scheduler_.MonotonicNow();
          changed_.wait_for(lock,
                            std::clamp<std::chrono::nanoseconds>(left, kBoundLook, kBoundRecheck));
          if (done() || !scheduler_.AtBound(deadline_)) continue;
          lock.unlock();
          TellBound();
          lock.lock();
        }
        changed_.wait(lock, done);
      }
      std::list<std::thread> ended;
      ended.swap(ended_);
      const bool all_ended = threads_.empty();
      lock.unlock();
      for (std::thread& thread : ended) thread.join();
      lock.lock();
      if (all_ended && ended_.empty()) break;
    }
    first_error_.Rethrow();
  }

 private:
  // Starts one worker; false when it cannot be started. The first `count_`
  // must start (the failure is thrown again at the end), a later one is
  // only missed. Call with mutex_ held.
  bool StartLocked() {
    std::list<std::thread>::iterator self;
    try {
      self = threads_.emplace(threads_.end());
    } catch (...) {
      // Nothing was added.
      MissedStartLocked();
      return false;
    }
    try {
      *self = std::thread([this, self] { Work(self); });
    } catch (...) {
      // The place made for it holds no thread.
      threads_.erase(self);
      MissedStartLocked();
      return false;
    }
    ++alive_;
    ++waiting_;
    TellAlive();
    return true;
  }
  void MissedStartLocked() {
    if (alive_ < count_) {
      first_error_.Keep(std::make_exception_ptr(ThreadFailure(alive_, count_)));
      scheduler_.Stop();
    }
  }

  void Work(std::list<std::thread>::iterator self) {
    bool counted_off = false;
    try {
      counted_off = Loop();
    } catch (...) {
      first_error_.Keep(std::current_exception());
      scheduler_.Stop();
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    // A move of the list's node: nothing to allocate, so nothing can throw
    // on the way out of the thread's function (which would terminate).
    ended_.splice(ended_.end(), threads_, self);
    if (!counted_off) {
      --alive_;
      TellAlive();
    }
    changed_.notify_all();
  }

  // Calls at_bound_ once the scheduler is at its bound; call without mutex_.
  void TellBoundIfThere() {
    if (at_bound_ && scheduler_.AtBound(deadline_)) TellBound();
  }
  void TellBound() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (bound_told_) return;
      bound_told_ = true;
    }
    at_bound_();
  }

  void TellAlive() {
    if (alive_changed_) alive_changed_(alive_);
  }

  // Takes and runs collectors until the scheduler is done or, for a spare,
  // until it waited kIdleEnd in vain. True when it left as a spare: alive_
  // already counts it off.
  bool Loop() {
    for (;;) {
      MonotonicTime until = deadline_;
      bool spare = false;
      {
        // Only the workers beyond count_ wait with a shortened deadline, so
        // that those left when they all give up are never fewer than count_.
        const std::lock_guard<std::mutex> lock(mutex_);
        if (alive_ - idle_spares_ > count_) {
          spare = true;
          ++idle_spares_;
          until = std::min(until, scheduler_.MonotonicNow() + kIdleEnd);
        }
      }
      std::optional<DataCollector> collector = scheduler_.TakeDue(until, count_);
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (spare) --idle_spares_;
        if (!collector) {
          const bool done = scheduler_.DoneTaking(deadline_);
          if (!done && !spare) continue;
          --waiting_;
          if (done) break;
          // A spare that waited in vain: it is counted off in the same
          // section as the decision, which another spare then sees.
          --alive_;
          TellAlive();
          return true;
        }
        --waiting_;
        // The last waiting worker took a run: one more waits for the next.
        if (waiting_ == 0 && alive_ < max_count_) StartLocked();
      }
      try {
        run_(*collector);
      } catch (...) {
        scheduler_.Finish(*collector);
        throw;
      }
      scheduler_.Finish(*collector, /*caller_takes_next=*/true);
      TellBoundIfThere();
      const std::lock_guard<std::mutex> lock(mutex_);
      ++waiting_;
    }
    TellBoundIfThere();
    return false;
  }

  Scheduler& scheduler_;
  const std::size_t count_;
  const std::size_t max_count_;
  const MonotonicTime deadline_;
  const std::function<void(DataCollector&)>& run_;
  const std::function<void(std::size_t)>& alive_changed_;
  const std::function<void()>& at_bound_;
  bool bound_told_ = false;  // guarded by mutex_
  FirstError first_error_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<std::thread> threads_;  // running
  std::list<std::thread> ended_;    // ended, to be joined
  std::size_t alive_ = 0;
  std::size_t waiting_ = 0;  // alive and not out on a run (Loop counts itself off on leaving)
  // Waiting with a shortened deadline; alive_ - idle_spares_ >= count_ while
  // no worker ends for another reason.
  std::size_t idle_spares_ = 0;
};

}  // namespace

void RunWorkers(Scheduler& scheduler, std::size_t count, std::size_t max_count,
                MonotonicTime deadline, const std::function<void(DataCollector&)>& run,
                const std::function<void(std::size_t)>& alive,
                const std::function<void()>& at_bound) {
  GrowingPool(scheduler, count, max_count, deadline, run, alive, at_bound).Run();
}

void RunWorkers(Scheduler& scheduler, std::size_t count, MonotonicTime deadline,
                const std::function<void(DataCollector&)>& run) {
  RunWorkers(scheduler, count, count, deadline, run);
}

void RunEach(std::size_t tasks, std::size_t count, const std::function<void(std::size_t)>& run,
             const std::function<bool()>& stopped) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    for (std::size_t i = next++; i < tasks && !failed && !stopped(); i = next++) run(i);
  };
  RunThreads(std::min(count, tasks), work, [&failed] { failed = true; });
}

}  // namespace zorvcache
