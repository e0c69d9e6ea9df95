// SPDX-License-Identifier: Apache-2.0
// The signals' thread of collect and run.
#include "loop/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

#include "posix_io.h"
#include "zorvcore/zorvcore.h"

namespace zorvcache {

namespace {

// Interrupts a sleep of a thread inside a run; its handler does nothing.
constexpr int kWakeSignal = SIGALRM;
// How often the signals' thread wakes the runs still going after a stop.
constexpr int kWakeIntervalMilliseconds = 200;

extern "C" void OnWake(int) {}

sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int number : {SIGINT, SIGTERM, SIGHUP, kWakeSignal}) sigaddset(&set, number);
  return set;
}

// The signals the thread takes from its signalfd.
sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, number);
  return set;
}

sigset_t WakeSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, kWakeSignal);
  return set;
}

pid_t ThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

zorvcore::UniqueFd MadeOrThrown(int fd, const char* what) {
  if (fd < 0) throw std::system_error(errno, std::generic_category(), what);
  return zorvcore::UniqueFd(fd);
}

}  // namespace

StopSignals::StopSignals(bool reload) : reload_(reload) {
  const sigset_t watched = WatchedSignals();
  signal_fd_ = MadeOrThrown(::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK), "signalfd");
  quit_fd_ = MadeOrThrown(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd");
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnWake;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the wake-up ends the library's sleep
  ::sigaction(kWakeSignal, &action, nullptr);
  const sigset_t handled = HandledSignals();
  sigset_t old_mask;
  ::pthread_sigmask(SIG_BLOCK, &handled, &old_mask);
  try {
    watcher_ = std::thread(&StopSignals::Watch, this);
  } catch (...) {
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    throw;
  }
}

StopSignals::~StopSignals() {
  // The watcher waits on the event descriptor too: it ends at once.
  const std::uint64_t one = 1;
  zorvcore::WriteAll(quit_fd_.get(), &one, sizeof one);
  watcher_.join();
}

void StopSignals::SetActions(std::function<void()> stop, std::function<void()> reload) {
  const std::lock_guard<std::mutex> lock(mutex_);
  stop_ = std::move(stop);
  reload_action_ = std::move(reload);
}

StopSignals::Actions::Actions(StopSignals& signals, std::function<void()> stop,
                              std::function<void()> reload)
    : signals_(signals) {
  signals_.SetActions(std::move(stop), std::move(reload));
}

StopSignals::Actions::~Actions() { signals_.SetActions(nullptr, nullptr); }

void StopSignals::Watch() {
  for (;;) {
    struct pollfd ready[2] = {{signal_fd_.get(), POLLIN, 0}, {quit_fd_.get(), POLLIN, 0}};
    // Until a stop, only a signal or the end of the command wakes the thread.
    const int timeout = stopped_ ? kWakeIntervalMilliseconds : -1;
    if (zorvcore::RetryOnEintr([&] { return ::poll(ready, 2, timeout); }) < 0) {
      // Out of kernel memory: look again a little later.
      std::this_thread::sleep_for(std::chrono::milliseconds(kWakeIntervalMilliseconds));
      continue;
    }
    if (ready[1].revents != 0) return;
    int number = -1;
    struct signalfd_siginfo info;
    if (ready[0].revents != 0 &&
        zorvcore::ReadRetrying(signal_fd_.get(), &info, sizeof info) ==
            static_cast<ssize_t>(sizeof info)) {
      number = static_cast<int>(info.ssi_signo);
    }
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

void StopSignals::EndRuns() {
  const std::lock_guard<std::mutex> lock(mutex_);
  TOLRAPopenCancelAll();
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
