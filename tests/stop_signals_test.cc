// SPDX-License-Identifier: Apache-2.0
// The signals' thread of collect and run: real signals sent to this process.
#include "stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// How long a signal may take to reach its action; it guards against a hang
// and is not a speed goal.
constexpr auto kPatience = std::chrono::seconds(30);

// Waits until `flag` is set; false after kPatience.
bool AwaitFlag(const std::atomic<bool>& flag) {
  const auto give_up = Clock::now() + kPatience;
  while (!flag) {
    if (Clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(StopSignals, ThreadEndsAtOnceWhenTheCommandEnds) {
  // Every command ends its signals' thread on the way out. A reload first
  // proves the thread is in its wait. Ten ends take a few milliseconds; the
  // bound is that and a second of slack for a loaded machine, well under the
  // 2 s of a thread that looks up from its wait every 200 ms.
  constexpr int kCommands = 10;
  Clock::duration ending{0};
  for (int i = 0; i < kCommands; ++i) {
    auto signals = std::make_unique<zorvcache::StopSignals>(/*reload=*/true);
    std::atomic<bool> reloaded{false};
    signals->SetActions(nullptr, [&reloaded] { reloaded = true; });
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    ASSERT_TRUE(AwaitFlag(reloaded)) << "command " << i;
    const auto began = Clock::now();
    signals.reset();
    ending += Clock::now() - began;
  }
  EXPECT_LT(ending, std::chrono::seconds(1))
      << std::chrono::duration_cast<std::chrono::milliseconds>(ending).count() << " ms";
}

}  // namespace
