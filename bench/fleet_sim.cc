// SPDX-License-Identifier: Apache-2.0
// A fleet of hosts that all start `zorvcache run` in the same second, and the
// records per second a receiver gets from them, for several splay shares.
// Prints a Markdown table.
//
//   fleet_sim [--tiny] [--hosts N] [--minutes M] [--config FILE]...
//
// Every host loads the same configuration (by default the example
// configurations of the build tree) and has its own seed, as /etc/machine-id
// gives. Each run is taken to report a record and to end in the second it
// starts. The first due times and every later one come from the scheduler's
// own functions (FirstDueTime, AdvanceAfterRun); before the table, a sample of
// hosts is run through a real Scheduler on a simulated clock and must give the
// very same run times. --tiny: 10,000 hosts for 10 minutes.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "loop/clock.h"
#include "loop/scheduler.h"
#include "zorvcacheclient/zorvcacheclient.h"

using zorvbench::Fail;

namespace {

constexpr std::uint64_t kStart = 1'700'000'000;
constexpr std::size_t kFullHosts = 1'000'000;
constexpr std::uint64_t kFullMinutes = 60;
constexpr std::size_t kTinyHosts = 10'000;
constexpr std::uint64_t kTinyMinutes = 10;
constexpr std::size_t kCheckedHosts = 100;
constexpr unsigned kSplays[] = {0, 10, zorvcache::kDefaultSplayPercent};
constexpr unsigned kMaxThreads = 6;
constexpr std::uint64_t kFleetSeed = 20240601;

struct Options {
  std::size_t hosts = kFullHosts;
  std::uint64_t minutes = kFullMinutes;
  std::vector<std::string> configs;
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--tiny") {
      options.hosts = kTinyHosts;
      options.minutes = kTinyMinutes;
    } else if (arg == "--hosts" && has_value) {
      options.hosts = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--minutes" && has_value) {
      options.minutes = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--config" && has_value) {
      options.configs.push_back(argv[++i]);
    } else {
      Fail("usage: fleet_sim [--tiny] [--hosts N] [--minutes M] [--config FILE]...");
    }
  }
  if (options.hosts == 0 || options.minutes == 0) Fail("--hosts and --minutes must be above 0");
  if (options.configs.empty()) {
    for (const char* name : {"basic", "storage"}) {
      options.configs.push_back(std::string(ZORV_EXAMPLE_CONFIG_DIR) + "/" + name);
    }
  }
  return options;
}

std::vector<DataCollector> LoadCollectors(const std::vector<std::string>& configs) {
  CollectorQueue queue;
  for (const std::string& config : configs) {
    if (queue.readConfig(config.c_str()) != 0) Fail("cannot load " + config);
  }
  std::vector<DataCollector> collectors;
  while (!queue.empty()) collectors.push_back(queue.pop());
  if (collectors.empty()) Fail("the configuration names no collector");
  return collectors;
}

// Host seeds that look like machine ids: 32 hex digits, the same at every run.
std::vector<std::string> MachineIds(std::size_t hosts) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::mt19937_64 random(kFleetSeed);
  std::vector<std::string> ids(hosts);
  for (std::string& id : ids) {
    for (int half = 0; half < 2; ++half) {
      std::uint64_t bits = random();
      for (int digit = 0; digit < 16; ++digit, bits >>= 4) id += kDigits[bits & 0xf];
    }
  }
  return ids;
}

using Counts = std::vector<std::uint64_t>;  // runs in each second after the start

// Adds the run times of one host's collectors in [kStart, kStart + seconds).
void CountHost(const std::vector<DataCollector>& prototypes, const std::string& seed,
               unsigned splay, std::uint64_t seconds, Counts& counts) {
  const std::uint64_t end = kStart + seconds;
  for (DataCollector collector : prototypes) {
    collector.setNextTime(zorvcache::FirstDueTime(collector, kStart, seed, splay));
    while (collector.getNextTime() < end) {
      const std::uint64_t at = collector.getNextTime();
      ++counts[at - kStart];
      zorvcache::AdvanceAfterRun(collector, zorvcache::WallTime(std::chrono::seconds(at)));
    }
  }
}

