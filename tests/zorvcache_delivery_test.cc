// SPDX-License-Identifier: Apache-2.0
// The zorvcache command delivering its records as a user runs it: collect and
// run posting to real HTTP and HTTPS servers on 127.0.0.1 through outages,
// refusals, signals and restarts, the token file's guard, and the file output
// with its reopening on SIGHUP. Every record that arrives is decrypted and
// compared with what the collector's program prints.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "posix_io.h"
#include "support/certificates.h"
#include "support/http_server.h"
#include "support/small_filesystem.h"
#include "support/temp_dir.h"
#include "support/timing.h"
#include "support/tool_runner.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using zorvtest::Outcome;
using zorvtest::OutputOf;
using zorvtest::ParseJson;
using zorvtest::ParseLines;
using zorvtest::ReadFile;
using zorvtest::ReceivedRequest;
using zorvtest::RunTool;
using zorvtest::ScriptedAnswer;
using zorvtest::TempDir;
using zorvtest::TestHttpServer;
using zorvtest::Tool;
using Clock = std::chrono::steady_clock;
// "group/module" -> decrypted text.
using Texts = std::map<std::string, std::string>;

constexpr char kHostId[] = "appliance-0042";
constexpr char kToken[] = "t0ken-9c4e1f-never-shown";
// Bounds waits on the command; not a speed goal.
constexpr auto kPatience = seconds(30);
constexpr auto kBackoffPatience = seconds(120);

const zorvtest::TestCertificates& Certificates() {
  static const TempDir dir;
  static const zorvtest::TestCertificates set = zorvtest::MakeTestCertificates(dir.path());
  return set;
}

bool Eventually(const std::function<bool()>& condition, Clock::duration patience = kPatience) {
  const auto give_up = Clock::now() + patience;
  while (!condition()) {
    if (Clock::now() >= give_up) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

std::string NameOf(const Json::Value& record) {
  return record["group_name"].asString() + "/" + record["module_name"].asString();
}

// The decrypted records of one request; a collector twice in it fails.
Texts Decrypted(const ReceivedRequest& request) {
  Texts texts;
  const Json::Value envelope = ParseJson(request.body);
  for (const Json::Value& record : envelope["records"]) {
    EXPECT_EQ(texts.count(NameOf(record)), 0u) << NameOf(record) << " twice in one request";
    texts[NameOf(record)] = zorvtest::Decrypt(record["data"][0].asString());
  }
  return texts;
}

// The last text of each collector over `requests`, in the order they came.
Texts Latest(const std::vector<ReceivedRequest>& requests) {
  Texts latest;
  for (const ReceivedRequest& request : requests) {
    for (const auto& entry : Decrypted(request)) latest[entry.first] = entry.second;
  }
  return latest;
}

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = zorvtest::UseTestKey();
    config_ = dir_.write(
        "group",
        zorvtest::Config("g", 1, Collector("a") + ", " + Collector("b") + ", " + Collector("c")));
  }

  // A collector of group "g" printing its name and the content of its state
  // file, so that the test decides when its output changes. Each run also
  // notes the state it printed in a line of its runs file.
  std::string Collector(const std::string& module) {
    SetState(module, "v1");
    const std::string state = dir_.file(module + ".state");
    programs_["g/" + module] =
        dir_.script(module + ".sh", "echo " + module + "\ncat '" + state + "'\ncat '" + state +
                                        "' >> '" + dir_.file(module + ".runs") + "'");
    return module + ":" + programs_["g/" + module];
  }
  // The states the runs of `module` printed, oldest first.
  std::vector<std::string> Runs(const std::string& module) const {
    std::vector<std::string> runs;
    const std::string text = ReadFile(dir_.file(module + ".runs"));
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      runs.push_back(text.substr(start, end - start));
    }
    return runs;
  }
  // Whether the last `count` runs of every collector printed `state`. A run
  // that follows another of the same collector proves that the one before
  // it has handed its record on.
  bool EveryCollectorRan(const std::string& state, std::size_t count) const {
    for (const char* module : {"a", "b", "c"}) {
      const std::vector<std::string> runs = Runs(module);
      if (runs.size() < count ||
          std::any_of(runs.end() - static_cast<std::ptrdiff_t>(count), runs.end(),
                      [&](const std::string& printed) { return printed != state; })) {
        return false;
      }
    }
    return true;
  }
  void SetState(const std::string& module, const std::string& state) {
    dir_.write(module + ".state", state + "\n");
  }
  // What every collector's program prints now.
  Texts Expected() const {
    Texts texts;
    for (const auto& entry : programs_) texts[entry.first] = OutputOf(entry.second);
    return texts;
  }
  std::vector<std::string> Command(const std::string& command, const std::string& output) {
    return {command, "--key-file", key_, "--config", config_, "--output", output};
  }
  // These tests follow the collectors' records alone: the agent's own record,
  // which a server gets by default, is left out.
  std::vector<std::string> Run(const std::string& output) {
    std::vector<std::string> args = Command("run", output);
    args.insert(args.end(), {"--splay", "0", "--no-health-record"});
    return args;
  }
  std::string TokenFile(mode_t mode) {
    const std::string path = dir_.write("token", std::string(kToken) + "\n", mode);
    ::chmod(path.c_str(), mode);  // whatever the umask took away
    return path;
  }

  std::string key_;
  TempDir dir_;
  std::map<std::string, std::string> programs_;  // "g/module" -> program
  std::string config_;                           // collectors a, b and c, run every second
};

