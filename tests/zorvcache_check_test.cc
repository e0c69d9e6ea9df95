// SPDX-License-Identifier: Apache-2.0
// `zorvcache check` as a user runs it: the real binary over real files, its
// standard output and exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/tool_runner.h"

namespace {

using zorvtest::Outcome;
using zorvtest::RunTool;
using zorvtest::TempDir;

// Command lines from one table go through RunTool in turn, sharing one temporary directory, and
// each must give exactly its row's exit status and standard output. The input files are made
// before the table because its rows build arguments and expected messages from their paths.
constexpr char kExampleConfigs[] = ZORV_EXAMPLE_CONFIG_DIR;

TEST(CheckCommand, PrintsEachProblemAndExitsWithStatus3) {
  TempDir dir;
  const std::string broken = dir.write("broken", "interval=0\nname=other\npath=cpu:/bin/true\n");
  const std::string twice =
      dir.write("twice", "interval=60\nname=other\npath=cpu:/bin/true\ninterval=5\n");
  // Opening a FIFO for reading normally blocks until a writer comes, so a check that did so would
  // hang here.
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string examples = kExampleConfigs;
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    // Compared whole: empty means nothing may be printed, even with status 2.
    std::string out;
  } rows[] = {
      {"the example directory is clean", {"check", "--config", examples}, 0, ""},
      {"the example files are clean",
       {"check", "--config", examples + "/basic", "--config", examples + "/storage"},
       0,
       ""},
      {"a broken file", {"check", "--config", broken}, 3, broken + ":1: interval is 0\n"},
      {"a broken file beside clean ones",
       {"check", "--config", examples, "--config", broken},
       3,
       broken + ":1: interval is 0\n"},
      {"a missing file",
       {"check", "--config", dir.file("gone")},
       3,
       dir.file("gone") + ": cannot be read: No such file or directory\n"},
      {"a key given twice",
       {"check", "--config", twice},
       3,
       twice + ":4: \"interval\" is set again (first at line 1); only the last setting counts\n"},
      {"a FIFO nobody writes to",
       {"check", "--config", fifo},
       3,
       fifo + ": is not a regular file\n"},
      {"--config without a path", {"check", "--config"}, 2, ""},
  };
  for (const auto& row : rows) {
    const Outcome outcome = RunTool(dir, row.args);
    EXPECT_EQ(outcome.status, row.status) << row.name << "\n" << outcome.err;
    EXPECT_EQ(outcome.out, row.out) << row.name;
  }
}

}  // namespace
