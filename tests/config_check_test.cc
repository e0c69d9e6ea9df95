// SPDX-License-Identifier: Apache-2.0
// The configuration checks of zorvcache, over real files and programs, and the
// core's key lookup on a file that opens with a byte-order mark.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "config/configuration.h"
#include "support/temp_dir.h"
#include "zorvcacheclient/zorvcacheclient.h"
#include "zorvcore/zorvcore.h"

namespace {

using zorvtest::TempDir;

// Stands in the rows' texts for the folder's path, which is known only once a row's folder has
// been made.
constexpr char kDirMark[] = "@DIR@";

// Puts `dir` in place of every mark. The search goes on after the text just put in, at `at +
// dir.size()`, so a mark within `dir` itself could not make the loop run forever.
std::string Replace(std::string text, const std::string& dir) {
  for (std::size_t at = text.find(kDirMark); at != std::string::npos;
       at = text.find(kDirMark, at + dir.size())) {
    // sizeof counts the closing NUL of the array, so the mark's length is sizeof less one: 6 - 1 =
    // 5 characters.
    text.replace(at, sizeof kDirMark - 1, dir);
  }
  return text;
}

// All of a literal, NUL bytes included.
template <std::size_t N>
std::string Bytes(const char (&text)[N]) {
  // N counts the NUL that ends the literal, so "a\0b" has N = 4 and gives 3 bytes. A string made
  // from the bare pointer would stop at the first NUL and lose the rest, and with it what the NUL
  // rows test.
  return std::string(text, N - 1);
}

// One configuration file of a row. The name is relative to conf/ and may hold one slash, which
// puts the file in a subfolder; the content may hold kDirMark.
struct File {
  std::string name;
  std::string content;
};

// A folder with a program "ok.sh", one that may not be run ("plain.sh") and
// the configuration files of a row in "conf/".
class ConfigFolder {
 public:
  // The folders are made from the top down, conf/ first, because a file can only be written into a
  // folder that is there.
  explicit ConfigFolder(const std::vector<File>& files) {
    dir_.script("ok.sh", "echo ok");
    // Mode 0644 has no execute bit, which is what the "is not executable" message of one row rests
    // on.
    dir_.write("plain.sh", "#!/bin/sh\n", 0644);
    ::mkdir(dir_.file("conf").c_str(), 0755);
    for (const File& file : files) {
      const std::size_t slash = file.name.find('/');
      // A name such as "sub/x" needs conf/sub first. The result of mkdir is not looked at, so a
      // second file in the same subfolder just finds it there. Only the part before the first
      // slash is made, so one level is all a row can have.
      if (slash != std::string::npos) ::mkdir(conf(file.name.substr(0, slash)).c_str(), 0755);
      // The mark is replaced before writing, so the programs a file names are absolute paths into
      // this row's own folder.
      dir_.write("conf/" + file.name, Replace(file.content, path()));
    }
  }
  const std::string& path() const { return dir_.path(); }
  // Without a name this is conf/ itself, with no slash at the end, so that it can stand for the
  // "C" of an expected "C/c:3".
  std::string conf(const std::string& name = "") const {
    return name.empty() ? dir_.file("conf") : dir_.file("conf/" + name);
  }

