// SPDX-License-Identifier: Apache-2.0
// The CA file an https:// output checks its server against, given with
// --ca-file or the system's bundle (libcurl's default): one that cannot be
// read stops collect and run at start with a configuration error naming it,
// against a real HTTPS server on 127.0.0.1 that must receive nothing. The
// system's bundle is hidden in the test's own mount namespace.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/certificates.h"
#include "support/http_server.h"
#include "support/private_tmp.h"
#include "support/temp_dir.h"
#include "support/tool_runner.h"

namespace {

using zorvtest::Outcome;
using zorvtest::RunTool;
using zorvtest::TempDir;
using zorvtest::TestHttpServer;

const zorvtest::TestCertificates& Certificates() {
  static const TempDir dir;
  static const zorvtest::TestCertificates set = zorvtest::MakeTestCertificates(dir.path());
  return set;
}

// One collector, "g/a", printing "alpha".
class CaFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = zorvtest::UseTestKey();
    config_ = dir_.write("group", zorvtest::Config("g", 1, "a:" + dir_.script("a.sh", "echo alpha")));
  }
  std::vector<std::string> Command(const std::string& command, const std::string& output) const {
    return {command, "--key-file", key_, "--config", config_, "--output", output};
  }

  std::string key_;
  TempDir dir_;
  std::string config_;
};

// A delivery that cannot check its server's certificate stops at start with a
// configuration error naming the CA file, and sends and retries nothing. Each
// command has a bound (--retry-for, --for), so a problem found only when
// sending shows as another status instead of a hang.
std::vector<std::string> Bounded(std::vector<std::string> args) {
  if (args[0] == "collect") {
    args.insert(args.end(), {"--retry-for", "3"});
  } else {
    args.insert(args.end(), {"--splay", "0", "--for", "3"});
  }
  return args;
}

TEST_F(CaFileTest, GivenOneThatCannotBeReadIsAConfigurationErrorAtStart) {
  TestHttpServer server(&Certificates().server);
  const std::string missing = dir_.file("missing-ca.pem");
  const std::string directory = dir_.file("ca-directory");
  ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string ca_file;
    std::string error;
  } const cases[] = {
      {"missing", missing, "cannot read CA file " + missing + ": No such file or directory"},
      {"a directory", directory, "CA file " + directory + " is not a regular file"},
  };
  for (const Case& c : cases) {
    for (const char* command : {"collect", "run"}) {
      std::vector<std::string> args = Bounded(Command(command, server.Url()));
      args.insert(args.end(), {"--ca-file", c.ca_file});
      const Outcome outcome = RunTool(dir_, args);
      EXPECT_EQ(outcome.status, 3) << c.name << ", " << command << ": " << outcome.err;
      EXPECT_EQ(outcome.err, "zorvcache: " + c.error + "\n") << c.name << ", " << command;
    }
  }
  EXPECT_TRUE(server.Requests().empty());
}

// libcurl's own default CA file, which an https:// output without --ca-file
// uses; empty when it names none.
std::string SystemCaFile() {
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  return curl->age >= CURLVERSION_SEVENTH && curl->cainfo != nullptr ? curl->cainfo : "";
}

// An empty tmpfs over `dir` while the object lives, in the test process's own
// mount namespace: what is under `dir` is out of sight of the tool it starts.
class CoveredDirectory {
 public:
  explicit CoveredDirectory(std::string dir) : dir_(std::move(dir)) {
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
      problem_ = std::strerror(errno);
    }
  }
  ~CoveredDirectory() {
    if (problem_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  CoveredDirectory(const CoveredDirectory&) = delete;
  CoveredDirectory& operator=(const CoveredDirectory&) = delete;
  const std::string& problem() const { return problem_; }

 private:
  std::string dir_;
  std::string problem_;
};

TEST_F(CaFileTest, SystemOneThatCannotBeReadIsAConfigurationErrorForHttpsOnly) {
  if (!zorvtest::HavePrivateTmp()) {
    GTEST_SKIP() << "no mount namespace of its own (" << zorvtest::PrivateTmpProblem()
                 << "): the system's CA file is hidden only there";
  }
  const std::string bundle = SystemCaFile();
  if (bundle.empty()) GTEST_SKIP() << "libcurl names no default CA file";
  // Where the bundle's folder exists it is covered; where it does not, the
  // bundle is missing already.
  const std::string folder = bundle.substr(0, bundle.rfind('/'));
  std::unique_ptr<CoveredDirectory> cover;
  struct stat status;
  if (!folder.empty() && ::stat(folder.c_str(), &status) == 0) {
    cover = std::make_unique<CoveredDirectory>(folder);
    ASSERT_EQ(cover->problem(), "") << "covering " << folder;
  }
  const std::string advice = " (install ca-certificates, or name one with --ca-file)\n";
  struct Case {
    const char* name;
    bool directory;  // the bundle's name is a folder
    std::string error;
  } const cases[] = {
      {"missing", false,
       "zorvcache: cannot read the system's CA file " + bundle + ": No such file or directory" +
           advice},
      {"a directory", true,
       "zorvcache: the system's CA file " + bundle + " is not a regular file" + advice},
  };
  TestHttpServer https(&Certificates().server);
  for (const Case& c : cases) {
    if (c.directory) {
      if (!cover) continue;  // nowhere to make it
      ASSERT_EQ(::mkdir(bundle.c_str(), 0755), 0) << bundle;
    }
    for (const char* command : {"collect", "run"}) {
      const Outcome outcome = RunTool(dir_, Bounded(Command(command, https.Url())));
      EXPECT_EQ(outcome.status, 3) << c.name << ", " << command << ": " << outcome.err;
      EXPECT_EQ(outcome.err, c.error) << c.name << ", " << command;
    }
  }
  EXPECT_TRUE(https.Requests().empty());

  // Plain http:// checks no certificate and needs no CA file.
  TestHttpServer http;
  const Outcome outcome = RunTool(dir_, Command("collect", http.Url()));
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const std::vector<zorvtest::ReceivedRequest> requests = http.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const Json::Value records = zorvtest::ParseJson(requests[0].body)["records"];
  ASSERT_EQ(records.size(), 1u) << requests[0].body;
  EXPECT_EQ(zorvtest::Decrypt(records[0]["data"][0].asString()), "alpha\n");
}

}  // namespace
