// SPDX-License-Identifier: Apache-2.0
// What run's figures cost: CPU and heap allocations per counted run, and heap
// bytes per collector, for fleets of collectors named as configurations name
// them. Prints one Markdown table row per size.
//
//   health_bench [--collectors N[,N...]] [--runs R]
//                [--metrics N[,N...]] [--writes W] [--keep PATH]
//
// With --metrics it measures instead the writes of the metrics file for N
// collectors that have each run (W writes each, default 7, through
// MetricsWriter::WriteNow as run's writer thread makes them): the file's
// bytes, the CPU time of one write and of the snapshot it takes, the most
// heap a write holds above what was in use before it, and how much the
// process's peak resident memory grew over the writes. --keep leaves the
// last file of the last size at PATH, to compare builds byte for byte.
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "health/health.h"
#include "health/metrics_file.h"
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

long PeakResidentKib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Every figure of a collector's run other than 0, so each sample is written
// at its full length; the times are those of a run in 2024.
zorvcache::RunReport SomeRun(std::size_t i) {
  zorvcache::RunReport report;
  report.result = static_cast<zorvcache::RunResult>(i % 5);
  report.end_time = 1718000000 + static_cast<std::int64_t>(i % 600);
  report.duration_micros = 1000 + i % 100000;
  report.usage.cpu_micros = 700 + i % 5000;
  report.usage.peak_memory_bytes = (1024 + i % 4096) * 1024;
  report.usage.output_bytes = 200 + i % 1000;
  return report;
}

void MeasureMetrics(std::size_t collectors, int writes, const std::string& keep) {
  const std::vector<Name> names = Names(collectors);
  zorvcache::Health health("bench", 1717000000);
  for (std::size_t i = 0; i < collectors; ++i) {
    for (std::size_t run = 0; run < 3; ++run) {
      health.RecordRun(names[i].group, names[i].module, SomeRun(i + run));
    }
  }
  constexpr std::int64_t kNow = 1718000700;
  std::vector<double> snapshot_ms;
  for (int i = 0; i < writes; ++i) {
    const double before = ThreadCpuNanos();
    const zorvcache::HealthSnapshot snapshot = health.Snapshot(kNow);
    snapshot_ms.push_back((ThreadCpuNanos() - before) / 1e6);
  }

  std::string folder = "/tmp/health_bench.XXXXXX";
  if (::mkdtemp(&folder[0]) == nullptr) zorvbench::Fail("mkdtemp failed");
  const std::string path = keep.empty() ? folder + "/zorvcache.prom" : keep;
  std::vector<double> write_ms;
  long heap_above = 0;
  const long resident_before = PeakResidentKib();
  {
    // An hour between writes: only the WriteNow calls below write in between.
    zorvcache::MetricsWriter writer(
        path, 3600, [&] { return health.Snapshot(kNow); }, nullptr);
    for (int i = 0; i < writes; ++i) {
      const long live = zorvbench::LiveHeapBytes();
      zorvbench::ResetHeapPeak();
      const double before = ThreadCpuNanos();
      const std::string problem = writer.WriteNow();
      write_ms.push_back((ThreadCpuNanos() - before) / 1e6);
      if (!problem.empty()) zorvbench::Fail("the metrics file cannot be written: " + problem);
      heap_above = std::max(heap_above, zorvbench::PeakHeapBytes() - live);
    }
  }
  const long resident_growth = PeakResidentKib() - resident_before;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) zorvbench::Fail("no metrics file at " + path);
  if (keep.empty()) ::unlink(path.c_str());
  ::rmdir(folder.c_str());
  std::printf("| %zu | %d | %.1f | %.1f | %.1f | %.1f | %.1f |\n", collectors, writes,
              static_cast<double>(status.st_size) / 1e6, zorvbench::Median(write_ms),
              zorvbench::Median(snapshot_ms), static_cast<double>(heap_above) / (1024.0 * 1024.0),
              static_cast<double>(resident_growth) / 1024.0);
}

std::vector<std::size_t> Sizes(char* list) {
  std::vector<std::size_t> sizes;
  for (char* part = std::strtok(list, ","); part != nullptr; part = std::strtok(nullptr, ",")) {
    sizes.push_back(std::strtoull(part, nullptr, 10));
    if (sizes.back() == 0) zorvbench::Fail("--collectors and --metrics take positive numbers");
  }
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes = {10, 300, 10000};
  std::vector<std::size_t> metrics;
  std::size_t runs = 2000000;
  int writes = 7;
  std::string keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--collectors") == 0) {
      sizes = Sizes(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--metrics") == 0) {
      metrics = Sizes(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--runs") == 0) {
      runs = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--writes") == 0) {
      const long count = std::strtol(argv[i + 1], nullptr, 10);
      if (count < 1 || count > 1000000) zorvbench::Fail("--writes takes a positive number");
      writes = static_cast<int>(count);
    } else if (std::strcmp(argv[i], "--keep") == 0) {
      keep = argv[i + 1];
    } else {
      zorvbench::Fail(std::string("unknown argument ") + argv[i]);
    }
  }
  if (!metrics.empty()) {
    for (const std::size_t size : metrics) MeasureMetrics(size, writes, keep);
    return 0;
  }
  for (const std::size_t size : sizes) Measure(size, runs);
  return 0;
}