TEST_F(DeliveryTest, CollectPostsItsReportOverHttpsWithHostAndToken) {
  TestHttpServer server(&Certificates().server);
  std::vector<std::string> args = Command("collect", server.Url("/v1/records"));
  args.insert(args.end(), {"--ca-file", Certificates().ca_file, "--host-id", kHostId,
                           "--token-file", TokenFile(0600)});
  const std::time_t before = std::time(nullptr);
  const Outcome outcome = RunTool(dir_, args);
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  const std::vector<ReceivedRequest> requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  for (const ReceivedRequest& request : requests) {
    EXPECT_EQ(request.path, "/v1/records");
    EXPECT_EQ(request.authorization, std::string("Bearer ") + kToken);
    const Json::Value envelope = ParseJson(request.body);
    EXPECT_EQ(envelope.getMemberNames(),
              (std::vector<std::string>{"host", "records", "sent_time"}));
    EXPECT_EQ(envelope["host"].asString(), kHostId);
    ASSERT_TRUE(envelope["sent_time"].isUInt64()) << request.body;
    EXPECT_GE(envelope["sent_time"].asUInt64(), static_cast<Json::UInt64>(before));
    EXPECT_LE(envelope["sent_time"].asUInt64(), static_cast<Json::UInt64>(std::time(nullptr)));
    ASSERT_TRUE(envelope["records"].isArray());
  }
  EXPECT_EQ(Latest(requests), Expected());
}

TEST_F(DeliveryTest, CollectWithTheServerDownExitsSevenAfterRetryFor) {
  TestHttpServer server;
  server.Stop();  // the port now refuses connections
  std::vector<std::string> args = Command("collect", server.Url());
  args.insert(args.end(), {"--retry-for", "2"});
  const auto start = Clock::now();
  const Outcome outcome = RunTool(dir_, args);
  EXPECT_EQ(outcome.status, 7) << outcome.err;
  EXPECT_GE(Clock::now() - start, seconds(2));
  EXPECT_NE(outcome.err.find("did not reach its output within 2 s (--retry-for)"),
            std::string::npos)
      << outcome.err;
  EXPECT_NE(outcome.err.find("3 records not delivered to " + server.Url()), std::string::npos)
      << outcome.err;
}

// Every retry waits at most --max-backoff, however many attempts failed.
TEST_F(DeliveryTest, MaxBackoffBoundsEveryRetry) {
  TestHttpServer server;
  server.Stop();
  std::vector<std::string> args = Command("collect", server.Url());
  args.insert(args.end(), {"--retry-for", "5", "--max-backoff", "1"});
  const Outcome outcome = RunTool(dir_, args);
  EXPECT_EQ(outcome.status, 7) << outcome.err;
  std::vector<double> delays;
  const std::string mark = "; retrying in ";
  for (std::size_t at = 0; (at = outcome.err.find(mark, at)) != std::string::npos; ++at) {
    delays.push_back(std::stod(outcome.err.substr(at + mark.size())));
  }
  // Five seconds of waits of at most one second each: more than three attempts.
  EXPECT_GT(delays.size(), 3u) << outcome.err;
  for (const double delay : delays) EXPECT_LE(delay, 1.0) << outcome.err;
}

