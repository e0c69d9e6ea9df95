// SPDX-License-Identifier: Apache-2.0
// Worker threads over one scheduler or one list of tasks.
#include "workers.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zorvcache {

namespace {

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
    first_error.Keep(std::current_exception());
    stop();
  }
  for (std::thread& thread : threads) thread.join();
  first_error.Rethrow();
}

}  // namespace

void RunWorkers(Scheduler& scheduler, std::size_t count, MonotonicTime deadline,
                const std::function<void(DataCollector&)>& run) {
  auto work = [&] {
    for (;;) {
      std::optional<DataCollector> collector = scheduler.TakeDue(deadline);
      if (!collector) return;
      try {
        run(*collector);
      } catch (...) {
        scheduler.Finish(*collector);
        throw;
      }
      scheduler.Finish(*collector);
    }
  };
  RunThreads(count, work, [&scheduler] { scheduler.Stop(); });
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
