// SPDX-License-Identifier: Apache-2.0
// Side-by-side measurements of what a collection costs beyond the collector
// programs themselves. Each subcommand prints Markdown table rows; run.sh puts
// them together.
//
//   collect_bench overhead PRODUCER [--collectors N] [--rounds R] [--host-mib M]
//     A batch over N collectors of PRODUCER (no arguments, about 200 bytes of
//     output) against a plain posix_spawn/read/waitpid loop (the floor), a
//     popen(3)/pclose loop through the shell and a fork/exec loop, run in
//     rotating order R times. With --host-mib the process first maps and
//     touches M MiB, like a large host would.
//   collect_bench batch PRODUCER [--collectors N] [--threads T]
//     One library batch over N collectors of PRODUCER, split over T threads
//     that each run a queue of their own at once (as zorvcache run's workers
//     do): this process's own CPU and wall time per collector, in us.
//   collect_bench large PRODUCER [--mib M]
//     One collection run of a program printing M MiB, in this (fresh) process:
//     wall and CPU time and peak resident memory.
//   collect_bench stages PRODUCER [--mib M] [--rounds R]
//     The same sizes, stage by stage: the read loop, the encryption, the JSON
//     string, the serialisation and the digest; then each stage's floor (the
//     same work alone, on the same data) and whole collection runs, with the
//     run's ratio to the sum of the floors.
#include <fcntl.h>
#include <json/value.h>
#include <json/writer.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "zorvcacheclient/zorvcacheclient.h"
#include "zorvcore/zorvcore.h"

extern char** environ;

using zorvbench::CpuSeconds;
using zorvbench::Fail;
using zorvbench::Median;
using zorvbench::Workspace;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr double kMB = 1e6;
constexpr std::size_t kReadBlock = 1024;
constexpr std::size_t kLoopReadBuffer = 64 * 1024;
constexpr int kForkCollectorsLargeHost = 10;
constexpr std::size_t kJsonOverhead = 16;  // brackets and quotes around the one string
// The large-output goals (peak memory / output, run / sum of the floors) are
// set for outputs of this size and more: below it the process's own memory
// and the fixed costs of a run outweigh the output, so a tiny pass misses
// them by design and prints no goal.
constexpr std::size_t kLargeGoalMiB = 64;

// " (goal <= LIMIT)" where the large-output goals apply to `mib`, else "".
std::string LargeGoal(std::size_t mib, const char* limit) {
  return mib >= kLargeGoalMiB ? std::string(" (goal <= ") + limit + ")" : std::string();
}

double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double PeakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

double CurrentRssMiB() {
  long pages = 0;
  long resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr || std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
    Fail("cannot read /proc/self/statm");
  }
  std::fclose(statm);
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
         static_cast<double>(kMiB);
}

void ReadToEnd(int fd, std::string& output) {
  char buffer[kLoopReadBuffer];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
}

void Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("a collector program failed");
}

// The floor: start the program with posix_spawn, read its output, reap it.
std::size_t SpawnLoop(const std::string& program, int count) {
  std::size_t total = 0;
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  for (int i = 0; i < count; ++i) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) Fail("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (error != 0) Fail("posix_spawn: " + std::string(std::strerror(error)));
    std::string output;
    ReadToEnd(ends[0], output);
    close(ends[0]);
    Reap(pid);
    total += output.size();
  }
  return total;
}

// What a typical implementation does: popen(3) through the shell.
std::size_t PopenLoop(const std::string& program, int count) {
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) {
    FILE* stream = popen(program.c_str(), "r");
    if (stream == nullptr) Fail("popen");
    std::string output;
    char block[kReadBlock];
    std::size_t n;
    while ((n = std::fread(block, 1, sizeof block, stream)) > 0) output.append(block, n);
    if (pclose(stream) != 0) Fail("a collector program failed under popen");
    total += output.size();
  }
  return total;
}

// The older way: fork, then exec in the child.
std::size_t ForkLoop(const std::string& program, int count) {
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) Fail("pipe2");
    const pid_t pid = fork();
    if (pid < 0) Fail("fork");
    if (pid == 0) {
      dup2(ends[1], STDOUT_FILENO);
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ends[1]);
    std::string output;
    ReadToEnd(ends[0], output);
    close(ends[0]);
    Reap(pid);
    total += output.size();
  }
  return total;
}

