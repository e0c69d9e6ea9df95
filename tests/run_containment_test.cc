// SPDX-License-Identifier: Apache-2.0
// The agent's containment as the metrics file tells it: in cgroups, and after
// the kernel or a seccomp filter refused a call a start into a cgroup needs,
// met by a real collector's run after the agent's start.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "health/health.h"
#include "health/metrics_file.h"
#include "loop/collector_run.h"
#include "loop/containment.h"
#include "posix_io.h"
#include "support/cgroup_sandbox.h"
#include "support/refused_call.h"
#include "support/temp_dir.h"
#include "zorvcacheclient/data_collector.h"
#include "zorvcore/zorvcore.h"

namespace {

using zorvcache::RunContainment;
using zorvcache::RunLimits;
using zorvtest::CgroupSandbox;
using zorvtest::TempDir;

// The containment line of the metrics file written for `containment`, or
// what went wrong.
std::string ContainmentLine(const RunContainment& containment, const TempDir& dir) {
  zorvcache::HealthSnapshot snapshot;
  const zorvcache::ContainmentState state = containment.State();
  snapshot.containment_mode = state.mode;
  snapshot.containment_reason = state.reason;
  const std::string path = dir.path() + "/metrics.prom";
  const std::string problem = zorvcache::ReplaceFile(
      path, [&](int fd) { return zorvcache::WriteMetrics(fd, snapshot, 15); });
  if (!problem.empty()) return problem;
  const std::string text = zorvcore::ReadSmallFile(path);
  const std::size_t begin = text.find("\nzorvcache_containment");
  if (begin == std::string::npos) return "no containment line in:\n" + text;
  return text.substr(begin + 1, text.find('\n', begin + 1) - begin - 1);
}

#ifdef ZORVTEST_REFUSED_CALLS

// A refusal met after the start turns cgroups off, or with a cgroup limit
// makes the runs fail; either way the metrics file says so and names the call.
TEST(RunContainment, ARefusedCallShowsInTheMetricsFile) {
  const CgroupSandbox sandbox;
  if (!sandbox.usable()) GTEST_SKIP() << "no writable cgroup v2: " << sandbox.reason();
  if (TOLRAPopenSetCgroupRoot(sandbox.path().c_str()) != 0) {
    GTEST_SKIP() << "runs cannot be placed in cgroups here: " << std::strerror(errno);
  }
  TOLRAPopenSetCgroupRoot(nullptr);
  const TempDir dir;
  const std::string key = zorvtest::UseTestKey();
  const std::string program = dir.script("program", "echo ran");
  const struct Row {
    const char* name;
    unsigned long long pids_max;
    const char* after;
  } rows[] = {
      {"without a limit", 0,
       "zorvcache_containment{mode=\"fallback\",reason=\"refused_close_range\"} 1"},
      {"with --pids-max", 100,
       "zorvcache_containment{mode=\"failing\",reason=\"refused_close_range\"} 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.pids_max != 0 && !sandbox.Offers("pids")) {
      std::printf("skipped %s: the pids controller is not offered here\n", row.name);
      continue;
    }
    const std::string wrong = zorvtest::InSubreaperChild([&] {
      RunLimits limits;
      limits.cgroup = sandbox.path();
      limits.pids_max = row.pids_max;
      zorvcache::ApplyRunLimits(limits);
      std::string found;
      try {
        const RunContainment containment(limits);
        const std::string before = ContainmentLine(containment, dir);
        if (before != "zorvcache_containment{mode=\"cgroup\"} 1") found += before + "; ";
        // As a container whose policy refuses close_range, set up after the
        // agent's trial start.
        const std::string refusing = zorvtest::RefuseCall({SYS_close_range, -1, ENOSYS});
        if (!refusing.empty()) return refusing;
        DataCollector collector("g", "m", program, 60);
        const zorvcache::RunOutcome outcome = zorvcache::RunCollector(collector, program, limits);
        const bool ran = outcome.verdict != zorvcache::RunOutcome::kFailed;
        if (ran != (row.pids_max == 0)) found += "the run: " + outcome.problem + "; ";
        const std::string after = ContainmentLine(containment, dir);
        if (after != row.after) found += after + "; ";
      } catch (const std::exception& error) {
        found += error.what();
      }
      return found;
    });
    EXPECT_EQ(wrong, "");
    EXPECT_EQ(zorvtest::CgroupsBelow(sandbox.path()).size(), 0u);
  }
}

#endif  // ZORVTEST_REFUSED_CALLS

// Without cgroups by choice, the file says why.
TEST(RunContainment, CgroupNoneShowsInTheMetricsFile) {
  const TempDir dir;
  const std::string wrong = zorvtest::InSubreaperChild([&] {
    RunLimits limits;
    limits.cgroup = "none";
    const RunContainment containment(limits);
    const std::string line = ContainmentLine(containment, dir);
    return line == "zorvcache_containment{mode=\"fallback\",reason=\"cgroup_none\"} 1" ? "" : line;
  });
  EXPECT_EQ(wrong, "");
}

}  // namespace