 private:
  TempDir dir_;
};

// Keeps the order of the problems, so comparing the texts also checks the order in which they are
// reported.
std::vector<std::string> Messages(const std::vector<zorvcache::ConfigProblem>& problems) {
  std::vector<std::string> messages;
  messages.reserve(problems.size());
  for (const auto& problem : problems) messages.push_back(problem.ToString());
  return messages;
}

// A file with nothing to report: the quotes stand at both ends of the list, and both entries name
// a program that exists and may be run.
const char kGood[] = "interval=60\nname=basic\npath=\"cpu:@DIR@/ok.sh, mem:@DIR@/ok.sh\"\n";

// The whole list of messages is compared for each row, so a problem reported beyond the expected
// ones fails it just as a missing one does.
TEST(ConfigCheck, ReportsEachProblemWithItsFileAndLine) {
  // The 1100 blanks alone take the value past 1023 bytes, however short the folder's path is. They
  // follow a complete entry and name no further collector, so the length is the only thing to
  // report.
  const std::string long_list = "cpu:@DIR@/ok.sh," + std::string(1100, ' ');
  // Some rows also test by what they do not expect: "other" set twice is no problem, ".hidden~" is
  // not mentioned, and "sub/x" repeats the collectors of "basic" without a message about
  // duplicates, as the folder is reported but not read. Messages follow the byte order of the file
  // names, so "basic.ucf-dist" comes before "basic~" ('.' is 0x2E, '~' is 0x7E).
  const struct {
    const char* name;
    std::vector<File> files;
    std::vector<std::string> expected;  // C: the directory conf/ of the row
  } rows[] = {
      {"a good file", {{"basic", kGood}}, {}},
      {"a good file opening with a byte-order mark",
       {{"basic", "\xEF\xBB\xBF" + std::string(kGood)}},
       {}},
      {"missing keys",
       {{"c", "# interval=60\nname=basic\n"}},
       {"C/c: no \"interval\" setting", "C/c: no \"path\" setting"}},
      {"interval with a unit",
       {{"c", "interval=60s\nname=basic\npath=cpu:@DIR@/ok.sh\n"}},
       {"C/c:1: interval \"60s\" is not a whole number of seconds"}},
      {"negative interval",
       {{"c", "interval=-1\nname=basic\npath=cpu:@DIR@/ok.sh\n"}},
       {"C/c:1: interval \"-1\" is not a whole number of seconds"}},
      {"interval 0, set last",
       {{"c", "interval=60\nname=basic\npath=cpu:@DIR@/ok.sh\n\n interval = 0\n"}},
       {"C/c:5: \"interval\" is set again (first at line 1); only the last setting counts",
        "C/c:5: interval is 0"}},
      {"keys given twice and three times",
       {{"c",
         "interval=60\nname=basic\ninterval=60\npath=cpu:@DIR@/ok.sh\nname=basic\n"
         "name=basic\nother=1\nother=2\n"}},
       {"C/c:3: \"interval\" is set again (first at line 1); only the last setting counts",
        "C/c:5: \"name\" is set again (first at line 2); only the last setting counts",
        "C/c:6: \"name\" is set again (first at line 2); only the last setting counts"}},
      {"unbalanced quotes",
       {{"c", "interval=60\nname=\"basic\npath=cpu:@DIR@/ok.sh\"\n"},
        {"d", "interval=60\nname=\"\npath=\"cpu:@DIR@/ok.sh\"\n"}},
       {"C/c:2: the value of \"name\" is \"\\\"basic\": a double quote at one end only is not "
        "taken off, it stays part of the value",
        "C/c:3: the value of \"path\" is \"cpu:@DIR@/ok.sh\\\"\": a double quote at one end only "
        "is not taken off, it stays part of the value",
        "C/c:3: program \"@DIR@/ok.sh\\\"\" of \"basic/cpu does not exist",
        "C/d:2: the value of \"name\" is \"\\\"\": a double quote at one end only is not taken "
        "off, it stays part of the value"}},
      {"a long line without \"=\" and a value continued on the next line",
       {{"c", "interval=60\nname=basic\npath=cpu:@DIR@/ok.sh,\n  mem:@DIR@/ok.sh\n" +
                  std::string(2000, 'x') + "\n"}},
       {"C/c:4: the line has no \"=\" and is ignored (a value cannot go on over lines)",
        "C/c:5: the line has no \"=\" and is ignored (a value cannot go on over lines)"}},
      {"interval over ten years",
       {{"c", "interval=400000000\nname=basic\npath=cpu:@DIR@/ok.sh\n"},
        {"d", "interval=99999999999999999999999\nname=other\npath=cpu:@DIR@/ok.sh\n"}},
       {"C/c:1: interval 400000000 is over 10 years",
        "C/d:1: interval 99999999999999999999999 is over 10 years"}},
      {"entries without a program or a module",
       {{"c", "interval=60\nname=basic\npath=cpu:, :@DIR@/ok.sh\n"}},
       {"C/c:3: entry \"cpu:\" names no program", "C/c:3: entry \":@DIR@/ok.sh\" names no module"}},
      {"programs that cannot run",
       {{"c",
         "interval=60\nname=basic\n"
         "path=gone:@DIR@/gone.sh dir:@DIR@ plain:@DIR@/plain.sh rel:ok.sh @DIR@/ok.sh bare\n"}},
       {"C/c:3: program \"@DIR@/gone.sh\" of basic/gone does not exist",
        "C/c:3: program \"@DIR@\" of basic/dir is not a regular file",
        "C/c:3: program \"@DIR@/plain.sh\" of basic/plain is not executable",
        "C/c:3: program \"ok.sh\" of basic/rel is not an absolute path",
        "C/c:3: program \"bare\" of basic/bare is not an absolute path"}},
      {"a collector twice in one file and across files",
       {{"a", "interval=60\nname=basic\npath=cpu:@DIR@/ok.sh,,cpu:@DIR@/ok.sh\n"},
        {"b", "name=basic\ninterval=60\n\npath=mem:@DIR@/ok.sh cpu:@DIR@/ok.sh\n"}},
       {"C/a:3: collector \"basic/cpu\" is configured twice (first at C/a:3)",
        "C/b:4: collector \"basic/cpu\" is configured twice (first at C/a:3)"}},
      {"a value over 1023 bytes",
       {{"c", "interval=60\nname=basic\npath=\"" + long_list + "\"\n"}},
       {"C/c:3: the value of \"path\" is longer than 1023 bytes"}},
      {"a tab in the path list",
       {{"c", "interval=60\nname=basic\npath=cpu:@DIR@/ok.sh\tmem:@DIR@/ok.sh\n"}},
       {"C/c:3: entry \"cpu:@DIR@/ok.sh\\tmem:@DIR@/ok.sh\" holds a tab, which does not "
        "separate entries"}},
      {"a trailing comment",
       {{"c", "interval=60 # a minute\nname=basic # fast\npath=cpu:@DIR@/ok.sh\n"}},
       {"C/c:1: the value of \"interval\" is \"60 # a minute\": \"#\" starts a comment only at "
        "the start of a line",
        "C/c:1: interval \"60 # a minute\" is not a whole number of seconds",
        "C/c:2: the value of \"name\" is \"basic # fast\": \"#\" starts a comment only at the "
        "start of a line"}},
      {"a NUL byte",
       {{"c", Bytes("interval=60\nname=ba\0sic\npath=cpu:@DIR@/ok.sh\n")}},
       {"C/c:2: a NUL byte ends the value there"}},
      {"names that are not UTF-8",
       {{"c", "interval=60\nname=caf\xe9\npath=\"ok:@DIR@/ok.sh \xc3\x28:@DIR@/ok.sh\"\n"}},
       {"C/c:2: group name \"caf\\xe9\" is not valid UTF-8",
        "C/c:3: module \"\\xc3(\" is not valid UTF-8"}},
      {"empty group and path list",
       {{"c", "interval=60\nname=\npath=\" , \"\n"}},
       {"C/c:2: the group name is empty", "C/c:3: the path list names no collector"}},
      {"backups and a folder beside the configuration",
       {{"basic", kGood},
        {"basic~", "interval=60\nname=b1\npath=cpu:@DIR@/ok.sh\n"},
        {"basic.dpkg-old", "interval=60\nname=b2\npath=cpu:@DIR@/ok.sh\n"},
        {"basic.ucf-dist", "interval=60\nname=b3\npath=cpu:@DIR@/ok.sh\n"},
        {".hidden~", "not even a configuration"},
        {"sub/x", kGood}},
       {"C/basic.dpkg-old: the name looks like an editor or package backup; every file of a "
        "directory is loaded, so its collectors run beside the original's",
        "C/basic.ucf-dist: the name looks like an editor or package backup; every file of a "
        "directory is loaded, so its collectors run beside the original's",
        "C/basic~: the name looks like an editor or package backup; every file of a directory "
        "is loaded, so its collectors run beside the original's",
        "C/sub: is not a regular file"}},
  };
  for (const auto& row : rows) {
    // A new folder for each row, so that no file of an earlier row is among those checked.
    ConfigFolder folder(row.files);
    std::vector<std::string> expected;
    for (const std::string& message : row.expected) {
      std::string text = Replace(message, folder.path());
      // Only the letter is replaced and the slash stays: "C/c:3: ..." becomes the path of conf/
      // followed by "/c:3: ...".
      if (text.compare(0, 2, "C/") == 0) text.replace(0, 1, folder.conf());
      const std::size_t first_at = text.find("(first at C/");
      if (first_at != std::string::npos) text.replace(first_at + 10, 1, folder.conf());
      expected.push_back(text);
    }
    // The directory is given, not its files, so which files are taken from it is tested too.
    EXPECT_EQ(Messages(zorvcache::CheckConfiguration({folder.conf()})), expected) << row.name;
  }
}

// For a key that is found, the result is the length of its value in bytes: 2 for "60", and 8 for a
// value of the three-byte mark and "basic". The mark is skipped only at the very start of the
// file; before a later key it makes another key, so "name" is not found there.
TEST(KeyLookup, SkipsAByteOrderMarkOpeningTheFile) {
  const std::string kMark = "\xEF\xBB\xBF";
  const struct {
    const char* name;
    std::string content;
    const char* key;
    std::int32_t result;
    const char* value;
  } rows[] = {
      {"mark before the first key", kMark + "interval=60\nname=basic\n", "interval", 2, "60"},
      {"mark before a comment", kMark + "# basic\ninterval=60\n", "interval", 2, "60"},
      {"mark alone on the first line", kMark + "\ninterval=60\n", "interval", 2, "60"},
      {"a mark further on is part of the key", "interval=60\n" + kMark + "name=basic\n", "name",
       TOLRA_KEYVALUE_NO_KEY, ""},
      {"a mark inside a value stays", "name=" + kMark + "basic\n", "name", 8,
       "\xEF\xBB\xBF"
       "basic"},
  };
  TempDir dir;
  for (const auto& row : rows) {
    const std::string path = dir.write("config", row.content);
    // Large enough for the longest value of the rows, 8 bytes and the closing NUL.
    char value[64] = {};
    EXPECT_EQ(TOLRAFileGetKeyValue(path.c_str(), row.key, value, sizeof value, 0), row.result)
        << row.name;
    // The buffer is compared only where a value is expected; what it holds after a failed lookup
    // is left open.
    if (row.result >= 0) {
      EXPECT_STREQ(value, row.value) << row.name;
    }
  }
}

// The mark stands right before "interval", so a loader that took it as part of the key would miss
// that setting.
TEST(KeyLookup, LoaderTakesAFileThatOpensWithAByteOrderMark) {
  TempDir dir;
  const std::string path =
      dir.write("basic", "\xEF\xBB\xBFinterval=60\nname=basic\npath=cpu:/bin/true\n");
  CollectorQueue queue;
  ASSERT_EQ(queue.readConfig(path.c_str()), 0);
  // An ASSERT, since the pop below needs an entry to take.
  ASSERT_EQ(queue.size(), 1u);
  const DataCollector collector = queue.pop();
  EXPECT_EQ(collector.getInterval(), 60u);
  EXPECT_EQ(collector.getGroupName(), "basic");
}

// The agent makes its collectors from the configuration model, hosts from
// CollectorQueue::readConfig: over files that test every rule of the lookup,
// both take the same files and make the same collectors.
TEST(ConfigModel, MakesTheCollectorsTheLibrarysLoaderMakes) {
  // The longest value that fits the buffer with its closing NUL. One row uses it as it is, the
  // next adds an "x" to go one byte over.
  const std::string kValueOfMaxLength(zorvcache::kValueBufferSize - 1, 'x');
  // The rows hold no expected result, as the two readers are checked against each other. In the
  // NUL row the digit 0 is written \x30, because "\00" would be a single octal escape. A reader
  // that stops at the NUL sees interval 6, one that drops it sees 60.
  const struct {
    const char* name;
    std::string content;
  } rows[] = {
      {"plain", "interval=60\nname=basic\npath=\"cpu:/bin/cpu, mem:/bin/mem\"\n"},
      {"byte-order mark", "\xEF\xBB\xBFinterval=60\nname=basic\npath=cpu:/bin/cpu\n"},
      {"blanks, CRLF and comments",
       "# c\r\n  interval =\t 30 \r\n\tname= basic\r\n path = a:/x,,  b:/y \r\n"},
      {"the last setting wins", "interval=5\nname=a\npath=m:/p\ninterval=7\nname=b\n"},
      {"quotes at one end stay", "interval=60\nname=\"basic\npath=\"m:/p\"\n"},
      {"a NUL byte ends a value",
       Bytes("interval=6\0\x30\nname=ba\0sic\npath=m:/p\0,n:/q\n")},
      {"a NUL byte in a key", Bytes("interval=60\nna\0me=basic\nname=b\npath=m:/p\n")},
      {"a tab is no delimiter", "interval=60\nname=g\npath=m:/p\tn:/q\n"},
      {"no colon, two colons, empty parts", "interval=60\nname=g\npath=/bin/up, m:/a:b, :/x, m:\n"},
      {"an interval that is not a number", "interval=1h\nname=g\npath=m:/p\n"},
      {"an interval over the range", "interval=99999999999999999999999\nname=g\npath=m:/p\n"},
      {"an empty path list", "interval=60\nname=g\npath= , ,\n"},
      {"a value of the longest length", "interval=60\nname=" + kValueOfMaxLength + "\npath=m:/p\n"},
      {"a value one byte too long",
       "interval=60\nname=" + kValueOfMaxLength + "x\npath=m:/p\n"},
      {"a missing key", "interval=60\npath=m:/p\n"},
      {"a line without an equals sign", "interval=60\nname=g\npath\nm:/p\n"},
      {"an empty file", ""},
  };
  TempDir dir;
  for (const auto& row : rows) {
    const std::string file = dir.write("config", row.content);
    CollectorQueue queue;
    const int loaded = queue.readConfig(file.c_str());
    const zorvcache::Configuration model = zorvcache::ReadConfigFiles({file});
    // A file that both refuse counts as agreement, so the rows with bad files test this line most.
    EXPECT_EQ(model.refused.empty(), loaded == 0) << row.name;
    // An ASSERT, because the loop pops once for each collector of the model and must not go past
    // the end of the queue.
    ASSERT_EQ(model.collectors.size(), queue.size()) << row.name;
    for (const zorvcache::ConfiguredCollector& configured : model.collectors) {
      // The two are paired by position, so both sides must also give the collectors in the same
      // order.
      const DataCollector made = queue.pop();
      EXPECT_EQ(configured.group, made.getGroupName()) << row.name;
      EXPECT_EQ(configured.module, made.getModuleName()) << row.name;
      EXPECT_EQ(configured.interval, made.getInterval()) << row.name;
      EXPECT_EQ(configured.file->path, file) << row.name;
    }
  }
}

// What the agent needs beside the loader's collectors comes from the same
// reading: the line of each collector's entry and every other setting of its
// file, with its line.
TEST(ConfigModel, KeepsEachCollectorsFileLineAndSettings) {
  TempDir dir;
  const std::string file =
      dir.write("config", "# group\ninterval=60\nname=g\nuser=collect\npath=\"a:/x, b:/y\"\n");
  const zorvcache::Configuration model = zorvcache::ReadConfigFiles({file});
  ASSERT_EQ(model.collectors.size(), 2u);
  for (const zorvcache::ConfiguredCollector& collector : model.collectors) {
    EXPECT_EQ(collector.line, 5u) << collector.module;
    // Must hold before the at() calls below, which throw when the key is not there.
    ASSERT_EQ(collector.file->settings.count("user"), 1u);
    EXPECT_EQ(collector.file->settings.at("user").value, "collect");
    EXPECT_EQ(collector.file->settings.at("user").line, 4u);
  }
  // The second entry follows a comma and a blank; its program is what stands after the colon, with
  // neither the blank nor the module's name.
  EXPECT_EQ(model.collectors[1].program, "/y");
}

}  // namespace
