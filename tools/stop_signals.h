// SPDX-License-Identifier: Apache-2.0
// How collect and run end on SIGINT and SIGTERM, and how run reloads on
// SIGHUP.
//
// The signals are blocked in every thread of the command and taken by one
// thread of its own, so that a stop may do what a signal handler cannot
// (wake the scheduler, join workers). A stop first brings every collector run
// to its deadline through the core (TOLRAPopenCancelAll: the runs end within
// their grace period), then calls the stop action; until the runs are over it
// keeps waking the threads inside a run (a wake-up signal without restart),
// so that the library's sleep after a failed start ends too.
#ifndef ZORVCACHE_TOOLS_STOP_SIGNALS_H_
#define ZORVCACHE_TOOLS_STOP_SIGNALS_H_

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace zorvcache {

class StopSignals {
 public:
  // Must be made before the command starts any other thread: they inherit
  // the blocked signals. With `reload`, SIGHUP calls the reload action;
  // without, SIGHUP stops like SIGTERM.
  explicit StopSignals(bool reload);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The actions, called on the signals' thread. Either may be empty.
  void SetActions(std::function<void()> stop, std::function<void()> reload);

  bool stopped() const { return stopped_; }

  // Stops as SIGTERM does, for a command that cannot go on (its output is
  // gone). Safe from any thread but the signals' own.
  void Stop();

  // Marks a collector's run on the calling thread, which a stop then wakes.
  class Run {
   public:
    explicit Run(StopSignals& signals);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

   private:
    StopSignals& signals_;
    pid_t thread_;
  };

 private:
  void Watch();
  void StopLocked();  // with mutex_ held
  void WakeRuns();    // with mutex_ held

  const bool reload_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> quit_{false};
  std::mutex mutex_;
  std::function<void()> stop_;
  std::function<void()> reload_action_;
  std::set<pid_t> running_;
  sigset_t old_mask_;
  std::thread watcher_;
};

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_STOP_SIGNALS_H_
