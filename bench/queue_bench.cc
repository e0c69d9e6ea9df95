// SPDX-License-Identifier: Apache-2.0
// How the queue's operations and the batch grow with the number of
// collectors, and what a collector costs in memory.
//
//   queue_bench --producer=PATH [Google Benchmark flags]
//
// PATH is a collector program taking no arguments (bench_producer prints about
// 200 bytes). Each benchmark's label says what one timed iteration is and what
// its "per item" figure (the iteration's time over its item count) is per.
#include <benchmark/benchmark.h>
#include <json/value.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench_support.h"
#include "heap_count.h"
#include "zorvcacheclient/zorvcacheclient.h"

namespace {

constexpr unsigned long kInterval = 60;
// A hash text as a run stores it.
constexpr char kHash[] = "0123456789abcdef0123456789abcdef";

std::string producer;  // set by main

// Long module names in the style of real collectors, all of one length.
constexpr char kLongNamePrefix[] = "disk_health_smart_attr_";
constexpr long kLongNameLength = 27;

// "module<i>", or with `length` kLongNameLength a name of that many characters
// that differs from the others only in its last four.
std::string ModuleName(long i, long length = 0) {
  if (length != kLongNameLength) return "module" + std::to_string(i);
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04ld", i % 10000);
  return kLongNamePrefix + std::string(digits);
}

// A collector shaped like a configured one: module, program path and a stored hash.
DataCollector MakeCollector(long i, const std::string& program, long name_length = 0) {
  DataCollector collector("basic", ModuleName(i, name_length), program, kInterval);
  collector.setMD5(kHash);
  collector.setNextTime(static_cast<unsigned long>(i));
  return collector;
}

void Fill(CollectorQueue& queue, long count, const std::string& program, long name_length = 0) {
  for (long i = 0; i < count; ++i) queue.push(MakeCollector(i, program, name_length));
}

// Every benchmark gives the same counters (the CSV report needs that): the
// time of one iteration spread over the `items` it handles, and the heap
// memory per collector where it is measured (0 elsewhere). The label reads
// "<one iteration>;<what an item is>" (no commas: the report is CSV).
void PerItem(benchmark::State& state, long items, const char* label,
             double bytes_per_collector = 0) {
  state.counters["per_item"] =
      benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
  state.counters["bytes_per_collector"] = bytes_per_collector;
  state.SetLabel(label);
}

// Pushing N collectors, each due after all the others, into an empty queue;
// also the heap memory the full queue holds per collector.
void BM_PushIntoEmptyQueue(benchmark::State& state) {
  const long count = state.range(0);
  const std::string program = "/usr/zorv/libexec/cache.client/" + ModuleName(0);
  long bytes = 0;
  for (auto _ : state) {
    auto queue = std::make_unique<CollectorQueue>();
    const long before = zorvbench::LiveHeapBytes();
    Fill(*queue, count, program);
    bytes = zorvbench::LiveHeapBytes() - before;
    state.PauseTiming();
    queue.reset();
    state.ResumeTiming();
  }
  PerItem(state, count, "filling an empty queue with N;one push",
          static_cast<double>(bytes) / static_cast<double>(count));
}

// The caller's scheduling step on a queue of N: pop the first, advance it, push it back.
void BM_PopAdvancePush(benchmark::State& state) {
  const long count = state.range(0);
  CollectorQueue queue;
  Fill(queue, count, "/usr/zorv/libexec/cache.client/" + ModuleName(0));
  unsigned long now = static_cast<unsigned long>(count);
  for (auto _ : state) {
    DataCollector collector = queue.pop();
    collector.increaseNextTime(++now);
    queue.push(collector);
  }
  PerItem(state, 1, "pop + increaseNextTime + push on a queue of N;the whole step");
}

// Moving the one collector of a module to the front walks the whole queue.
// The second argument is the module names' length (0: "module<i>").
void BM_MoveCollectorToFront(benchmark::State& state) {
  const long count = state.range(0);
  CollectorQueue queue;
  Fill(queue, count, "/usr/zorv/libexec/cache.client/" + ModuleName(0), state.range(1));
  const std::string module = ModuleName(count / 2, state.range(1));
  for (auto _ : state) queue.moveCollectorToFront(module);
  PerItem(state, count, "moveCollectorToFront of one module in N;one collector walked");
}

void BM_SetCollectorsInterval(benchmark::State& state) {
  const long count = state.range(0);
  CollectorQueue queue;
  Fill(queue, count, "/usr/zorv/libexec/cache.client/" + ModuleName(0), state.range(1));
  unsigned long interval = 300;
  for (auto _ : state) queue.setCollectorsInterval(++interval);
  PerItem(state, count, "setCollectorsInterval over N;one collector walked");
}

// One batch over N collectors of the producer, every one reported.
void BM_Batch(benchmark::State& state) {
  const long count = state.range(0);
  CollectorQueue queue;
  for (long i = 0; i < count; ++i) {
    queue.push(DataCollector("basic", ModuleName(i), producer, kInterval));
  }
  for (auto _ : state) {
    state.PauseTiming();
    queue.clearCollectorMD5();
    Json::Value report(Json::arrayValue);
    state.ResumeTiming();
    queue.collectData(report, true);
    if (report.size() != static_cast<Json::ArrayIndex>(count)) {
      state.SkipWithError("the batch did not report every collector");
      break;
    }
  }
  PerItem(state, count, "one batch of N (collectData);one collector run");
}

BENCHMARK(BM_PushIntoEmptyQueue)->RangeMultiplier(10)->Range(10, 10000);
BENCHMARK(BM_PopAdvancePush)->RangeMultiplier(10)->Range(10, 10000);
BENCHMARK(BM_MoveCollectorToFront)
    ->ArgsProduct({benchmark::CreateRange(10, 10000, 10), {0, kLongNameLength}});
BENCHMARK(BM_SetCollectorsInterval)
    ->ArgsProduct({benchmark::CreateRange(10, 10000, 10), {0, kLongNameLength}});
BENCHMARK(BM_Batch)
    ->RangeMultiplier(10)
    ->Range(10, 10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--producer=", 11) == 0) producer = argv[i] + 11;
  }
  if (producer.empty()) zorvbench::Fail("usage: queue_bench --producer=PATH [benchmark flags]");
  zorvbench::Workspace workspace;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
