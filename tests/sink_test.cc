// SPDX-License-Identifier: Apache-2.0
// Choosing a sink from --output and its companions: which sink, the token
// file's safety checks, and the errors that stop the command from starting.
#include "sinks/sink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/exit_status.h"
#include "support/fifo.h"
#include "support/temp_dir.h"

namespace {

using zorvcache::ExitStatus;
using zorvcache::MakeSink;
using zorvcache::SinkOptions;
using zorvcache::ToolError;
using zorvtest::TempDir;

// The accepted token files hold this exact text, and every accepted row must read back equal to
// it. It is spelled with a zero, so a search for "t0ken" in a message cannot match a path that
// ends in "token".
constexpr char kToken[] = "t0ken-9c2e-never-shown";

// The status and message MakeSink throws, or status -1 when it makes a sink.
struct Refusal {
  int status = -1;
  std::string message;
};

// Turns the outcome of MakeSink into a value, so one table can hold accepted and refused rows.
// Only ToolError is caught; an exception of another type leaves the function and fails the test
// that called it.
Refusal TryMakeSink(const SinkOptions& options) {
  try {
    MakeSink(options, {});
    // The default Refusal has status -1 and an empty message. An accepted row therefore expects -1
    // and "", and searching an empty message for "" finds it at position 0.
    return {};
  } catch (const ToolError& error) {
    return {error.status(), error.what()};
  }
}

TEST(SinkTest, TokenFileMustBeAPrivateRegularFile) {
  struct Row {
    const char* name;
    const char* content;
    mode_t mode;
    int status;           // -1: accepted
    const char* message;  // part of the refusal
  };
  // Each refused row departs from the accepted ones in one respect, either the mode or the first
  // line, so the expected message names that cause. The second accepted row ends its first line
  // with "\r\n" and has another line after it; both must be left out of the token.
  const std::vector<Row> rows = {
      {"Private", "t0ken-9c2e-never-shown\n", 0600, -1, ""},
      {"ReadOnlyPrivate", "t0ken-9c2e-never-shown\r\nsecond line\n", 0400, -1, ""},
      {"ReadableByOthers", "t0ken-9c2e-never-shown\n", 0644, zorvcache::kExitConfig,
       "has mode 0644: group and others must have no access"},
      {"ReadableByGroup", "t0ken-9c2e-never-shown\n", 0640, zorvcache::kExitConfig,
       "has mode 0640"},
      {"WritableByOthers", "t0ken-9c2e-never-shown\n", 0602, zorvcache::kExitConfig,
       "has mode 0602"},
      {"EmptyFirstLine", "\nt0ken-9c2e-never-shown\n", 0600, zorvcache::kExitConfig,
       "the first line is empty"},
      {"ControlCharacter", "t0ken-9c2e\tnever-shown\n", 0600, zorvcache::kExitConfig,
       "holds a control character"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new directory for each row, so that a 0400 file left by one row is not in the way when the
    // next row writes the same name.
    TempDir dir;
    SinkOptions options;
    options.output = "https://127.0.0.1:9/ingest";
    options.host_id = "host";
    options.token_file = dir.write("token", row.content, row.mode);
    const Refusal refusal = TryMakeSink(options);
    EXPECT_EQ(refusal.status, row.status) << refusal.message;
    EXPECT_NE(refusal.message.find(row.message), std::string::npos) << refusal.message;
    // Checks the short prefix and not the whole token, so a message that quoted just the start of
    // the file would fail too. In the control character row the file does not hold kToken at all,
    // and only the prefix can catch a leak there.
    EXPECT_EQ(refusal.message.find("t0ken"), std::string::npos) << "the token is never shown";
    // Only accepted rows are read back. This shows that the value is the first line without its
    // line ending, which the status alone would not tell.
    if (row.status == -1) {
      EXPECT_EQ(zorvcache::ReadTokenFile(options.token_file), kToken);
    }
  }
}

// Covers paths that are links, pipes or devices. The checks must look at the file that a link
// leads to, and opening a FIFO must not wait: a plain blocking open for reading waits until some
// writer opens the other end.
TEST(SinkTest, TokenFileIsJudgedWhereverALinkLeadsAndNeverBlocks) {
  TempDir dir;
  const std::string token_line = std::string(kToken) + "\n";
  // As a secret mount makes it: "token" -> "..data/token", "..data" -> a dated folder.
  ASSERT_EQ(::mkdir(dir.file("2026").c_str(), 0700), 0);
  dir.write("2026/token", token_line, 0400);
  // The target is relative, so it resolves from the folder that holds the link. "token" leads to
  // "..data/token", then to "2026/token", a regular file with mode 0400, which is accepted
  // although two links are passed on the way.
  ASSERT_EQ(::symlink("2026", dir.file("..data").c_str()), 0);
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Makes the link while the table is being built and returns its path, so a row can name the link
  // and its target in one place. It uses EXPECT_EQ because ASSERT_EQ returns without a value,
  // which a lambda that returns a string cannot do.
  const auto link_to = [&dir](const std::string& name, const std::string& target) {
    const std::string link = dir.file(name);
    EXPECT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    return link;
  };
  struct Row {
    std::string name;
    std::string path;
    int status;           // -1: accepted
    std::string message;  // part of the refusal
  };
  std::vector<Row> rows = {
      {"links of a secret mount", link_to("token", "..data/token"), -1, ""},
      {"link to a token open to others", link_to("open-link", dir.write("open", token_line, 0644)),
       zorvcache::kExitConfig, "has mode 0644: group and others must have no access"},
      {"FIFO without a writer", fifo, zorvcache::kExitConfig, "is not a regular file"},
      {"link to a FIFO", link_to("fifo-link", fifo), zorvcache::kExitConfig,
       "is not a regular file"},
      {"device", "/dev/null", zorvcache::kExitConfig, "is not a regular file"},
  };
  // Giving a file to another user needs root, so these rows are added only then. Root can also
  // read a 0600 file of another user, which means the refusal has to come from the ownership check
  // and not from a failed open.
  if (::geteuid() == 0) {
    const std::string foreign = dir.write("foreign", token_line, 0600);
    EXPECT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    rows.push_back({"token of another user", foreign, zorvcache::kExitConfig,
                    "token file " + foreign +
                        " belongs to user 65534: it must belong to the "
                        "user zorvcache runs as or to root"});
    rows.push_back({"link to a token of another user", link_to("foreign-link", foreign),
                    zorvcache::kExitConfig, "belongs to user 65534"});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SinkOptions options;
    options.output = "https://127.0.0.1:9/ingest";
    options.host_id = "host";
    options.token_file = row.path;
    // Declared outside the lambda, which fills it by reference, so that the result can still be
    // checked after the guarded call returns.
    Refusal refusal;
    // Every row runs under this guard, not just the FIFO rows, and it always watches the same
    // fifo. The link to the FIFO ends at that same pipe, so a blocked open through the link is
    // covered as well.
    EXPECT_TRUE(zorvtest::ReturnsWithoutAWriter(fifo, [&] { refusal = TryMakeSink(options); }))
        << "reading the token file blocked";
    EXPECT_EQ(refusal.status, row.status) << refusal.message;
    EXPECT_NE(refusal.message.find(row.message), std::string::npos) << refusal.message;
    if (row.status == -1) {
      EXPECT_EQ(zorvcache::ReadTokenFile(row.path), kToken);
    }
  }
}

TEST(SinkTest, OutputsThatCannotStartAreRefused) {
  TempDir dir;
  const std::string token = dir.write("token", std::string(kToken) + "\n", 0600);
  struct Row {
    const char* name;
    std::string output;
    std::string token_file;
    std::string ca_file;
    ExitStatus status;
    const char* message;
  };
  const std::vector<Row> rows = {
      {"OtherScheme", "ftp://127.0.0.1/records", "", "", zorvcache::kExitUsage,
       "only http:// and https:// URLs"},
      {"MalformedUrl", "https://", "", "", zorvcache::kExitUsage, "not a valid URL"},
      {"TokenInClearText", "http://127.0.0.1:9/ingest", token, "", zorvcache::kExitUsage,
       "needs an https:// URL"},
      {"TokenFileMissing", "https://127.0.0.1:9/ingest", dir.file("missing"), "",
       zorvcache::kExitConfig, "No such file or directory"},
      {"TokenFileIsAFolder", "https://127.0.0.1:9/ingest", dir.path(), "", zorvcache::kExitConfig,
       "is not a regular file"},
      {"CaFileMissing", "https://127.0.0.1:9/ingest", "", dir.file("missing-ca.pem"),
       zorvcache::kExitConfig, "cannot read CA file"},
      {"TokenForAFile", dir.file("records.jsonl"), token, "", zorvcache::kExitUsage,
       "apply to an http:// or https:// output"},
      {"FileInMissingFolder", dir.file("missing/records.jsonl"), "", "", zorvcache::kExitOutput,
       "cannot open output"},
      {"Empty", "", "", "", zorvcache::kExitUsage, "empty"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SinkOptions options;
    options.output = row.output;
    options.host_id = "host";
    options.token_file = row.token_file;
    options.ca_file = row.ca_file;
    const Refusal refusal = TryMakeSink(options);
    EXPECT_EQ(refusal.status, row.status) << refusal.message;
    EXPECT_NE(refusal.message.find(row.message), std::string::npos) << refusal.message;
    EXPECT_EQ(refusal.message.find(kToken), std::string::npos);
  }
}

TEST(SinkTest, HostIdDefaultsToTheMachineIdElseTheHostName) {
  char name[256] = {};
  // One byte less than the array is offered. The array starts zeroed, so the last byte stays a
  // terminator even if the name fills the rest.
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  const TempDir dir;
  // The id is the first line without trailing blanks, so "0f4c1e9a  \nsecond\n" gives "0f4c1e9a".
  // When nothing is left, as with " \nsecond\n", the later lines are not tried and the host name
  // is used.
  const struct {
    const char* name;
    const char* content;  // of the machine id file; null: there is none
    std::string expected;
  } rows[] = {
      {"machine id", "0f4c1e9a2b7d4c55a0e3d2b1c9f8e7d6\n", "0f4c1e9a2b7d4c55a0e3d2b1c9f8e7d6"},
      {"first line, without trailing blanks", "0f4c1e9a  \nsecond\n", "0f4c1e9a"},
      {"empty file", "", name},
      {"blank first line", " \nsecond\n", name},
      {"no file", nullptr, name},
  };
  for (const auto& row : rows) {
    const std::string path = dir.file("machine-id");
    // All rows share one directory and one path, so the file of the previous row has to go first;
    // otherwise the "no file" row would read the blank one before it. The result is ignored
    // because the first row has nothing to remove.
    std::remove(path.c_str());
    if (row.content != nullptr) dir.write("machine-id", row.content);
    EXPECT_EQ(zorvcache::DefaultHostId(path), row.expected) << row.name;
  }
}

}  // namespace
