// SPDX-License-Identifier: Apache-2.0
// The cost of the core's look at a finished program's leftovers without a
// cgroup, with several threads starting programs at once as the agent's
// workers do: this process is a child subreaper, THREADS threads each run
// TOLRAPopen/read/TOLRAPclose RUNS times, with the leftover look off and on
// in alternating rounds; medians of the process's own CPU per run (children
// not included) and of the on/off ratio.
//
//   leftover_bench PRODUCER [--threads T] [--idle I] [--runs N] [--rounds R]
//     --idle I more threads that only wait, as a host's other threads do
//     (each of them is one more children list in /proc).
#include <sys/prctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "zorvcore/zorvcore.h"

namespace {

using zorvbench::CpuSeconds;
using zorvbench::Median;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "leftover_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

void RunMany(const std::string& producer, int runs) {
  for (int i = 0; i < runs; ++i) {
    FILE* stream = TOLRAPopen(producer.c_str(), "r", static_cast<char*>(nullptr));
    if (stream == nullptr) Fail("TOLRAPopen");
    char buffer[4096];
    while (std::fread(buffer, 1, sizeof buffer, stream) > 0) {
    }
    if (TOLRAPclose(stream) != 0) Fail("the producer failed");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PRODUCER [--threads T] [--idle I] [--runs N] [--rounds R]\n",
                 argv[0]);
    return 2;
  }
  const std::string producer = argv[1];
  int threads = 4, idle = 0, runs = 500, rounds = 7;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (value < 0 || (value == 0 && name != "--idle")) Fail("bad value for " + name);
    if (name == "--threads") threads = value;
    else if (name == "--idle") idle = value;
    else if (name == "--runs") runs = value;
    else if (name == "--rounds") rounds = value;
    else Fail("bad option " + name);
  }
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) Fail("PR_SET_CHILD_SUBREAPER");

  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::vector<std::thread> waiting;
  for (int i = 0; i < idle; ++i) {
    waiting.emplace_back([&] {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return done; });
    });
  }

  std::vector<std::vector<double>> cpu(2);
  for (int round = 0; round < rounds + 1; ++round) {  // round 0 warms up
    for (int k = 0; k < 2; ++k) {
      const int look = (k + round) % 2;
      TOLRAPopenSetEndLeftovers(look);
      const double start = CpuSeconds();
      std::vector<std::thread> starters;
      for (int t = 0; t < threads; ++t) starters.emplace_back(RunMany, producer, runs);
      for (std::thread& starter : starters) starter.join();
      if (round > 0) cpu[look].push_back((CpuSeconds() - start) / (threads * runs));
    }
  }
  TOLRAPopenSetEndLeftovers(0);
  {
    const std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  changed.notify_all();
  for (std::thread& thread : waiting) thread.join();

  std::vector<double> ratios;
  for (std::size_t r = 0; r < cpu[0].size(); ++r) ratios.push_back(cpu[1][r] / cpu[0][r]);
  std::printf("| threads | idle | rounds x runs | CPU us/run, no look | with the look | x |\n");
  std::printf("|---|---|---|---|---|---|\n");
  std::printf("| %d | %d | %d x %d | %.1f | %.1f | %.2f |\n", threads, idle, rounds,
              threads * runs, Median(cpu[0]) * 1e6, Median(cpu[1]) * 1e6, Median(ratios));
  return 0;
}