// SIGTERM while collect waits out a backoff before the report's next attempt:
// the last attempt at stop is made at once, and the status says whether the
// report arrived.
TEST_F(DeliveryTest, SigtermDuringTheFinalRetriesEndsCollectAtOnce) {
  // The last attempt is bounded by 5 s; the slack covers a busy machine.
  constexpr auto kBound = seconds(5) + seconds(5);
  struct Case {
    const char* name;
    bool server_back;  // before the signal
    int status;
    const char* line;
  } const cases[] = {
      {"server still away", false, 7,
       "the report did not reach its output before the stop (SIGINT or SIGTERM)"},
      {"server back", true, 0, ""},
  };
  for (const Case& c : cases) {
    TestHttpServer server;
    server.Stop();
    std::vector<std::string> args = Command("collect", server.Url());
    // Waits long enough that only the stop can end the command in time.
    args.insert(args.end(), {"--retry-for", "600"});
    Tool tool(dir_, args);
    ASSERT_TRUE(tool.awaitOutput("; retrying in", /*on_stderr=*/true)) << c.name;
    if (c.server_back) server.Restart();
    const auto signalled = Clock::now();
    tool.signal(SIGTERM);
    const Outcome outcome = tool.wait();
    EXPECT_LT(Clock::now() - signalled, kBound) << c.name;
    EXPECT_EQ(outcome.status, c.status) << c.name << ": " << outcome.err;
    EXPECT_NE(outcome.err.find(c.line), std::string::npos) << c.name << ": " << outcome.err;
    if (c.server_back) {
      EXPECT_EQ(Latest(server.Requests()), Expected()) << c.name;
    } else {
      EXPECT_NE(outcome.err.find("stopping with 3 records not delivered"), std::string::npos)
          << c.name << ": " << outcome.err;
    }
  }
}

TEST_F(DeliveryTest, RunSendsTheLatestStateOfEveryCollectorOnceTheServerIsBack) {
  TestHttpServer server;
  server.Stop();
  Tool tool(dir_, Run(server.Url()));
  ASSERT_TRUE(tool.awaitOutput("failed", /*on_stderr=*/true));
  // The states change while the server is away; only the last ones matter.
  // v2 is printed once by every collector, v3 twice, so that v3 has reached
  // the sink before the server is back.
  const struct {
    const char* state;
    std::size_t runs;
  } steps[] = {{"v2", 1}, {"v3", 2}};
  for (const auto& step : steps) {
    for (const char* module : {"a", "b", "c"}) SetState(module, step.state);
    ASSERT_TRUE(Eventually([&] { return EveryCollectorRan(step.state, step.runs); })) << step.state;
  }
  server.Restart();
  // The next attempt comes within the backoff reached meanwhile, which
  // doubles with each failed attempt.
  ASSERT_TRUE(server.WaitForRequests(1, kBackoffPatience));
  EXPECT_EQ(Decrypted(server.Requests()[0]), Expected());
  tool.signal(SIGTERM);
  const Outcome outcome = tool.wait();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_NE(outcome.err.find("delivered 3 records to " + server.Url() + " after"),
            std::string::npos)
      << outcome.err;
}

TEST_F(DeliveryTest, RefusedRecordsAreNamedAndSentAgainAtTheCollectorsNextRun) {
  TestHttpServer server;
  server.Script({ScriptedAnswer(400)});
  Tool tool(dir_, Run(server.Url()));
  ASSERT_TRUE(server.WaitForRequests(1, kPatience));
  EXPECT_EQ(Decrypted(server.Requests()[0]), Expected());
  // Unchanged output goes again only because the server refused it (the
  // collectors may come in two requests when the refusal falls between
  // their runs).
  const auto resent = [&server] {
    const std::vector<ReceivedRequest> requests = server.Requests();
    return Latest({requests.begin() + 1, requests.end()});
  };
  ASSERT_TRUE(Eventually([&] { return resent() == Expected(); }));
  // Once taken, unchanged output is not sent again: after two more runs of
  // every collector, a's next change is what the next request holds, alone.
  const std::size_t taken = server.Requests().size();
  std::map<std::string, std::size_t> runs;
  for (const char* module : {"a", "b", "c"}) runs[module] = Runs(module).size();
  ASSERT_TRUE(Eventually([&] {
    return Runs("a").size() >= runs["a"] + 2 && Runs("b").size() >= runs["b"] + 2 &&
           Runs("c").size() >= runs["c"] + 2;
  }));
  SetState("a", "v2");
  ASSERT_TRUE(server.WaitForRequests(taken + 1, kPatience));
  const std::vector<ReceivedRequest> later = server.Requests();
  EXPECT_EQ(later.size(), taken + 1);
  EXPECT_EQ(Decrypted(later[taken]), (Texts{{"g/a", Expected()["g/a"]}}))
      << "unchanged records went again";
  tool.signal(SIGTERM);
  const Outcome outcome = tool.wait();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const std::string refusal = "zorvcache: the server at " + server.Url() +
                              " refused 3 records with HTTP 400; dropped the records of ";
  const std::size_t at = outcome.err.find(refusal);
  ASSERT_NE(at, std::string::npos) << outcome.err;
  const std::string line = outcome.err.substr(at, outcome.err.find('\n', at) - at);
  for (const char* name : {"g/a", "g/b", "g/c"}) {
    EXPECT_NE(line.find(name, refusal.size()), std::string::npos) << line;
  }
}

