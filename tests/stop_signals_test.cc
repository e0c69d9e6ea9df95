// SPDX-License-Identifier: Apache-2.0
// The signals' thread of collect and run: real signals sent to this process.
#include "loop/stop_signals.h"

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

// The tests send SIGHUP to this process, where the signals' thread takes it.
// A SIGHUP it has not read yet when it ends is then delivered here: caught,
// it does nothing.
extern "C" void IgnoreHangup(int) {}

class StopSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction action = {};
    action.sa_handler = IgnoreHangup;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGHUP, &action, &before_), 0);
  }
  void TearDown() override { ::sigaction(SIGHUP, &before_, nullptr); }

 private:
  struct sigaction before_ = {};
};

// Waits until `flag` is set; false after kPatience.
bool AwaitFlag(const std::atomic<bool>& flag) {
  const auto give_up = Clock::now() + kPatience;
  while (!flag) {
    if (Clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST_F(StopSignalsTest, ThreadEndsAtOnceWhenTheCommandEnds) {
  // Every command ends its signals' thread on the way out. A reload first
  // proves the thread is in its wait. Ten ends take a few milliseconds; the
  // bound is that and a second of slack for a loaded machine, well under the
  // 2 s of a thread that looks up from its wait every 200 ms.
  constexpr int kCommands = 10;
  Clock::duration ending{0};
  for (int i = 0; i < kCommands; ++i) {
    auto signals = std::make_unique<zorvcache::StopSignals>(/*reload=*/true);
    std::atomic<bool> reloaded{false};
    {
      const zorvcache::StopSignals::Actions actions(*signals, nullptr,
                                                    [&reloaded] { reloaded = true; });
      ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
      ASSERT_TRUE(AwaitFlag(reloaded)) << "command " << i;
    }
    const auto began = Clock::now();
    signals.reset();
    ending += Clock::now() - began;
  }
  EXPECT_LT(ending, std::chrono::seconds(1))
      << std::chrono::duration_cast<std::chrono::milliseconds>(ending).count() << " ms";
}

TEST_F(StopSignalsTest, ActionsAreGoneWithTheirOwner) {
  zorvcache::StopSignals signals(/*reload=*/true);
  std::atomic<int> first_reloads{0};
  std::atomic<bool> first_reloaded{false};
  {
    const zorvcache::StopSignals::Actions first(signals, nullptr, [&] {
      ++first_reloads;
      first_reloaded = true;
    });
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    ASSERT_TRUE(AwaitFlag(first_reloaded));
  }
  // A SIGHUP while no actions are set, then new actions and one more: the old
  // actions are not among those either SIGHUP finds.
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  std::atomic<bool> second_reloaded{false};
  {
    const zorvcache::StopSignals::Actions second(signals, nullptr,
                                                 [&second_reloaded] { second_reloaded = true; });
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    ASSERT_TRUE(AwaitFlag(second_reloaded));
  }
  EXPECT_EQ(first_reloads.load(), 1);
  EXPECT_FALSE(signals.stopped());
}

}  // namespace
