// SPDX-License-Identifier: Apache-2.0
// The reloads of run, on a thread of their own.
#include "loop/reload_thread.h"

#include <utility>

namespace zorvcache {

ReloadThread::ReloadThread(std::chrono::nanoseconds gap, std::function<void()> reload)
    : gap_(gap), reload_(std::move(reload)), thread_(&ReloadThread::Loop, this) {}

ReloadThread::~ReloadThread() { End(); }

void ReloadThread::Request() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    requested_ = true;
  }
  changed_.notify_all();
}

void ReloadThread::End() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ReloadThread::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The loading at the start counts as the one before the first reload.
  auto earliest = std::chrono::steady_clock::now() + gap_;
  for (;;) {
    changed_.wait(lock, [this] { return requested_ || ending_; });
    // The requests until the gap has passed are one reload.
    changed_.wait_until(lock, earliest, [this] { return ending_; });
    if (ending_) return;
    requested_ = false;
    earliest = std::chrono::steady_clock::now() + gap_;
    lock.unlock();
    try {
      reload_();
    } catch (...) {
      // The action tells its own failures; the loop goes on with what it had.
    }
    lock.lock();
  }
}

}  // namespace zorvcache
