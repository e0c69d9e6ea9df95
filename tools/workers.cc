// SPDX-License-Identifier: Apache-2.0
// Worker threads over one scheduler.
#include "workers.h"

#include <algorithm>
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

void Work(Scheduler& scheduler, MonotonicTime deadline,
          const std::function<void(DataCollector&)>& run, FirstError& first_error) {
  for (;;) {
    std::optional<DataCollector> collector = scheduler.TakeDue(deadline);
    if (!collector) return;
    try {
      run(*collector);
    } catch (...) {
      first_error.Keep(std::current_exception());
      scheduler.Stop();
    }
    scheduler.Finish(*collector);
  }
}

}  // namespace

void RunWorkers(Scheduler& scheduler, std::size_t count, MonotonicTime deadline,
                const std::function<void(DataCollector&)>& run) {
  FirstError first_error;
  std::vector<std::thread> workers;
  try {
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
      workers.emplace_back(Work, std::ref(scheduler), deadline, std::cref(run),
                           std::ref(first_error));
    }
  } catch (...) {
    // A thread that cannot be started: the ones already running finish.
    first_error.Keep(std::current_exception());
    scheduler.Stop();
  }
  for (std::thread& worker : workers) worker.join();
  first_error.Rethrow();
}

}  // namespace zorvcache
