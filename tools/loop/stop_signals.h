// SPDX-License-Identifier: Apache-2.0
// How collect and run end on SIGINT and SIGTERM, and how run reloads on
// SIGHUP.
//
// The signals are blocked in every thread of the command and taken by one
// thread of its own from a signalfd, so that a stop may do what a signal
// handler cannot (wake the scheduler, join workers). The thread sleeps until a
// signal comes or the command ends, and then ends at once. A stop first brings every collector run
// to its deadline through the core (TOLRAPopenCancelAll: the runs end within
// their grace period), then calls the stop action; until the runs are over it
// keeps waking the threads inside a run (a wake-up signal without restart),
// so that the library's sleep after a failed start ends too.
#ifndef ZORVCACHE_TOOLS_LOOP_STOP_SIGNALS_H_
#define ZORVCACHE_TOOLS_LOOP_STOP_SIGNALS_H_

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "posix_io.h"

namespace zorvcache {

class StopSignals {
 public:
  // Must be made before the command starts any other thread: they inherit
  // the blocked signals. With `reload`, SIGHUP calls the reload action;
  // without, SIGHUP stops like SIGTERM. The signals stay blocked once it is
  // gone: the command is ending, and a SIGHUP or SIGTERM that comes then is
  // dropped with it instead of ending it with a status not its own.
  explicit StopSignals(bool reload);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The stop and reload actions, called on the signals' thread for as long as
  // an Actions lives; either may be empty. Its destructor clears them, waiting
  // for one under way, so that no signal reaches what they use once that is
  // gone: declare it after everything the actions use.
  class Actions {
   public:
    Actions(StopSignals& signals, std::function<void()> stop, std::function<void()> reload);
    ~Actions();
    Actions(const Actions&) = delete;
    Actions& operator=(const Actions&) = delete;

   private:
    StopSignals& signals_;
  };

  bool stopped() const { return stopped_; }

  // Stops as SIGTERM does, for a command that cannot go on (its output is
  // gone). Safe from any thread but the signals' own.
  void Stop();

  // Ends every collector run under way, and every one started later, as a
  // stop does (TERM, the grace, KILL), without stopping the command: for a
  // loop at its bound. stopped() stays as it was. Safe from any thread but
  // the signals' own.
  void EndRuns();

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
  void SetActions(std::function<void()> stop, std::function<void()> reload);
  void Watch();
  void StopLocked();  // with mutex_ held
  void WakeRuns();    // with mutex_ held

  const bool reload_;
  std::atomic<bool> stopped_{false};
  zorvcore::UniqueFd signal_fd_;
  zorvcore::UniqueFd quit_fd_;  // an eventfd, written when the command ends
  std::mutex mutex_;
  std::function<void()> stop_;
  std::function<void()> reload_action_;
  std::set<pid_t> running_;
  std::thread watcher_;
};

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_LOOP_STOP_SIGNALS_H_