// The library: one batch over `count` collectors, all reported (fresh hashes).
std::size_t LibraryBatch(const std::string& program, int count) {
  CollectorQueue queue;
  for (int i = 0; i < count; ++i) {
    queue.push(DataCollector("basic", "module" + std::to_string(i), program, 60));
  }
  Json::Value report(Json::arrayValue);
  queue.collectData(report, true);
  if (report.size() != static_cast<Json::ArrayIndex>(count)) {
    Fail("the batch reported " + std::to_string(report.size()) + " of " + std::to_string(count) +
         " collectors");
  }
  return static_cast<std::size_t>(count);
}

// The same batch with a time limit and an output limit set, so every read
// also keeps a deadline and counts bytes.
std::size_t WatchedLibraryBatch(const std::string& program, int count) {
  constexpr unsigned kTimeLimitSeconds = 60;
  constexpr unsigned kGraceSeconds = 5;
  TOLRAPopenSetTimeout(kTimeLimitSeconds, kGraceSeconds);
  TOLRAPopenSetOutputLimit(64 * kMiB);
  const std::size_t collected = LibraryBatch(program, count);
  TOLRAPopenSetTimeout(0, 0);
  TOLRAPopenSetOutputLimit(0);
  return collected;
}

struct Method {
  const char* name;
  std::function<std::size_t(const std::string&, int)> run;
  std::vector<double> wall;  // seconds per collector, one entry per round
  std::vector<double> cpu;
  int count = 0;  // collectors per round; 0 for all
};

int Overhead(const std::string& producer, int collectors, int rounds, std::size_t host_mib) {
  Workspace workspace;
  std::unique_ptr<char[]> host_memory;
  if (host_mib > 0) {
    host_memory.reset(new char[host_mib * kMiB]);
    std::memset(host_memory.get(), 1, host_mib * kMiB);  // touched, so it is resident and mapped
  }
  std::vector<Method> methods = {{"library batch", LibraryBatch, {}, {}},
                                 {"posix_spawn loop (floor)", SpawnLoop, {}, {}},
                                 {"popen(3) loop", PopenLoop, {}, {}},
                                 {"fork/exec loop", ForkLoop, {}, {}},
                                 {"library batch, limits set", WatchedLibraryBatch, {}, {}}};
  // fork copies the host's page tables: with a large host it is so slow that
  // a few collectors show it.
  methods[3].count = host_mib > 0 ? std::min(collectors, kForkCollectorsLargeHost) : collectors;
  for (Method& method : methods) method.run(producer, 2);  // warm the caches
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < methods.size(); ++k) {
      Method& method = methods[(k + static_cast<std::size_t>(round)) % methods.size()];
      const int count = method.count > 0 ? method.count : collectors;
      const double wall_start = NowSeconds();
      const double cpu_start = CpuSeconds();
      method.run(producer, count);
      method.cpu.push_back((CpuSeconds() - cpu_start) / count);
      method.wall.push_back((NowSeconds() - wall_start) / count);
    }
  }
  // Each round's methods ran back to back, so the ratios are taken per round
  // (paired), which cancels most of the machine's drift, and then their median.
  std::vector<double> to_floor;
  std::vector<double> to_popen;
  for (int round = 0; round < rounds; ++round) {
    to_floor.push_back(methods[0].wall[round] / methods[1].wall[round]);
    to_popen.push_back(methods[0].wall[round] / methods[2].wall[round]);
  }
  const double floor = Median(methods[1].wall);
  const std::string host = host_mib > 0 ? std::to_string(host_mib) + " MiB" : "small";
  for (const Method& method : methods) {
    const int count = method.count > 0 ? method.count : collectors;
    const double wall = Median(method.wall);
    std::printf("| %s | %s | %d x %d | %.1f | %.1f | %.1f | %.2f |\n", host.c_str(), method.name,
                rounds, count, wall * count * 1e3, wall * 1e6, Median(method.cpu) * 1e6,
                wall / floor);
  }
  std::printf(
      "| %s | **library / floor = %.3f** (goal <= 1.10), **library / popen = %.3f** "
      "(goal <= 0.5), medians of per-round ratios | | | | | |\n",
      host.c_str(), Median(to_floor), Median(to_popen));
  return 0;
}