TEST_F(DeliveryTest, SigtermDuringABackoffEndsTheRunPromptly) {
  TestHttpServer server;
  server.Stop();
  Tool tool(dir_, Run(server.Url()));
  ASSERT_TRUE(tool.awaitOutput("; retrying in", /*on_stderr=*/true));
  const auto signalled = Clock::now();
  tool.signal(SIGTERM);
  const Outcome outcome = tool.wait();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // The last attempt at stop is bounded by the stop timeout of 5 s.
  EXPECT_LT(Clock::now() - signalled, seconds(5) + zorvtest::kTimingSlack);
  EXPECT_NE(outcome.err.find("stopping with 3 records not delivered"), std::string::npos)
      << outcome.err;
}

TEST_F(DeliveryTest, RunRestartedAfterSigkillBringsTheServerUpToDate) {
  TestHttpServer server;
  {
    Tool first(dir_, Run(server.Url()));
    ASSERT_TRUE(Eventually([&] { return Latest(server.Requests()) == Expected(); }));
    SetState("a", "v2");
    first.signal(SIGKILL);
    EXPECT_EQ(first.wait().status, 128 + SIGKILL);
  }
  const std::size_t before_restart = server.Requests().size();
  ASSERT_NE(Latest(server.Requests()), Expected()) << "a's new state left before the kill";
  Tool second(dir_, Run(server.Url()));
  ASSERT_TRUE(Eventually([&] { return Latest(server.Requests()) == Expected(); }));
  // The new process knows no hashes: every collector is reported again.
  const std::vector<ReceivedRequest> requests = server.Requests();
  const Texts after(Latest({requests.begin() + before_restart, requests.end()}));
  EXPECT_EQ(after, Expected());
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait().status, 0);
}

TEST_F(DeliveryTest, TokenFileOthersCanReadIsRefusedWithoutShowingTheToken) {
  TestHttpServer server(&Certificates().server);
  for (const mode_t mode : {mode_t{0644}, mode_t{0640}}) {
    std::vector<std::string> args = Run(server.Url());
    args.insert(args.end(), {"--ca-file", Certificates().ca_file, "--token-file", TokenFile(mode)});
    const Outcome outcome = RunTool(dir_, args);
    EXPECT_EQ(outcome.status, 3) << mode << ": " << outcome.err;
    EXPECT_NE(outcome.err.find("chmod 600"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.err.find(kToken), std::string::npos) << outcome.err;
  }
  EXPECT_TRUE(server.Requests().empty());

  // A private token file is used, and the token is not on the command line.
  std::vector<std::string> args = Run(server.Url());
  args.insert(args.end(), {"--ca-file", Certificates().ca_file, "--token-file", TokenFile(0600)});
  Tool tool(dir_, args);
  ASSERT_TRUE(server.WaitForRequests(1, kPatience));
  EXPECT_EQ(server.Requests()[0].authorization, std::string("Bearer ") + kToken);
  const std::string cmdline = ReadFile("/proc/" + std::to_string(tool.pid()) + "/cmdline");
  EXPECT_NE(cmdline.find("--token-file"), std::string::npos) << "not the tool's command line";
  EXPECT_EQ(cmdline.find(kToken), std::string::npos);
  tool.signal(SIGTERM);
  const Outcome outcome = tool.wait();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err.find(kToken), std::string::npos) << outcome.err;
}

