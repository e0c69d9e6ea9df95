// SPDX-License-Identifier: Apache-2.0
// What run's figures cost: CPU and heap allocations per counted run, and heap
// bytes per collector, for fleets of collectors named as configurations name
// them. Prints one Markdown table row per size.
//
//   health_bench [--collectors N[,N...]] [--runs R]
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "health/health.h"
#include "heap_count.h"

namespace {

// CPU time of the calling thread alone, so waiting and other threads do not count; Measure takes
// the difference of two readings.
double ThreadCpuNanos() {
  struct timespec now;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

struct Name {
  std::string group;
  std::string module;
};

// Groups and modules like those of the example configuration ("basic",
// "cpu_load_17"), each pair different.
std::vector<Name> Names(std::size_t count) {
  static const char* const kGroups[] = {"basic", "storage", "network", "security"};
  std::vector<Name> names;
  for (std::size_t i = 0; i < count; ++i) {
    // The index alone makes each pair different, since the four groups repeat: 0 and 4 both fall
    // in "basic", but as module_0 and module_4.
    names.push_back({kGroups[i % 4], "module_" + std::to_string(i)});
  }
  return names;
}

void Measure(std::size_t collectors, std::size_t runs) {
  const std::vector<Name> names = Names(collectors);
  // Read after the names are built, so their strings stay out of the difference. The Health
  // object's own allocations are in it, and weigh more per collector in small fleets.
  const long heap_before = zorvbench::LiveHeapBytes();
  zorvcache::Health health("bench", 0);
  // Declaring every pair first puts the memory for the collectors before heap_after and outside
  // the timed loop.
  for (const Name& name : names) health.Declare(name.group, name.module);
  const long heap_after = zorvbench::LiveHeapBytes();

  // One report serves all runs, and names are taken by reference, so the loop itself allocates
  // nothing that would count against RecordRun.
  zorvcache::RunReport report;
  report.usage.output_bytes = 200;
  const long allocations_before = zorvbench::HeapAllocations();
  const double cpu_before = ThreadCpuNanos();
  for (std::size_t i = 0; i < runs; ++i) {
    // Runs go round the fleet: with 10 collectors, runs 0, 10 and 20 all reach names[0], with
    // results 0, 1 and 2.
    const Name& name = names[i % collectors];
    report.result = static_cast<zorvcache::RunResult>(i % 3);  // changed, unchanged, cannot start
    report.end_time = static_cast<std::int64_t>(i);
    report.duration_micros = i;
    health.RecordRun(name.group, name.module, report);
  }
  const double cpu = ThreadCpuNanos() - cpu_before;
  const long allocations = zorvbench::HeapAllocations() - allocations_before;
  // Runs must land on the declared entries; a different count would make the bytes per collector
  // wrong.
  if (health.CollectorCount() != collectors) zorvbench::Fail("a collector was counted twice");
  // Per run: nanoseconds, then allocations; 1e9 ns over 2,000,000 runs prints 500.
  std::printf("| %zu | %zu | %.0f | %.3f | %.0f | %zu |\n", collectors, runs,
              cpu / static_cast<double>(runs),
              static_cast<double>(allocations) / static_cast<double>(runs),
              static_cast<double>(heap_after - heap_before) / static_cast<double>(collectors),
              sizeof(zorvcache::CollectorFigures));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes = {10, 300, 10000};
  std::size_t runs = 2000000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--collectors") == 0) {
      // A given list replaces the default sizes.
      sizes.clear();
      for (char* part = std::strtok(argv[i + 1], ","); part != nullptr;
           part = std::strtok(nullptr, ",")) {
        sizes.push_back(std::strtoull(part, nullptr, 10));
      }
    } else if (std::strcmp(argv[i], "--runs") == 0) {
      runs = std::strtoull(argv[i + 1], nullptr, 10);
    } else {
      zorvbench::Fail(std::string("unknown argument ") + argv[i]);
    }
  }
  for (const std::size_t size : sizes) {
    // Text that is not a number also parses as 0 and stops here, before Measure divides by it.
    if (size == 0) zorvbench::Fail("--collectors takes positive numbers");
    Measure(size, runs);
  }
  return 0;
}
