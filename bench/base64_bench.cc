// SPDX-License-Identifier: Apache-2.0
// Throughput of each path of the core Base64 encoder (Google Benchmark), at
// the file encoder's piece size and at sizes around it.
//
//   base64_bench [--benchmark_filter=...] [--benchmark_min_time=...]
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "base64_paths.h"
#include "internal.h"

namespace {

using Encoder = void (*)(const unsigned char*, std::size_t, char*);

void EncodePath(benchmark::State& state, Encoder encode) {
  const std::size_t length = static_cast<std::size_t>(state.range(0));
  std::vector<unsigned char> bytes(length);
  std::mt19937 random(1);
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
  std::vector<char> text(zorvcore::Base64Length(length));
  for (auto _ : state) {
    encode(bytes.data(), length, text.data());
    benchmark::DoNotOptimize(text.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(length));
}

struct Path {
  const char* name;
  zorvcore::Base64Path path;
  Encoder encode;
};

const Path kPaths[] = {
    {"Portable", zorvcore::Base64Path::kPortable, zorvcore::Base64EncodePortable},
    {"Ssse3", zorvcore::Base64Path::kSsse3, zorvcore::Base64EncodeSsse3},
    {"Avx2", zorvcore::Base64Path::kAvx2, zorvcore::Base64EncodeAvx2},
    {"Neon", zorvcore::Base64Path::kNeon, zorvcore::Base64EncodeNeon},
};

}  // namespace

// Only the paths this processor runs are registered.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (const Path& path : kPaths) {
    if (!zorvcore::Base64PathSupported(path.path)) continue;
    benchmark::RegisterBenchmark(path.name, EncodePath, path.encode)
        ->Arg(100)
        ->Arg(10239)
        ->Arg(1 << 20);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