// Each line of a records file is one whole record; `path` has mode 0600.
Texts RecordsIn(const std::string& path) {
  struct stat status;
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  EXPECT_EQ(status.st_mode & 07777, 0600u) << path;
  Texts texts;
  for (const Json::Value& record : ParseLines(ReadFile(path))) {
    texts[NameOf(record)] = zorvtest::Decrypt(record["data"][0].asString());
  }
  return texts;
}

TEST_F(DeliveryTest, FileOutputHoldsWholeLinesAndIsReopenedOnSighup) {
  const std::string records = dir_.file("records.jsonl");
  const std::string rotated = dir_.file("records.jsonl.1");
  Tool tool(dir_, Run(records));
  ASSERT_TRUE(
      Eventually([&] { return ReadFile(records).size() > 0 && RecordsIn(records).size() == 3; }));
  const Texts first = Expected();
  ASSERT_EQ(std::rename(records.c_str(), rotated.c_str()), 0);
  tool.signal(SIGHUP);
  // The file is open again once it is there; the collectors' next changes
  // go into it.
  ASSERT_TRUE(Eventually([&] { return ::access(records.c_str(), F_OK) == 0; }));
  for (const char* module : {"a", "b", "c"}) SetState(module, "v2");
  ASSERT_TRUE(Eventually([&] { return RecordsIn(records) == Expected(); }));
  tool.signal(SIGTERM);
  const Outcome outcome = tool.wait();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(RecordsIn(rotated), first);
  EXPECT_EQ(RecordsIn(records), Expected());
  EXPECT_NE(first, Expected());
}

// A record that cannot be written to a full disk is written at its
// collector's next run once there is room, though the collector's output
// never changed; the file holds whole records only.
TEST_F(DeliveryTest, RecordNotWrittenToAFullDiskComesBackOnceThereIsRoom) {
  zorvtest::SmallFileSystem disk(dir_.file("disk"), 8);
  ZORV_REQUIRE_SMALL_FILESYSTEM(disk);
  const std::string records = disk.file("records.jsonl");
  ASSERT_TRUE(disk.Fill());
  Tool tool(dir_, Run(records));
  for (const char* name : {"g/a", "g/b", "g/c"}) {
    ASSERT_TRUE(tool.awaitOutput(
        "cannot write " + records + ": No space left on device; the record of " + name,
        /*on_stderr=*/true))
        << name;
  }
  ASSERT_TRUE(disk.FreeAll());
  ASSERT_TRUE(Eventually([&] { return RecordsIn(records) == Expected(); }));
  tool.signal(SIGTERM);
  const Outcome outcome = tool.wait();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(RecordsIn(records), Expected());
}

}  // namespace

namespace {

// A secret manager's two ways to replace what the agent reads: a rename over
// each file, or a mounted secret's swap of the link to the directory that
// holds them all.
class SecretFiles {
 public:
  enum class Way { kRename, kLinkSwap };

  SecretFiles(const TempDir& dir, Way way) : dir_(dir), way_(way) {}

  std::string token() const { return Visible("token"); }
  std::string cert() const { return Visible("client.pem"); }
  std::string key() const { return Visible("client.key"); }

  // Puts `token` and the pair of `certificate` and `key` (mode `key_mode`)
  // in place, all at once for a link swap, one after the other for renames.
  void Replace(const std::string& token, const zorvtest::CertifiedKey& certificate,
               const zorvtest::CertifiedKey& key, mode_t key_mode = 0600) {
    const std::string version = "v" + std::to_string(++versions_);
    const std::string dir = dir_.file(version);
    EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const std::string token_file = dir_.write(version + "/token", token + "\n", 0600);
    ::chmod(token_file.c_str(), 0600);
    zorvtest::WriteCertificatePem(dir + "/client.pem", certificate);
    zorvtest::WriteKeyPem(dir + "/client.key", key);
    ::chmod((dir + "/client.key").c_str(), key_mode);
    if (way_ == Way::kRename) {
      for (const char* name : {"token", "client.pem", "client.key"}) {
        EXPECT_EQ(::rename((dir + "/" + name).c_str(), dir_.file(name).c_str()), 0) << name;
      }
      return;
    }
    // As a mounted secret: NAME -> current/NAME, current -> vN.
    if (versions_ == 1) {
      for (const char* name : {"token", "client.pem", "client.key"}) {
        EXPECT_EQ(::symlink((std::string("current/") + name).c_str(), dir_.file(name).c_str()), 0);
      }
    }
    const std::string next = dir_.file("current.next");
    EXPECT_EQ(::symlink(version.c_str(), next.c_str()), 0);
    EXPECT_EQ(::rename(next.c_str(), dir_.file("current").c_str()), 0);
  }

