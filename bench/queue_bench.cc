// How the queue's operations and the batch grow with the number of
// collectors, and what a collector costs in memory.
//
//   queue_bench --producer=PATH [Google Benchmark flags]
//
// PATH is a collector program taking no arguments (bench_producer prints about
// 200 bytes). Every figure is also given per collector.
#include <benchmark/benchmark.h>
#include <json/value.h>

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

std::string ModuleName(long i) { return "module" + std::to_string(i); }

// A collector shaped like a configured one: module, program path and a stored hash.
DataCollector MakeCollector(long i, const std::string& program) {
  DataCollector collector("basic", ModuleName(i), program, kInterval);
  collector.setMD5(kHash);
  collector.setNextTime(static_cast<unsigned long>(i));
  return collector;
}

void Fill(CollectorQueue& queue, long count, const std::string& program) {
  for (long i = 0; i < count; ++i) queue.push(MakeCollector(i, program));
}

// Every benchmark gives the same counters (the CSV report needs that): the
// time of one operation spread over the collectors it handles, and the heap
// memory per collector where it is measured (0 elsewhere).
void PerCollector(benchmark::State& state, long count, double bytes_per_collector = 0) {
  state.counters["per_collector"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
  state.counters["bytes_per_collector"] = bytes_per_collector;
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
  PerCollector(state, count, static_cast<double>(bytes) / static_cast<double>(count));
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
  PerCollector(state, count);
}

// Moving the one collector of a module to the front walks the whole queue.
void BM_MoveCollectorToFront(benchmark::State& state) {
  const long count = state.range(0);
  CollectorQueue queue;
  Fill(queue, count, "/usr/zorv/libexec/cache.client/" + ModuleName(0));
  const std::string module = ModuleName(count / 2);
  for (auto _ : state) queue.moveCollectorToFront(module);
  PerCollector(state, count);
}

void BM_SetCollectorsInterval(benchmark::State& state) {
  const long count = state.range(0);
  CollectorQueue queue;
  Fill(queue, count, "/usr/zorv/libexec/cache.client/" + ModuleName(0));
  unsigned long interval = 300;
  for (auto _ : state) queue.setCollectorsInterval(++interval);
  PerCollector(state, count);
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
  PerCollector(state, count);
}

BENCHMARK(BM_PushIntoEmptyQueue)->RangeMultiplier(10)->Range(10, 10000);
BENCHMARK(BM_PopAdvancePush)->RangeMultiplier(10)->Range(10, 10000);
BENCHMARK(BM_MoveCollectorToFront)->RangeMultiplier(10)->Range(10, 10000);
BENCHMARK(BM_SetCollectorsInterval)->RangeMultiplier(10)->Range(10, 10000);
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
