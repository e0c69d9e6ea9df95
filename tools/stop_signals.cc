// SPDX-License-Identifier: Apache-2.0
// The signals' thread of collect and run.
#include "stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "zorvcore/zorvcore.h"

namespace zorvcache {

namespace {

// Interrupts a sleep of a thread inside a run; its handler does nothing.
constexpr int kWakeSignal = SIGALRM;
// How often the signals' thread looks up from its wait: to wake the runs
// after a stop, and to end when the command is done.
constexpr long kLookIntervalNanoseconds = 200'000'000;

extern "C" void OnWake(int) {}

sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int number : {SIGINT, SIGTERM, SIGHUP, kWakeSignal}) sigaddset(&set, number);
  return set;
}

sigset_t WakeSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, kWakeSignal);
  return set;
}

pid_t ThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

}  // namespace

StopSignals::StopSignals(bool reload) : reload_(reload) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnWake;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the wake-up ends the library's sleep
  ::sigaction(kWakeSignal, &action, nullptr);
  const sigset_t handled = HandledSignals();
  ::pthread_sigmask(SIG_BLOCK, &handled, &old_mask_);
  watcher_ = std::thread(&StopSignals::Watch, this);
}

StopSignals::~StopSignals() {
  quit_ = true;
  watcher_.join();
  ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

void StopSignals::SetActions(std::function<void()> stop, std::function<void()> reload) {
  const std::lock_guard<std::mutex> lock(mutex_);
  stop_ = std::move(stop);
  reload_action_ = std::move(reload);
}

void StopSignals::Watch() {
  sigset_t wanted;
  sigemptyset(&wanted);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&wanted, number);
  const struct timespec look = {0, kLookIntervalNanoseconds};
  while (!quit_) {
    const int number = ::sigtimedwait(&wanted, nullptr, &look);
    const std::lock_guard<std::mutex> lock(mutex_);
    if (number == SIGHUP && reload_) {
      if (reload_action_) reload_action_();
    } else if (number >= 0) {
      StopLocked();
    }
    if (stopped_) WakeRuns();
  }
}

void StopSignals::Stop() {
  const std::lock_guard<std::mutex> lock(mutex_);
  StopLocked();
  WakeRuns();
}

void StopSignals::StopLocked() {
  if (stopped_.exchange(true)) return;
  TOLRAPopenCancelAll();
  if (stop_) stop_();
}

void StopSignals::WakeRuns() {
  for (const pid_t thread : running_) ::syscall(SYS_tgkill, ::getpid(), thread, kWakeSignal);
}

StopSignals::Run::Run(StopSignals& signals) : signals_(signals), thread_(ThreadId()) {
  {
    const std::lock_guard<std::mutex> lock(signals_.mutex_);
    signals_.running_.insert(thread_);
  }
  const sigset_t wake = WakeSignal();
  ::pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
}

StopSignals::Run::~Run() {
  const sigset_t wake = WakeSignal();
  ::pthread_sigmask(SIG_BLOCK, &wake, nullptr);
  const std::lock_guard<std::mutex> lock(signals_.mutex_);
  signals_.running_.erase(thread_);
}

}  // namespace zorvcache
