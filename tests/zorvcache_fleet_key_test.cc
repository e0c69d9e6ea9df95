// SPDX-License-Identifier: Apache-2.0
// Keys for a fleet as a user runs them: keygen --fleet-key checked against an
// independent HKDF (the openssl command, Debian package openssl) and the
// README's vector, two agents with derived keys delivering to a real server
// on 127.0.0.1 whose log decrypt --fleet-key reads host by host, a forged
// envelope left out, and the refusals every key file gets.
#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/tool_runner.h"

namespace {

using zorvtest::Outcome;
using zorvtest::OutputOf;
using zorvtest::ParseJson;
using zorvtest::ParseLines;
using zorvtest::ReadFile;
using zorvtest::ReceivedRequest;
using zorvtest::RunTool;
using zorvtest::TempDir;
using zorvtest::TestHttpServer;
using zorvtest::Tool;

// Runs the built tool as a child process on files in a temporary folder and compares its exit
// status, its messages and the files it leaves with exact expected values. Tests take a master
// key, in most cases from the fixture's Master, and pass it to keygen or decrypt. OpensslHostKey
// computes the expected key outside the tool, with this salt and the host id as the HKDF info, so
// agreement does not rest on the tool's own code. The delivery test must let both agents end
// before it reads the server's requests, because the log, the added envelopes and the later index
// checks build on that list.
constexpr char kSalt[] = "zorvcache fleet key v1";

// Two lower-case digits a byte, so "h1" becomes "6831". The openssl command line is built without
// quoting, and as digits a host id with spaces, quotes or UTF-8 passes through the shell
// unchanged.
std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    // Where char is signed, a byte such as 0xC3 is negative and its shift would index before the
    // table. As unsigned it gives 12 and 3, "c3".
    const auto byte = static_cast<unsigned char>(c);
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

// The key of `host` as `openssl kdf` derives it from the master key's digits,
// in the key file's form (lower-case digits and a newline).
std::string OpensslHostKey(const std::string& master_digits, const std::string& host) {
  // HKDF is asked for 64 bytes, which are 128 digits. The salt converts to std::string up to its
  // terminator, so the closing zero byte is not part of it.
  std::string derived =
      OutputOf("openssl kdf -keylen 64 -kdfopt digest:SHA256 -kdfopt hexkey:" + master_digits +
               " -kdfopt hexsalt:" + Hex(kSalt) + " -kdfopt hexinfo:" + Hex(host) + " HKDF");
  // openssl prints upper-case pairs with colons between them. Keeping just the hex digits, in
  // lower case, turns "0A:1B" into "0a1b", the form keygen writes.
  std::string digits;
  for (const char c : derived) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  // An error text may hold letters a to f that pass the filter, so the count is what tells a key
  // from a failed command. EXPECT rather than ASSERT, since ASSERT cannot be used in a function
  // that returns a value.
  EXPECT_EQ(digits.size(), 128u) << "openssl kdf printed: " << derived;
  return digits + "\n";
}

// An empty indentation puts the whole value on one line, which the log and the record files need,
// as they hold one JSON document a line. A newline inside a string is written as an escape and
// does not break the line.
std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// The mask keeps the set-id and sticky bits too, so a file with one of them set does not compare
// equal to 0600. A failed stat gives 0, which fails that comparison as well.
mode_t ModeOf(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// GoogleTest builds a new fixture object for each test, so key files of one test are not in the
// way of another. Within a test the names must differ, because keygen refuses a path that exists.
class FleetKeyTest : public ::testing::Test {
 protected:
  // A fresh master key made by keygen.
  std::string Master(const std::string& name = "master.key") {
    const std::string path = dir_.file(name);
    const Outcome outcome = RunTool(dir_, {"keygen", path});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    return path;
  }
  // The key of `host` derived from `master` into a new file.
  std::string HostKey(const std::string& master, const std::string& host) {
    // The host id becomes part of the file name, so this helper suits ids without a slash and of
    // moderate length. Tests may rely on the name: the key of "h1" is found again as "h1.key".
    const std::string path = dir_.file(host + ".key");
    const Outcome outcome = RunTool(dir_, {"keygen", "--fleet-key", master, "--host", host, path});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    return path;
  }

  TempDir dir_;
};

TEST_F(FleetKeyTest, DerivedKeysAreTheHkdfOfTheMasterAndTheHostId) {
  const std::string master = Master();
  // Drops the newline after the 128 digits, which would otherwise cut the openssl command in two.
  const std::string master_digits = ReadFile(master).substr(0, 128);
  struct Case {
    const char* name;
    std::string host;
  };
  // 1024 bytes is the longest id accepted; the next test has 1025 refused. In the UTF-8 id the
  // letter after \xB4 must not be a hex digit, or the escape would take it in.
  const std::vector<Case> cases = {
      {"short", "h1"},
      {"machine id", "3d1219c7c4c5404aaa1f6d2a48adfda4"},
      {"host name with dots and dashes", "web-01.eu-west.example.org"},
      {"spaces and punctuation", "rack 7 / slot \"3\""},
      {"UTF-8", "h\xC3\xB4te-\xE2\x82\xAC"},
      {"the longest, 1024 bytes", std::string(1024, 'x')},
  };
  std::map<std::string, std::string> keys;
  int n = 0;
  for (const Case& c : cases) {
    // Files are numbered instead of named after the host, since these ids include a slash and one
    // longer than a file name may be.
    const std::string path = dir_.file("host" + std::to_string(n++) + ".key");
    const Outcome outcome =
        RunTool(dir_, {"keygen", "--fleet-key", master, "--host", c.host, path});
    // Ends the test here, as without a key file the comparisons below would say nothing about the
    // derivation.
    ASSERT_EQ(outcome.status, 0) << c.name << ": " << outcome.err;
    EXPECT_EQ(outcome.err, "") << c.name;
    EXPECT_EQ(ReadFile(path), OpensslHostKey(master_digits, c.host)) << c.name;
    EXPECT_EQ(ModeOf(path), 0600u) << c.name;
    // Keyed by the key file's text, so two hosts with equal keys share one entry: six cases would
    // then leave five entries and fail the size check.
    keys[ReadFile(path)] = c.name;
  }
  EXPECT_EQ(keys.size(), cases.size()) << "two hosts got the same key";
  EXPECT_EQ(keys.count(ReadFile(master)), 0u) << "a host got the master key";
}

TEST_F(FleetKeyTest, HostIdsThatCannotNameAHostAreRefusedAndNoFileIsMade) {
  const std::string master = Master();
  struct Case {
    const char* name;
    std::string host;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty", "", "zorvcache: host id \"\" is empty"},
      {"newline", "h1\n", "zorvcache: host id \"h1\\u000a\" holds the control character U+000A"},
      {"tab", "h\t1", "zorvcache: host id \"h\\u00091\" holds the control character U+0009"},
      {"delete", "h1\x7F", "zorvcache: host id \"h1\\u007f\" holds the control character U+007F"},
      {"over 1024 bytes", std::string(1025, 'x'),
       "zorvcache: host id \"" + std::string(1025, 'x') + "\" is longer than 1024 bytes"},
  };
  const std::string path = dir_.file("refused.key");
  for (const Case& c : cases) {
    for (const char* command : {"keygen", "decrypt"}) {
      std::vector<std::string> args = {command, "--fleet-key", master, "--host", c.host};
      // The std::string makes this a comparison of text, where two char pointers would compare
      // addresses. The last argument is the file to make for keygen and an empty input for
      // decrypt, so the host id is the one thing left to refuse.
      args.push_back(command == std::string("keygen") ? path : dir_.write("empty", ""));
      const Outcome outcome = RunTool(dir_, args);
      EXPECT_EQ(outcome.status, 2) << c.name << ", " << command << ": " << outcome.err;
      EXPECT_EQ(outcome.err, c.message + "\n") << c.name << ", " << command;
      EXPECT_EQ(outcome.out, "") << c.name << ", " << command;
    }
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << c.name << ": a key file was made";
  }
}

TEST_F(FleetKeyTest, ReadmeVectorIsWhatKeygenDerives) {
  const std::string readme = ReadFile(std::string(ZORV_SOURCE_DIR) + "/README.md");
  const std::size_t section = readme.find("### Keys for a fleet");
  ASSERT_NE(section, std::string::npos) << "README has no \"Keys for a fleet\" section";
  // Starting at the section keeps the searches from matching digits earlier in the README. The
  // text needs a name of its own because the match results point into it.
  const std::string text = readme.substr(section);
  std::smatch master;
  std::smatch host;
  std::smatch key;
  ASSERT_TRUE(std::regex_search(text, master, std::regex("master key +([0-9a-f]{128})\n")));
  ASSERT_TRUE(std::regex_search(text, host, std::regex("host id +([^ \n]+)\n")));
  ASSERT_TRUE(std::regex_search(text, key, std::regex("host key +([0-9a-f]{128})\n")));
  // Mode 0600 is needed: a master key file open to group or others is refused before anything is
  // derived.
  const std::string master_path = dir_.write("vector-master.key", master[1].str() + "\n", 0600);
  const std::string host_key = HostKey(master_path, host[1].str());
  EXPECT_EQ(ReadFile(host_key), key[1].str() + "\n");
  // The README and keygen could agree on a wrong key, so openssl has to give the same one.
  EXPECT_EQ(ReadFile(host_key), OpensslHostKey(master[1].str(), host[1].str()));
}

TEST_F(FleetKeyTest, KeygenNeverReplacesAFileAndDefaultsToTheAgentsHostId) {
  const std::string master = Master();
  const std::string existing = dir_.write("existing.key", "keep me\n", 0600);
  const Outcome refused =
      RunTool(dir_, {"keygen", "--fleet-key", master, "--host", "h1", existing});
  EXPECT_EQ(refused.status, 6) << refused.err;
  EXPECT_EQ(refused.err,
            "zorvcache: key file " + existing + " already exists; it is never overwritten\n");
  EXPECT_EQ(ReadFile(existing), "keep me\n");
  const std::string link = dir_.file("link.key");
  // The link points at nothing, so a check that follows links would find no file, and a plain
  // create would then make the target. keygen must refuse the link itself and leave the target
  // unmade.
  ASSERT_EQ(::symlink(dir_.file("nowhere").c_str(), link.c_str()), 0);
  EXPECT_EQ(RunTool(dir_, {"keygen", "--fleet-key", master, "--host", "h1", link}).status, 6);
  EXPECT_NE(::access(dir_.file("nowhere").c_str(), F_OK), 0) << "written through a link";

  // Without --host: what the agent posts without --host-id, the machine id
  // or, where there is none, the host name.
  std::string host = zorvtest::ReadFile("/etc/machine-id");
  // Takes the first line. Without a newline find gives npos and the text is kept whole.
  host = host.substr(0, host.find('\n'));
  if (host.empty()) {
    // One byte less than the buffer is offered, so the last zero stays and ends the name even if
    // gethostname cuts it short.
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    host = name;
  }
  const std::string path = dir_.file("default.key");
  const Outcome outcome = RunTool(dir_, {"keygen", "--fleet-key", master, path});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(ReadFile(path), OpensslHostKey(ReadFile(master).substr(0, 128), host));
}

// A collector configuration of group `group` whose programs print their
// module's name and `text`; fills `programs` with "group/module" -> program.
std::string HostConfig(TempDir& dir, const std::string& group, const std::string& text,
                       std::map<std::string, std::string>& programs) {
  std::string paths;
  for (const char* module : {"cpu", "disk"}) {
    const std::string program =
        dir.script(group + "-" + module + ".sh", "echo " + std::string(module) + " " + text);
    // The key has the form NameOf returns, so the programs' own output can later be matched to
    // decrypted records by name.
    programs[group + "/" + module] = program;
    // Builds a list such as "cpu:/x/g1-cpu.sh disk:/x/g1-disk.sh", with a space before each entry
    // but the first.
    paths += (paths.empty() ? "" : " ") + std::string(module) + ":" + program;
  }
  return dir.write(group + ".conf", zorvtest::Config(group, 60, paths));
}

// Gives "g1/cpu", the form in which decrypt names a record in its messages.
std::string NameOf(const Json::Value& record) {
  return record["group_name"].asString() + "/" + record["module_name"].asString();
}

TEST_F(FleetKeyTest, ReceiverDecryptsEachHostsEnvelopesAndLeavesOutForgedRecords) {
  const std::string master = Master();
  std::map<std::string, std::string> programs;
  const std::map<std::string, std::string> configs = {
      {"h1", HostConfig(dir_, "g1", "of host one", programs)},
      {"h2", HostConfig(dir_, "g2", "of host two", programs)}};
  TestHttpServer server;
  {
    // Both agents at once, each with its own key and host id.
    // Each agent's standard streams are files of a folder of its own.
    std::vector<std::unique_ptr<TempDir>> agent_dirs;
    // Declared after the folders, so the agents are destroyed first and their stream files'
    // folders outlast them.
    std::vector<std::unique_ptr<Tool>> agents;
    for (const auto& [host, config] : configs) {
      // The folder is held by pointer, so this reference stays good when the vector grows and
      // moves its elements.
      const TempDir& agent_dir = *agent_dirs.emplace_back(std::make_unique<TempDir>());
      // HostKey has finished before its agent starts, and it leaves h1.key for the single-key
      // check further down. The agents are waited for in a second loop, which lets them overlap.
      agents.push_back(std::make_unique<Tool>(
          agent_dir,
          std::vector<std::string>{"collect", "--key-file", HostKey(master, host), "--host-id",
                                   host, "--config", config, "--output", server.Url()}));
    }
    for (const auto& agent : agents) {
      const Outcome outcome = agent->wait();
      ASSERT_EQ(outcome.status, 0) << outcome.err;
    }
  }
  // The server's log: each body on a line of its own, as a receiver stores them.
  const std::vector<ReceivedRequest> requests = server.Requests();
  // Each agent posts at least once. More requests are allowed, so everything below counts from
  // requests.size() instead of 2.
  ASSERT_GE(requests.size(), 2u);
  std::string log;
  std::map<std::string, Json::Value> record_of;  // "group/module" -> record as posted
  for (const ReceivedRequest& request : requests) {
    log += request.body + "\n";
    // The envelope is kept in a variable because the loop walks a reference into it; a temporary
    // would be gone before the first record.
    const Json::Value envelope = ParseJson(request.body);
    for (const Json::Value& record : envelope["records"]) {
      record_of[NameOf(record)] = record;
    }
  }
  // Two hosts with two modules each; a smaller count means a record did not arrive.
  ASSERT_EQ(record_of.size(), 4u) << log;
  // Host h1 claims a record that h2's key made, beside one of its own; a
  // host id no agent can post names nobody's key.
  Json::Value forged;
  forged["host"] = "h1";
  // Both records are real ciphertext and just the envelope's host is untrue, so it takes
  // decryption with h1's key to tell them apart.
  forged["sent_time"] = 1;
  forged["records"].append(record_of["g1/cpu"]);
  forged["records"].append(record_of["g2/disk"]);
  Json::Value bad_host;
  bad_host["host"] = "h1\n";
  bad_host["sent_time"] = 1;
  // This record was made with h1's key, so its loss can come from the host id alone.
  bad_host["records"].append(record_of["g1/disk"]);
  // Added after the real bodies, so with two requests these are envelopes 2 and 3. The messages
  // count envelopes and records from 0.
  log += CompactJson(forged) + "\n" + CompactJson(bad_host) + "\n";
  const std::string log_path = dir_.write("received.log", log);

  const Outcome outcome = RunTool(dir_, {"decrypt", "--fleet-key", master, log_path});
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  const std::size_t forged_index = requests.size();
  // The whole of standard error is compared, so a complaint about any real envelope fails the test
  // too.
  EXPECT_EQ(outcome.err,
            "zorvcache: envelope " + std::to_string(forged_index) +
                " (host \"h1\"): record 1 (g2/disk) is left out: it cannot be decrypted: "
                "authentication failed: the text was altered or made with another key\n"
                "zorvcache: envelope " +
                std::to_string(forged_index + 1) +
                " (host \"h1\\u000a\"): record 0 (g1/disk) is left out: it cannot be decrypted: "
                "host id \"h1\\u000a\" holds the control character U+000A\n");
  const std::vector<Json::Value> envelopes = ParseLines(outcome.out);
  // An envelope that loses its records is still printed, which keeps output and log in step, index
  // by index.
  ASSERT_EQ(envelopes.size(), requests.size() + 2);
  std::map<std::string, std::string> texts;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Json::Value posted = ParseJson(requests[i].body);
    EXPECT_EQ(envelopes[i]["host"], posted["host"]);
    EXPECT_EQ(envelopes[i]["sent_time"], posted["sent_time"]);
    ASSERT_EQ(envelopes[i]["records"].size(), posted["records"].size());
    for (const Json::Value& record : envelopes[i]["records"]) {
      const std::string name = NameOf(record);
      EXPECT_EQ(record["group_name"].asString(), posted["host"] == "h1" ? "g1" : "g2") << name;
      ASSERT_EQ(record["decrypted"].size(), 1u) << name;
      texts[name] = record["decrypted"][0].asString();
    }
  }
  std::map<std::string, std::string> expected;
  // Runs the same scripts directly, so the expected text, such as "cpu of host one", comes from
  // the programs and not from a copy in the test.
  for (const auto& [name, program] : programs) expected[name] = OutputOf(program);
  // Comparing whole maps catches a missing or an extra record as well as a wrong text.
  EXPECT_EQ(texts, expected);
  // The forged envelope keeps only the record its host's key made.
  const Json::Value& kept = envelopes[forged_index]["records"];
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(NameOf(kept[0]), "g1/cpu");
  EXPECT_EQ(kept[0]["decrypted"][0].asString(), expected["g1/cpu"]);
  EXPECT_EQ(envelopes[forged_index + 1]["records"].size(), 0u);

