// SPDX-License-Identifier: Apache-2.0
// The cost of containment: CPU per program run with each run in a cgroup of
// its own, with the fallback (process group and subreaper), and with neither,
// side by side in alternating rounds, medians.
//
//   contain_bench core PRODUCER [--runs N] [--rounds R]
//     TOLRAPopen/TOLRAPclose in this process; its own CPU time (children not
//     included) per run.
//   contain_bench agent BASELINE ZORVCACHE KEY CONFIG COLLECTORS [--rounds R]
//     zorvcache collect --jobs 1 over CONFIG (COLLECTORS collectors): a
//     BASELINE build without containment, then ZORVCACHE with --cgroup none
//     and with a cgroup per run; the agent's own CPU time per run, read from
//     /proc/PID/stat once it has ended and before it is reaped.
//
// Runs go under a cgroup made below this process's own (root, cgroup v2).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "zorvcore/zorvcore.h"

extern char** environ;

namespace {

using zorvbench::CpuSeconds;
using zorvbench::Median;

// The cgroup the runs go under, removed on every way out.
std::string bench_cgroup;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "contain_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  TOLRAPopenSetCgroupRoot(nullptr);
  if (!bench_cgroup.empty()) rmdir(bench_cgroup.c_str());
  std::exit(1);
}

// This process's cgroup v2 directory.
std::string OwnCgroup() {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line, mount_point;
  while (std::getline(mounts, line)) {
    const std::size_t separator = line.find(" - cgroup2 ");
    if (separator == std::string::npos) continue;
    std::istringstream fields(line);
    std::string id, parent, device, root;
    fields >> id >> parent >> device >> root >> mount_point;
    if (root == "/") break;
  }
  std::ifstream groups("/proc/self/cgroup");
  while (std::getline(groups, line)) {
    if (line.compare(0, 3, "0::") == 0) {
      const std::string path = line.substr(3);
      return mount_point + (path == "/" ? "" : path);
    }
  }
  return std::string();
}

const char* const kModes[] = {"no containment", "process group and subreaper", "cgroup per run",
                              "cgroup per run, as nobody"};
constexpr int kCoreModes = 4;

// The system's nobody, as a host would resolve it.
const TOLRAPopenCredentials kNobody = {
    "nobody", "/nonexistent", "/usr/sbin/nologin", 65534, 65534, nullptr, 0};

int Core(const std::string& producer, int runs, int rounds, const std::string& dir) {
  std::vector<std::vector<double>> cpu(kCoreModes);
  std::vector<std::vector<double>> wall(kCoreModes);
  for (int round = 0; round < rounds + 1; ++round) {  // round 0 warms up
    for (int k = 0; k < kCoreModes; ++k) {
      const int mode = (k + round) % kCoreModes;
      TOLRAPopenSetEndLeftovers(mode == 1 ? 1 : 0);
      if (TOLRAPopenSetCgroupRoot(mode >= 2 ? dir.c_str() : nullptr) != 0) Fail("cgroup " + dir);
      if (TOLRAPopenSetCredentials(mode == 3 ? &kNobody : nullptr) != 0) Fail("credentials");
      const auto wall_start = std::chrono::steady_clock::now();
      const double start = CpuSeconds();
      for (int i = 0; i < runs; ++i) {
        FILE* stream = TOLRAPopen(producer.c_str(), "r", static_cast<char*>(nullptr));
        if (stream == nullptr) Fail("TOLRAPopen");
        char buffer[4096];
        while (std::fread(buffer, 1, sizeof buffer, stream) > 0) {
        }
        if (TOLRAPclose(stream) != 0) Fail("the producer failed");
      }
      if (round > 0) {
        cpu[mode].push_back((CpuSeconds() - start) / runs);
        wall[mode].push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count() /
            runs);
      }
    }
  }
  TOLRAPopenSetCredentials(nullptr);
  TOLRAPopenSetCgroupRoot(nullptr);
  TOLRAPopenSetEndLeftovers(0);
  std::printf("| core | %s | %d x %d | %.1f | 1.00 | %.1f |\n", kModes[0], rounds, runs,
              Median(cpu[0]) * 1e6, Median(wall[0]) * 1e6);
  for (int mode = 1; mode < kCoreModes; ++mode) {
    std::vector<double> ratios;
    for (std::size_t r = 0; r < cpu[0].size(); ++r) ratios.push_back(cpu[mode][r] / cpu[0][r]);
    std::printf("| core | %s | %d x %d | %.1f | %.2f | %.1f |\n", kModes[mode], rounds, runs,
                Median(cpu[mode]) * 1e6, Median(ratios), Median(wall[mode]) * 1e6);
  }
  // What a run as a user adds to one in a cgroup, per round, side by side.
  std::vector<double> extra_cpu;
  std::vector<double> extra_wall;
  for (std::size_t r = 0; r < cpu[2].size(); ++r) {
    extra_cpu.push_back(cpu[3][r] - cpu[2][r]);
    extra_wall.push_back(wall[3][r] - wall[2][r]);
  }
  std::printf("as nobody - as the host (cgroup per run): CPU %+.1f us/run, wall %+.1f us/run\n",
              Median(extra_cpu) * 1e6, Median(extra_wall) * 1e6);
  return 0;
}

// The CPU seconds of an ended, unreaped process, from /proc.
double EndedProcessCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14 || number == 15) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double AgentRun(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (std::string& arg : copy) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) Fail("spawn");
  posix_spawn_file_actions_destroy(&actions);
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) Fail("waitid");
  const double cpu = EndedProcessCpu(pid);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("zorvcache collect failed");
  return cpu;
}

int Agent(const std::string& baseline, const std::string& zorvcache, const std::string& key,
          const std::string& config, int collectors, int rounds, const std::string& dir) {
  std::vector<std::vector<double>> cpu(3);
  for (int round = 0; round < rounds + 1; ++round) {
    for (int k = 0; k < 3; ++k) {
      const int mode = (k + round) % 3;
      std::vector<std::string> args{mode == 0 ? baseline : zorvcache, "collect", "--jobs", "1",
                                    "--key-file", key, "--config", config};
      if (mode != 0) args.insert(args.end(), {"--cgroup", mode == 1 ? "none" : dir});
      const double seconds = AgentRun(args);
      if (round > 0) cpu[mode].push_back(seconds / collectors);
    }
  }
  for (int mode = 0; mode < 3; ++mode) {
    std::vector<double> ratios;
    for (std::size_t r = 0; r < cpu[0].size(); ++r) ratios.push_back(cpu[mode][r] / cpu[0][r]);
    std::printf("| agent | %s | %d x %d | %.1f | %.2f |\n", kModes[mode], rounds, collectors,
                Median(cpu[mode]) * 1e6, Median(ratios));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: see the head of contain_bench.cc\n");
    return 2;
  }
  const std::string what = argv[1];
  int runs = 500;
  int rounds = 7;
  std::vector<std::string> positional;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      positional.push_back(arg);
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::string dir = OwnCgroup() + "/contain-bench-" + std::to_string(getpid());
  if (mkdir(dir.c_str(), 0755) != 0) Fail("cannot make " + dir);
  bench_cgroup = dir;
  int status = 2;
  if (what == "core" && positional.size() == 1) {
    status = Core(positional[0], runs, rounds, dir);
  } else if (what == "agent" && positional.size() == 5) {
    status = Agent(positional[0], positional[1], positional[2], positional[3],
                   std::atoi(positional[4].c_str()), rounds, dir);
  } else {
    std::fprintf(stderr, "usage: see the head of contain_bench.cc\n");
  }
  rmdir(dir.c_str());
  return status;
}