 private:
  std::string Visible(const std::string& name) const { return dir_.file(name); }

  const TempDir& dir_;
  const Way way_;
  int versions_ = 0;
};

}  // namespace

// The token and the client certificate replaced while run delivers: from the
// next request on the server sees only the new ones, never one with the other;
// a replacement whose key is not the certificate's, or whose key others may
// read, leaves the pair in use and is named.
TEST_F(DeliveryTest, ReplacedTokenAndCertificateAreSentFromTheNextRequestOn) {
  constexpr char kNewToken[] = "t0ken-rotated-5d2a";
  constexpr int kMostRequests = 40;
  for (const auto way : {SecretFiles::Way::kRename, SecretFiles::Way::kLinkSwap}) {
    SCOPED_TRACE(way == SecretFiles::Way::kRename ? "rename" : "link swap");
    const TempDir secrets_dir;
    SecretFiles secrets(secrets_dir, way);
    secrets.Replace(kToken, Certificates().client, Certificates().client);
    TestHttpServer server(&Certificates().server, &Certificates().ca);
    std::vector<std::string> args = Run(server.Url());
    args.insert(args.end(), {"--ca-file", Certificates().ca_file, "--token-file", secrets.token(),
                             "--client-cert", secrets.cert(), "--client-key", secrets.key()});
    Tool tool(dir_, args);
    int state = 0;
    // A changed record makes the next request.
    const auto next_request = [&] {
      const std::size_t before = server.Requests().size();
      SetState("a", "s" + std::to_string(++state));
      return server.WaitForRequests(before + 1, kPatience);
    };
    ASSERT_TRUE(server.WaitForRequests(1, kPatience));
    ASSERT_TRUE(next_request());

    secrets.Replace(kNewToken, Certificates().rotated_client, Certificates().rotated_client);
    const std::size_t at_replacement = server.Requests().size();
    ASSERT_TRUE(next_request());
    ASSERT_TRUE(next_request());

    // Replacements that fail the checks, each named once while the pair in
    // use goes on.
    const struct {
      const char* name;
      const zorvtest::CertifiedKey& key;
      mode_t mode;
      const char* line;
    } bad[] = {
        {"key of another certificate", Certificates().foreign_client, 0600,
         "is not the key of the certificate in"},
        {"key others may read", Certificates().client, 0644, "has mode 0644"},
    };
    for (const auto& replacement : bad) {
      SCOPED_TRACE(replacement.name);
      secrets.Replace(kNewToken, Certificates().client, replacement.key, replacement.mode);
      // A pair that does not match is given two seconds, a request a second.
      bool named = false;
      for (int i = 0; i < 10 && !named; ++i) {
        ASSERT_TRUE(next_request());
        named = ReadFile(dir_.file("stderr")).find(replacement.line) != std::string::npos;
      }
      EXPECT_TRUE(named) << ReadFile(dir_.file("stderr"));
      ASSERT_TRUE(next_request());
    }
    tool.signal(SIGTERM);
    const Outcome outcome = tool.wait();
    EXPECT_EQ(outcome.status, 0) << outcome.err;

    const std::vector<ReceivedRequest> requests = server.Requests();
    ASSERT_LT(requests.size(), static_cast<std::size_t>(kMostRequests));
    std::size_t first_new = requests.size();
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const bool old_pair = requests[i].client_subject == "host-1" &&
                            requests[i].authorization == std::string("Bearer ") + kToken;
      const bool new_pair = requests[i].client_subject == "host-2" &&
                            requests[i].authorization == std::string("Bearer ") + kNewToken;
      EXPECT_TRUE(old_pair || new_pair) << "request " << i << ": " << requests[i].client_subject;
      if (new_pair && first_new == requests.size()) first_new = i;
      if (first_new < i) {
        EXPECT_TRUE(new_pair) << "request " << i << " after the new ones";
      }
    }
    // At most the request under way at the replacement went with the old.
    EXPECT_LE(first_new, at_replacement + 1);
    EXPECT_EQ(outcome.err.find(kToken), std::string::npos);
    EXPECT_EQ(outcome.err.find(kNewToken), std::string::npos);
    for (const auto& replacement : bad) {
      const std::size_t first = outcome.err.find(replacement.line);
      EXPECT_NE(first, std::string::npos) << outcome.err;
      EXPECT_EQ(outcome.err.find(replacement.line, first + 1), std::string::npos)
          << "named once: " << outcome.err;
    }
    EXPECT_NE(outcome.err.find("the client certificate and key read before stay in use"),
              std::string::npos)
        << outcome.err;
  }
}

