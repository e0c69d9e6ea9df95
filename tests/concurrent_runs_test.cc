// SPDX-License-Identifier: Apache-2.0
// Many distinct collectors running at once on many threads, as the command's
// workers run them: every run's text must be its own program's output, with
// no descriptor or child process left behind. Also the key file setting, read
// on some threads while another changes it.
#include <gtest/gtest.h>
#include <json/value.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "zorvcacheclient/data_collector.h"
#include "zorvcore/zorvcore.h"

namespace {

using zorvtest::TempDir;

constexpr std::size_t kThreads = 16;
constexpr std::size_t kCollectorsPerThread = 20;

// What collector `index` prints: its own text, of a length of its own, so
// that a record handed to the wrong run or cut short shows.
std::string OutputOf(std::size_t index) {
  return "collector " + std::to_string(index) + " " +
         std::string(1 + (index * 37) % 3000, static_cast<char>('a' + index % 26)) + "\n";
}

TEST(ConcurrentRuns, EveryThreadGetsItsOwnProgramsOutput) {
  zorvtest::UseTestKey();
  TempDir dir;
  zorvtest::StartCoreOnce();
  const int fds_before = zorvtest::CountOpenFds();

  std::vector<std::vector<DataCollector>> collectors(kThreads);
  for (std::size_t t = 0; t < kThreads; ++t) {
    for (std::size_t c = 0; c < kCollectorsPerThread; ++c) {
      const std::size_t index = t * kCollectorsPerThread + c;
      const std::string name = "c" + std::to_string(index);
      const std::string data = dir.write(name + ".out", OutputOf(index));
      collectors[t].emplace_back("concurrent", name, dir.script(name, "cat '" + data + "'"), 60);
    }
  }

  // Each thread keeps what it saw; the checks run on the main thread.
  struct Seen {
    int result = 0;
    bool unchanged = true;
    Json::Value out{Json::arrayValue};
  };
  std::vector<std::vector<Seen>> seen(kThreads, std::vector<Seen>(kCollectorsPerThread));
  std::atomic<std::size_t> ready{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Start together, so that the runs overlap.
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      for (std::size_t c = 0; c < kCollectorsPerThread; ++c) {
        Seen& s = seen[t][c];
        s.result = collectors[t][c].collectData(s.out, s.unchanged);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (std::size_t t = 0; t < kThreads; ++t) {
    for (std::size_t c = 0; c < kCollectorsPerThread; ++c) {
      const std::size_t index = t * kCollectorsPerThread + c;
      const Seen& s = seen[t][c];
      ASSERT_EQ(s.result, 0) << "collector " << index;
      EXPECT_FALSE(s.unchanged) << "collector " << index;
      ASSERT_EQ(s.out.size(), 1u) << "collector " << index;
      EXPECT_EQ(zorvtest::Decrypt(s.out[0].asString()), OutputOf(index)) << "collector " << index;
    }
  }
  EXPECT_EQ(zorvtest::CountOpenFds(), fds_before);
  EXPECT_FALSE(zorvtest::HasChildren());
}

// A key file path that tells by itself whether it was read whole: a run of one
// letter, then the number it was made from.
std::string KeyPathOf(std::size_t n) {
  return "/keys/" + std::string(300, static_cast<char>('a' + n % 26)) + "/" + std::to_string(n);
}

bool IsWholeKeyPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return false;
  const std::string number = path.substr(slash + 1);
  if (number.find_first_not_of("0123456789") != std::string::npos) return false;
  return path == KeyPathOf(std::strtoul(number.c_str(), nullptr, 10));
}

TEST(KeyFileSetting, EachThreadReadsItWholeAndKeepsWhatItRead) {
  // What a thread got stays as it was when another thread sets a new path.
  ASSERT_EQ(TOLRACryptSetKeyFile(KeyPathOf(0).c_str()), 0);
  const char* mine = TOLRACryptGetKeyFile();
  std::thread([] { TOLRACryptSetKeyFile(KeyPathOf(1).c_str()); }).join();
  EXPECT_EQ(std::string(mine), KeyPathOf(0));
  EXPECT_EQ(std::string(TOLRACryptGetKeyFile()), KeyPathOf(1));

  // Readers while a writer keeps changing it: every text read is one path
  // whole (ThreadSanitizer also sees every access).
  constexpr std::size_t kReaders = 4;
  constexpr std::size_t kReadsEach = 2000;
  constexpr std::size_t kSets = 2000;
  std::atomic<std::size_t> ready{0};
  std::vector<std::size_t> torn(kReaders, 0);
  std::vector<std::thread> threads;
  for (std::size_t r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      ++ready;
      while (ready < kReaders + 1) std::this_thread::yield();
      for (std::size_t i = 0; i < kReadsEach; ++i) {
        if (!IsWholeKeyPath(TOLRACryptGetKeyFile())) ++torn[r];
      }
    });
  }
  threads.emplace_back([&] {
    ++ready;
    while (ready < kReaders + 1) std::this_thread::yield();
    for (std::size_t n = 2; n < kSets + 2; ++n) TOLRACryptSetKeyFile(KeyPathOf(n).c_str());
  });
  for (std::thread& thread : threads) thread.join();
  for (std::size_t r = 0; r < kReaders; ++r) EXPECT_EQ(torn[r], 0u) << "reader " << r;
  EXPECT_EQ(std::string(TOLRACryptGetKeyFile()), KeyPathOf(kSets + 1));
  zorvtest::UseTestKey();
}

}  // namespace
