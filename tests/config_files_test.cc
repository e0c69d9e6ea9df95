// SPDX-License-Identifier: Apache-2.0
// Which files a --config argument of zorvcache stands for, over real folders.
#include "config/config_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/exit_status.h"
#include "support/temp_dir.h"

namespace {

using zorvtest::TempDir;

// A folder "conf" with configuration files, a hidden one and a subfolder,
// made in an order unlike their sorted one.
struct ConfigTree {
  // Declared before conf, whose initializer calls dir.file: members are built in declaration
  // order.
  TempDir dir;
  std::string conf = dir.file("conf");
  ConfigTree() {
    ::mkdir(conf.c_str(), 0755);
    ::mkdir(dir.file("empty").c_str(), 0755);
    // The accented name is UTF-8 and starts with byte 0xc3, above every ASCII letter, so it shows
    // whether bytes are compared as unsigned.
    for (const char* name : {"b", "\xc3\xa9t\xc3\xa9", "a", ".hidden", "A", "a.bak"}) {
      dir.write(std::string("conf/") + name, "interval=60\n");
    }
    ::mkdir(dir.file("conf/sub").c_str(), 0755);
  }
};

TEST(ConfigFiles, DirectoryStandsForItsVisibleEntriesInByteOrder) {
  ConfigTree tree;
  const std::string conf = tree.conf;
  const std::string single = tree.dir.write("single", "interval=60\n");
  // "A" (0x41) comes before "a" (0x61), "a" before the longer "a.bak", and 0xc3 last. The hidden
  // file is absent, while the subfolder is listed as a path like the files.
  const std::vector<std::string> listing = {conf + "/A",     conf + "/a",
                                            conf + "/a.bak", conf + "/b",
                                            conf + "/sub",   conf + "/\xc3\xa9t\xc3\xa9"};
  // Only a directory named as an argument is opened: conf/sub is a plain entry in the listing, but
  // given by itself it expands to its contents, here none. So the last row's four paths leave just
  // two, and the trailing slash must not double in the results.
  const struct {
    const char* name;
    std::vector<std::string> paths;
    std::vector<std::string> files;
  } rows[] = {
      {"a file stays as it is", {single}, {single}},
      {"a directory", {conf}, listing},
      {"a directory named with a slash", {conf + "/"}, listing},
      {"an empty directory", {tree.dir.file("empty")}, {}},
      {"a missing path is left to the loader to report",
       {tree.dir.file("gone")},
       {tree.dir.file("gone")}},
      {"in the order given",
       {single, tree.dir.file("empty"), conf + "/sub", conf + "/a"},
       {single, conf + "/a"}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(zorvcache::ExpandConfigPaths(row.paths), row.files) << row.name;
  }
}

TEST(ConfigFiles, UnreadableDirectoryIsAConfigurationError) {
  // Mode 0 does not stop root from reading the folder, so no error would come.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  ConfigTree tree;
  ::chmod(tree.conf.c_str(), 0);
  try {
    zorvcache::ExpandConfigPaths({tree.conf});
    // Records the failure without leaving the test, so the mode is still restored at the end.
    ADD_FAILURE() << "no error";
  } catch (const zorvcache::ToolError& error) {
    EXPECT_EQ(error.status(), zorvcache::kExitConfig);
    EXPECT_EQ(std::string(error.what()),
              "cannot read configuration directory " + tree.conf + ": Permission denied");
  }
  ::chmod(tree.conf.c_str(), 0755);
}

}  // namespace