namespace {

// tinyproxy on 127.0.0.1 with a configuration of its own in `dir`, started
// in the foreground and ended (SIGTERM, then reaped) with the object.
class TinyProxy {
 public:
  static bool Installed() { return ::access(kProgram, X_OK) == 0; }

  explicit TinyProxy(const TempDir& dir) : log_(dir.file("tinyproxy.log")) {
    port_ = FreePort();
    const std::string config = dir.write("tinyproxy.conf", "Port " + std::to_string(port_) +
                                                               "\nListen 127.0.0.1\n"
                                                               "Timeout 30\nMaxClients 8\n"
                                                               "Allow 127.0.0.1\nLogLevel Info\n"
                                                               "LogFile \"" +
                                                               log_ + "\"\n");
    std::vector<std::string> text{kProgram, "-d", "-c", config};
    std::vector<char*> argv;
    for (std::string& arg : text) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, kProgram, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ready_ = pid_ > 0 && Eventually([this] { return Accepts(); });
  }
  ~TinyProxy() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  bool ready() const { return ready_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Log() const { return ReadFile(log_); }

 private:
  static constexpr const char* kProgram = "/usr/bin/tinyproxy";

  static sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
  }
  // A port the kernel has just handed out and taken back.
  static int FreePort() {
    const zorvcore::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    if (!socket.valid() || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length) ||
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length)) {
      return 0;
    }
    return ntohs(address.sin_port);
  }
  bool Accepts() const {
    const zorvcore::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = Loopback(port_);
    return socket.valid() && ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address),
                                       sizeof address) == 0;
  }

  std::string log_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Sets an environment variable for the commands the test starts, and takes
// it away again.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() { ::unsetenv(name_); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
};

}  // namespace

// A real proxy carries the CONNECT to the server whether --proxy or
// https_proxy names it; the token goes through the tunnel to the server and
// never to the proxy; no_proxy goes around it.
TEST_F(DeliveryTest, ProxyCarriesTheTunnelButNeverSeesTheToken) {
  if (!TinyProxy::Installed()) GTEST_SKIP() << "tinyproxy is not installed (build.sh installs it)";
  struct Row {
    const char* name;
    bool option;           // --proxy, else https_proxy
    const char* no_proxy;  // empty: not set
    bool through_proxy;
  } const rows[] = {
      {"--proxy", true, "", true},
      {"https_proxy", false, "", true},
      {"--proxy with no_proxy", true, "127.0.0.1", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TempDir proxy_dir;
    TinyProxy proxy(proxy_dir);
    ASSERT_TRUE(proxy.ready()) << proxy.Log();
    TestHttpServer server(&Certificates().server);
    std::vector<std::string> args = Command("collect", server.Url());
    args.insert(args.end(), {"--ca-file", Certificates().ca_file, "--token-file", TokenFile(0600),
                             "--retry-for", "20"});
    if (row.option) args.insert(args.end(), {"--proxy", proxy.Url()});
    std::optional<ScopedEnvironment> https_proxy;
    std::optional<ScopedEnvironment> no_proxy;
    if (!row.option) https_proxy.emplace("https_proxy", proxy.Url());
    if (row.no_proxy[0] != '\0') no_proxy.emplace("no_proxy", row.no_proxy);
    const Outcome outcome = RunTool(dir_, args);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const std::vector<ReceivedRequest> requests = server.Requests();
    ASSERT_FALSE(requests.empty());
    for (const ReceivedRequest& request : requests) {
      EXPECT_EQ(request.authorization, std::string("Bearer ") + kToken);
    }
    EXPECT_EQ(Latest(requests), Expected());
    const std::string log = proxy.Log();
    const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(log.find(connect) != std::string::npos, row.through_proxy) << log;
    EXPECT_EQ(log.find(kToken), std::string::npos) << log;
    EXPECT_EQ(log.find("Authorization"), std::string::npos) << log;
  }
}