int Batch(const std::string& producer, int collectors, int threads) {
  if (collectors < 1 || threads < 1 || threads > collectors) Fail("bad --collectors or --threads");
  Workspace workspace;
  LibraryBatch(producer, 2);  // warm the caches
  const double wall_start = NowSeconds();
  const double cpu_start = CpuSeconds();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    const int share = collectors / threads + (t < collectors % threads ? 1 : 0);
    workers.emplace_back([&producer, share] { LibraryBatch(producer, share); });
  }
  for (std::thread& worker : workers) worker.join();
  const double cpu = CpuSeconds() - cpu_start;
  const double wall = NowSeconds() - wall_start;
  std::printf("%.1f %.1f\n", cpu / collectors * 1e6, wall / collectors * 1e6);
  return 0;
}

int Large(const std::string& producer, std::size_t mib) {
  Workspace workspace;
  const std::size_t bytes = mib * kMiB;
  const std::string script = workspace.ProducerScript(producer, bytes);
  DataCollector collector("basic", "large", script, 60);
  Json::Value out(Json::arrayValue);
  bool unchanged = true;
  const double rss_before = CurrentRssMiB();
  const double wall_start = NowSeconds();
  const double cpu_start = CpuSeconds();
  if (collector.collectData(out, unchanged) != 0 || unchanged || out.size() != 1) {
    Fail("the collection run failed");
  }
  const double cpu = CpuSeconds() - cpu_start;
  const double wall = NowSeconds() - wall_start;
  const double peak = PeakRssMiB();
  const double size = static_cast<double>(bytes) / kMiB;
  std::printf("| %zu MiB | %.0f | %.0f | %.0f | %.0f | %.1f | %.2f%s |\n", mib, wall * 1e3,
              cpu * 1e3, static_cast<double>(bytes) / kMB / wall, rss_before, peak, peak / size,
              LargeGoal(mib, "2.9").c_str());
  return 0;
}

// Appends what is written to a string with room reserved ahead.
class StringBuffer : public std::streambuf {
 public:
  explicit StringBuffer(std::size_t capacity) { text_.reserve(capacity); }
  const std::string& text() const { return text_; }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    text_.append(s, static_cast<std::size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof()))
      text_.push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }

 private:
  std::string text_;
};

struct Stage {
  const char* name;
  std::vector<double> seconds;
};

// Memory from malloc, released with free.
using HeapBuffer = std::unique_ptr<char, decltype(&std::free)>;

HeapBuffer Allocate(std::size_t size) {
  HeapBuffer buffer(static_cast<char*>(std::malloc(size)), &std::free);
  if (!buffer) Fail("malloc");
  return buffer;
}

// A block of `size` bytes, every page already faulted in.
HeapBuffer Touched(std::size_t size) {
  HeapBuffer buffer = Allocate(size);
  std::memset(buffer.get(), 1, size);
  return buffer;
}

// Reads the program's output as the library does: 1024-byte freads into one
// block grown with realloc (which moves a large block by remapping its pages).
std::size_t ReadGrowing(FILE* stream, HeapBuffer& raw) {
  std::size_t size = 0;
  std::size_t capacity = 0;
  char block[kReadBlock];
  std::size_t n;
  while ((n = std::fread(block, 1, sizeof block, stream)) > 0) {
    if (size + n + 1 > capacity) {
      capacity = std::max({size + n + 1, 2 * capacity, kReadBlock});
      void* grown = std::realloc(raw.get(), capacity);
      if (grown == nullptr) Fail("realloc");
      static_cast<void>(raw.release());
      raw.reset(static_cast<char*>(grown));
    }
    std::memcpy(raw.get() + size, block, n);
    size += n;
  }
  raw.get()[size] = '\0';
  return size;
}