  // With one host's key, as --key-file: the other host's records are left
  // out of its envelopes, and the forged one loses the same record.
  const Outcome one_key = RunTool(dir_, {"decrypt", "--key-file", dir_.file("h1.key"), log_path});
  EXPECT_EQ(one_key.status, 1) << one_key.err;
  const std::vector<Json::Value> h1_view = ParseLines(one_key.out);
  ASSERT_EQ(h1_view.size(), envelopes.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // For the other host an empty array is expected, and since jsoncpp tells that from null, a
    // missing "records" field fails too.
    const bool own = h1_view[i]["host"] == "h1";
    EXPECT_EQ(h1_view[i]["records"], own ? envelopes[i]["records"] : Json::Value(Json::arrayValue))
        << i;
  }
  EXPECT_EQ(h1_view[forged_index]["records"], envelopes[forged_index]["records"]);

  // Record lines are read with the key of the host --host names.
  const std::string lines = dir_.write("h2.lines", CompactJson(record_of["g2/cpu"]) + "\n" +
                                                       CompactJson(record_of["g2/disk"]) + "\n");
  const Outcome bare = RunTool(dir_, {"decrypt", "--fleet-key", master, "--host", "h2", lines});
  ASSERT_EQ(bare.status, 0) << bare.err;
  const std::vector<Json::Value> records = ParseLines(bare.out);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["decrypted"][0].asString(), expected["g2/cpu"]);
  EXPECT_EQ(records[1]["decrypted"][0].asString(), expected["g2/disk"]);
}

