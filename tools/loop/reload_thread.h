// SPDX-License-Identifier: Apache-2.0
// The thread that loads the configuration of `run` again.
//
// Request() only notes that a reload is wanted and wakes the thread, so that
// the signals' thread, which calls it for SIGHUP under its own lock, never
// waits for files or for the scheduler. The thread calls the reload action at
// most once per `gap` from the start of the one before (the thread's own start
// counts as one), one call for every request that came in between.
//
// Thread safety: Request() and End() may be called from any thread; the
// action runs only on the thread of its own, never twice at once.
#ifndef ZORVCACHE_TOOLS_LOOP_RELOAD_THREAD_H_
#define ZORVCACHE_TOOLS_LOOP_RELOAD_THREAD_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace zorvcache {

class ReloadThread {
 public:
  // Starts the thread (std::system_error when it cannot be started). Make it
  // after the signals are blocked: it inherits the mask.
  ReloadThread(std::chrono::nanoseconds gap, std::function<void()> reload);
  // End()s.
  ~ReloadThread();
  ReloadThread(const ReloadThread&) = delete;
  ReloadThread& operator=(const ReloadThread&) = delete;

  void Request();
  // Waits for a reload under way and ends the thread; later requests are
  // dropped. Call it before what the action uses goes.
  void End();

 private:
  void Loop();

  const std::chrono::nanoseconds gap_;
  const std::function<void()> reload_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool requested_ = false;
  bool ending_ = false;
  std::thread thread_;
};

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_LOOP_RELOAD_THREAD_H_