// Reads the whole pipe with large reads into memory already faulted in.
std::size_t ReadIntoPlace(int fd, char* buffer, std::size_t capacity) {
  std::size_t size = 0;
  for (;;) {
    const ssize_t n = read(fd, buffer + size, std::min(capacity - size, kLoopReadBuffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  return size;
}

void PrintStages(const std::vector<Stage>& stages, std::size_t bytes, const char* total_name) {
  double total = 0;
  for (const Stage& stage : stages) total += Median(stage.seconds);
  for (const Stage& stage : stages) {
    const double median = Median(stage.seconds);
    std::printf("| %s | %.0f | %.0f | %.0f%% |\n", stage.name, median * 1e3,
                static_cast<double>(bytes) / kMB / median, 100 * median / total);
  }
  std::printf("| %s | %.0f | %.0f | 100%% |\n", total_name, total * 1e3,
              static_cast<double>(bytes) / kMB / total);
}

double Sum(const std::vector<Stage>& stages, int round) {
  double total = 0;
  for (const Stage& stage : stages) total += stage.seconds[static_cast<std::size_t>(round)];
  return total;
}

// The stages as a collection run meets them, each stage's floor (the same work
// on the same data with nothing else: memory already faulted in, large reads,
// plain copies), and whole collection runs, alternating round by round.
int Stages(const std::string& producer, std::size_t mib, int rounds) {
  Workspace workspace;
  const std::size_t bytes = mib * kMiB;
  const std::string script = workspace.ProducerScript(producer, bytes);
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  std::vector<Stage> stages = {{"read (1024-byte fread from the program, realloc growth)", {}},
                               {"encryption (TOLRACryptSzEncrypt)", {}},
                               {"JSON string (Json::Value from the text, append)", {}},
                               {"serialisation (Json::StreamWriter)", {}},
                               {"digest (EVP_Digest, MD5)", {}}};
  std::vector<Stage> floors = {{"floor: read (64 KiB reads into faulted-in memory)", {}},
                               {"floor: encryption (into faulted-in memory)", {}},
                               {"floor: JSON string (a copy into faulted-in memory)", {}},
                               {"floor: serialisation (a copy into faulted-in memory)", {}},
                               {"floor: digest (EVP_Digest, MD5 of the JSON text)", {}}};
  std::vector<double> runs;
  std::vector<double> run_to_floors;
  for (int round = 0; round < rounds; ++round) {
    double start = NowSeconds();
    FILE* stream = TOLRAPopen(script.c_str(), "r", static_cast<char*>(nullptr));
    if (stream == nullptr) Fail("TOLRAPopen");
    HeapBuffer raw(nullptr, &std::free);
    const std::size_t raw_size = ReadGrowing(stream, raw);
    TOLRAPclose(stream);
    if (raw_size != bytes) Fail("short read");
    stages[0].seconds.push_back(NowSeconds() - start);

    start = NowSeconds();
    const std::size_t size = TOLRACryptSzEncryptBound(raw_size);
    HeapBuffer encrypted(static_cast<char*>(std::calloc(size, 1)), &std::free);
    if (!encrypted || TOLRACryptSzEncrypt(raw.get(), encrypted.get(), size) == 0) {
      Fail("encryption");
    }
    stages[1].seconds.push_back(NowSeconds() - start);

    start = NowSeconds();
    Json::Value out(Json::arrayValue);
    out.append(Json::Value(encrypted.get()));
    stages[2].seconds.push_back(NowSeconds() - start);

    // Into memory reserved beforehand, so that only the writer is timed.
    std::string text;
    {
      StringBuffer buffer(TOLRACryptSzEncryptBound(bytes) + kJsonOverhead);
      std::ostream json_stream(&buffer);
      const std::unique_ptr<Json::StreamWriter> json(writer.newStreamWriter());
      start = NowSeconds();
      json->write(out, &json_stream);
      stages[3].seconds.push_back(NowSeconds() - start);
      text = buffer.text();
    }

    start = NowSeconds();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &digest_length, EVP_md5(), nullptr) != 1) {
      Fail("EVP_Digest");
    }
    stages[4].seconds.push_back(NowSeconds() - start);
    out = Json::Value();

    // The floors, on the same data.
    {
      HeapBuffer place = Touched(bytes + 1);
      int ends[2];
      if (pipe2(ends, O_CLOEXEC) != 0) Fail("pipe2");
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
      char* argv[] = {const_cast<char*>(script.c_str()), nullptr};
      pid_t pid = -1;
      start = NowSeconds();
      const int error = posix_spawn(&pid, script.c_str(), &actions, nullptr, argv, environ);
      posix_spawn_file_actions_destroy(&actions);
      close(ends[1]);
      if (error != 0) Fail("posix_spawn: " + std::string(std::strerror(error)));
      const std::size_t read_size = ReadIntoPlace(ends[0], place.get(), bytes + 1);
      close(ends[0]);
      Reap(pid);
      floors[0].seconds.push_back(NowSeconds() - start);
      if (read_size != bytes) Fail("short read");
    }
    const std::size_t text_length = std::strlen(encrypted.get());
    {
      HeapBuffer place = Touched(size);
      start = NowSeconds();
      if (TOLRACryptSzEncrypt(raw.get(), place.get(), size) == 0) Fail("encryption");
      floors[1].seconds.push_back(NowSeconds() - start);
    }
    for (std::size_t copy = 2; copy <= 3; ++copy) {
      HeapBuffer place = Touched(text_length + kJsonOverhead);
      start = NowSeconds();
      std::memcpy(place.get(), encrypted.get(), text_length);
      floors[copy].seconds.push_back(NowSeconds() - start);
    }
    start = NowSeconds();
    if (EVP_Digest(text.data(), text.size(), digest, &digest_length, EVP_md5(), nullptr) != 1) {
      Fail("EVP_Digest");
    }
    floors[4].seconds.push_back(NowSeconds() - start);
    raw.reset();
    encrypted.reset();
    text = std::string();

    // A whole collection run, with everything above released.
    DataCollector collector("basic", "large", script, 60);
    Json::Value report(Json::arrayValue);
    bool unchanged = true;
    start = NowSeconds();
    if (collector.collectData(report, unchanged) != 0 || unchanged || report.size() != 1) {
      Fail("the collection run failed");
    }
    runs.push_back(NowSeconds() - start);
    run_to_floors.push_back(runs.back() / Sum(floors, round));
  }
  PrintStages(stages, bytes, "all stages");
  PrintStages(floors, bytes, "sum of the floors");
  std::printf("| collection run (DataCollector::collectData) | %.0f | %.0f | |\n",
              Median(runs) * 1e3, static_cast<double>(bytes) / kMB / Median(runs));
  std::printf("| **run / sum of the floors = %.2f**%s, median of per-round ratios | | | |\n",
              Median(run_to_floors), LargeGoal(mib, "1.6").c_str());
  return 0;
}

// Reads "--name value" pairs after the subcommand and its producer.
class Options {
 public:
  Options(int argc, char** argv, int first) {
    for (int i = first; i < argc; i += 2) {
      if (i + 1 >= argc || std::strncmp(argv[i], "--", 2) != 0)
        Fail("bad option " + std::string(argv[i]));
      names_.push_back(argv[i] + 2);
      values_.push_back(argv[i + 1]);
    }
  }
  unsigned long Get(const std::string& name, unsigned long fallback) const {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == name) return std::strtoul(values_[i].c_str(), nullptr, 10);
    }
    return fallback;
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::string> values_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s overhead|batch|large|stages PRODUCER [--name value]...\n", argv[0]);
    return 2;
  }
  const std::string command = argv[1];
  const std::string producer = argv[2];
  if (access(producer.c_str(), X_OK) != 0) Fail("cannot run " + producer);
  const Options options(argc, argv, 3);
  if (command == "overhead") {
    return Overhead(producer, static_cast<int>(options.Get("collectors", 300)),
                    static_cast<int>(options.Get("rounds", 11)), options.Get("host-mib", 0));
  }
  if (command == "batch") {
    return Batch(producer, static_cast<int>(options.Get("collectors", 1000)),
                 static_cast<int>(options.Get("threads", 1)));
  }
  if (command == "large") return Large(producer, options.Get("mib", 64));
  if (command == "stages") {
    return Stages(producer, options.Get("mib", 64), static_cast<int>(options.Get("rounds", 3)));
  }
  Fail("unknown command " + command);
}