// The same host driven through a Scheduler on a simulated clock.
void CountHostThroughScheduler(const std::vector<DataCollector>& prototypes,
                               const std::string& seed, unsigned splay, std::uint64_t seconds,
                               Counts& counts) {
  CollectorQueue queue;
  for (const DataCollector& collector : prototypes) queue.push(collector);
  zorvcache::SimulatedClock clock{std::chrono::seconds(kStart)};
  zorvcache::SchedulerOptions options;
  options.splay_percent = splay;
  options.host_seed = seed;
  zorvcache::Scheduler scheduler(queue, clock, options);
  const zorvcache::MonotonicTime deadline = clock.Monotonic() + std::chrono::seconds(seconds);
  while (std::optional<DataCollector> collector = scheduler.TakeDue(deadline)) {
    ++counts[zorvcache::WallSeconds(clock.Wall()) - kStart];
    scheduler.Finish(*collector);
  }
}

Counts CountFleet(const std::vector<DataCollector>& prototypes,
                  const std::vector<std::string>& seeds, unsigned splay, std::uint64_t seconds) {
  const unsigned threads = std::max(1u, std::min(kMaxThreads, std::thread::hardware_concurrency()));
  std::vector<Counts> partial(threads, Counts(seconds));
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (std::size_t host = t; host < seeds.size(); host += threads) {
        CountHost(prototypes, seeds[host], splay, seconds, partial[t]);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  Counts total(seconds);
  for (const Counts& counts : partial) {
    for (std::uint64_t s = 0; s < seconds; ++s) total[s] += counts[s];
  }
  return total;
}

// Fails unless the sample hosts give the same run times both ways.
void CheckAgainstScheduler(const std::vector<DataCollector>& prototypes,
                           const std::vector<std::string>& seeds, std::uint64_t seconds) {
  for (const unsigned splay : kSplays) {
    for (std::size_t host = 0; host < std::min(kCheckedHosts, seeds.size()); ++host) {
      Counts fast(seconds);
      Counts driven(seconds);
      CountHost(prototypes, seeds[host], splay, seconds, fast);
      CountHostThroughScheduler(prototypes, seeds[host], splay, seconds, driven);
      if (fast != driven) {
        Fail("host " + std::to_string(host) + ", splay " + std::to_string(splay) +
             " %: the scheduler runs its collectors at other times");
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  const std::vector<DataCollector> prototypes = LoadCollectors(options.configs);
  const std::vector<std::string> seeds = MachineIds(options.hosts);
  const std::uint64_t seconds = options.minutes * 60;
  const auto began = std::chrono::steady_clock::now();
  CheckAgainstScheduler(prototypes, seeds, seconds);

  std::string intervals;
  for (const DataCollector& collector : prototypes) {
    intervals += (intervals.empty() ? "" : ", ") + collector.getGroupName() + "/" +
                 collector.getModuleName() + " " + std::to_string(collector.getInterval()) + " s";
  }
  std::printf(
      "### Records per second at one receiver: %zu hosts started in the same second, "
      "%llu min\n\n",
      options.hosts, static_cast<unsigned long long>(options.minutes));
  std::printf("Collectors: %s. Checked against the scheduler itself: %zu hosts.\n\n",
              intervals.c_str(), std::min(kCheckedHosts, seeds.size()));
  std::printf("| splay %% | peak records/s | mean records/s | peak / mean | goal |\n");
  std::printf("|---|---|---|---|---|\n");
  for (const unsigned splay : kSplays) {
    const Counts counts = CountFleet(prototypes, seeds, splay, seconds);
    std::uint64_t total = 0;
    std::uint64_t peak = 0;
    for (const std::uint64_t count : counts) {
      total += count;
      peak = std::max(peak, count);
    }
    const double mean = static_cast<double>(total) / static_cast<double>(seconds);
    const double ratio = static_cast<double>(peak) / mean;
    const bool is_default = splay == zorvcache::kDefaultSplayPercent;
    std::printf("| %u%s | %llu | %.0f | %.3f | %s |\n", splay, is_default ? " (default)" : "",
                static_cast<unsigned long long>(peak), mean, ratio,
                is_default ? (ratio <= 1.5 ? "<= 1.5: met" : "<= 1.5: MISSED") : "");
  }
  std::fflush(stdout);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
  std::fprintf(stderr, "fleet_sim: %.1f s\n", took.count());
  return 0;
}