TEST_F(FleetKeyTest, MasterAndDerivedKeyFilesGetTheRefusalsOfEveryKeyFile) {
  const std::string master = Master();
  const std::string derived = HostKey(master, "h1");
  // The configuration is valid, so in the collect cases the key file is the one cause of failure.
  const std::string config =
      dir_.write("conf", zorvtest::Config("g", 60, "a:" + dir_.script("a.sh", "echo a")));
  const std::string log = dir_.write("log", "");
  // Each kind of bad file, made from a good key file `from`.
  struct Bad {
    const char* name;
    std::string path;
    std::string reason;
  };
  // Each bad file differs from a good one in mode, type or owner and not in its digits. The stem
  // keeps the names of the two calls apart in the shared folder.
  const auto bad_files = [&](const std::string& from, const std::string& stem) {
    std::vector<Bad> bad;
    const std::string open = dir_.write(stem + "-open", ReadFile(from), 0644);
    ::chmod(open.c_str(), 0644);  // whatever the umask took away
    bad.push_back(
        {"mode 0644", open,
         "mode 0644 lets group or others in; a key must be private (chmod 600 " + open + ")"});
    // A blocking open of a FIFO for reading waits for a writer, and none comes here, so a command
    // that opened it that way would hang instead of refusing it.
    const std::string fifo = dir_.file(stem + "-fifo");
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    bad.push_back({"a FIFO", fifo, "is not a regular file"});
    // Giving a file to another user takes root's rights, so this case is added for root alone.
    if (geteuid() == 0) {
      const std::string foreign = dir_.write(stem + "-foreign", ReadFile(from), 0600);
      EXPECT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
      const std::string link = dir_.file(stem + "-link");
      EXPECT_EQ(::symlink(foreign.c_str(), link.c_str()), 0);
      // The link belongs to the user running the test and its target has mode 0600, so the refusal
      // must come from the target's owner.
      bad.push_back({"a link to another user's file", link,
                     "belongs to user 65534, neither this one nor root; a key must be its "
                     "reader's own (chown it)"});
    }
    return bad;
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string message;
  };
  std::vector<Case> cases;
  for (const Bad& bad : bad_files(master, "master")) {
    // The message says "master key file" for --fleet-key and "key file" for --key-file, while the
    // reason after the path is the same text.
    cases.push_back({std::string("keygen, master is ") + bad.name,
                     {"keygen", "--fleet-key", bad.path, "--host", "h2", dir_.file("h2.key")},
                     "zorvcache: master key file " + bad.path + ": " + bad.reason});
    cases.push_back({std::string("decrypt, master is ") + bad.name,
                     {"decrypt", "--fleet-key", bad.path, log},
                     "zorvcache: master key file " + bad.path + ": " + bad.reason});
    // The same file as an ordinary key gets the same words.
    cases.push_back({std::string("decrypt, key file is ") + bad.name,
                     {"decrypt", "--key-file", bad.path, log},
                     "zorvcache: key file " + bad.path + ": " + bad.reason});
  }
  for (const Bad& bad : bad_files(derived, "derived")) {
    cases.push_back({std::string("collect, derived key is ") + bad.name,
                     {"collect", "--key-file", bad.path, "--config", config},
                     "zorvcache: key file " + bad.path + ": " + bad.reason});
  }
  for (const Case& c : cases) {
    const Outcome outcome = RunTool(dir_, c.args);
    // Status 4 stands for a refused key file here, apart from 2 for a bad host id and 6 for an
    // output file that exists.
    EXPECT_EQ(outcome.status, 4) << c.name << ": " << outcome.err;
    EXPECT_EQ(outcome.err, c.message + "\n") << c.name;
    EXPECT_EQ(outcome.out, "") << c.name;
  }
  // The keygen cases share this output path, so one look after the loop covers them all.
  EXPECT_NE(::access(dir_.file("h2.key").c_str(), F_OK), 0) << "a key made from a bad master";
}

}  // namespace
