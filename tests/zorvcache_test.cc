// SPDX-License-Identifier: Apache-2.0
// Drives the real zorvcache binary as a user would: arguments in, standard
// output, standard error and exit status out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/report_records.h"
#include "support/temp_dir.h"
#include "support/tool_runner.h"
#include "zorvcore/zorvcore.h"


namespace {

using zorvtest::Config;
using zorvtest::CountingCollector;
using zorvtest::DecryptedTexts;
using zorvtest::ModuleNames;
using zorvtest::Outcome;
using zorvtest::OutputOf;
using zorvtest::ParseJson;
using zorvtest::ParseLines;
using zorvtest::ReadFile;
using zorvtest::RunTool;
using zorvtest::TempDir;
using zorvtest::Tool;

// The build has to define ZORV_EXAMPLE_CONFIG_DIR as a string literal, since it initializes a char
// array.
constexpr char kExampleConfigs[] = ZORV_EXAMPLE_CONFIG_DIR;

// A tool run's key: made by the test binary, handed to the tool by path.
class ZorvcacheTest : public ::testing::Test {
 protected:
  void SetUp() override { key_ = zorvtest::UseTestKey(); }

  // A report of two collectors printing "alpha\n" and "beta\n".
  Outcome CollectAlphaAndBeta() {
    // The two collectors are separated by a space here, while other tests use a comma and a space;
    // the path setting takes both. Callers rely on the order: record 0 is a, record 1 is b.
    const std::string config = dir_.write(
        "group", Config("g", 60,
                        "a:" + dir_.script("a.sh", "echo alpha") +
                            " b:" + dir_.script("b.sh", "echo beta")));
    return RunTool(dir_, {"collect", "--key-file", key_, "--config", config});
  }

  // Path of the key file, not the key's digits. Tests pass it after --key-file, and those that
  // need a copy of the key with other permissions read the file through ReadFile.
  std::string key_;
  // A fixture object lives for one test only, so names such as "group" or "a.sh" can be used again
  // in each test without meeting an older file.
  TempDir dir_;
};

TEST_F(ZorvcacheTest, CollectReportsEveryExampleCollectorWithItsPlaintext) {
  const std::string basic = std::string(kExampleConfigs) + "/basic";
  const std::string storage = std::string(kExampleConfigs) + "/storage";
  const Outcome outcome = RunTool(
      dir_, {"collect", "--key-file", key_, "--config", basic, "--config", storage, "--decrypt"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  // The first newline must also be the last byte, which rules out line breaks inside the report.
  EXPECT_EQ(outcome.out.find('\n'), outcome.out.size() - 1) << "compact output is one line";
  const Json::Value report = ParseJson(outcome.out);
  ASSERT_TRUE(report.isArray());
  // Records are expected in the order of the --config options and, within one configuration, in
  // the order of its collectors. The last two therefore come from the storage example.
  EXPECT_EQ(ModuleNames(report), (std::vector<std::string>{"cpu", "memory", "load", "uptime",
                                                           "network", "disks", "filesystems"}));
  for (const Json::Value& record : report) {
    const std::string name = record["module_name"].asString();
    EXPECT_EQ(record["group_name"].asString(),
              name == "disks" || name == "filesystems" ? "storage" : "basic");
    ASSERT_EQ(record["data"].size(), 1u) << name;
    ASSERT_EQ(record["decrypted"].size(), 1u) << name;
    // The tool's own plaintext is compared with what the test library decrypts from the same
    // record, so the two decryption paths check each other.
    EXPECT_EQ(record["decrypted"][0].asString(), zorvtest::Decrypt(record["data"][0].asString()))
        << name;
    EXPECT_TRUE(record["collect_time"].isUInt64()) << name;
  }
  // The cpu collector's output does not change between two runs.
  EXPECT_EQ(report[0]["decrypted"][0].asString(),
            OutputOf(std::string(ZORV_SOURCE_DIR) + "/examples/collectors/cpu.sh"));
}

TEST_F(ZorvcacheTest, CollectLeavesStorageOutOnlyWhenAsked) {
  // The file is called "mixed" while its group is called "storage". It is the group name inside
  // the file that --no-storage goes by, so the file name must not matter.
  const std::string config =
      dir_.write("mixed", Config("storage", 60, "disk:" + dir_.script("disk.sh", "echo disk")));
  const std::string other =
      dir_.write("other", Config("basic", 60, "cpu:" + dir_.script("cpu.sh", "echo cpu")));
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::vector<std::string> modules;
  } const cases[] = {
      {"with storage", {}, {"disk", "cpu"}},
      {"without storage", {"--no-storage"}, {"cpu"}},
  };
  // Both cases share the same two configurations and differ only in the appended option. Without
  // it the storage collector comes first, because its configuration is named first.
  for (const Case& c : cases) {
    std::vector<std::string> args{"collect", "--key-file", key_, "--config",
                                  config,    "--config",   other};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Outcome outcome = RunTool(dir_, args);
    EXPECT_EQ(outcome.status, 0) << c.name << ": " << outcome.err;
    EXPECT_EQ(ModuleNames(ParseJson(outcome.out)), c.modules) << c.name;
  }
}

// The compact report is written piece by piece, long Base64 strings straight
// from their records; its text must be JsonCpp's own for the same value,
// byte for byte, whatever the strings hold: short and long, with and without
// bytes to escape (the plaintext of --decrypt).
TEST_F(ZorvcacheTest, CompactReportIsTheJsonWritersTextByteForByte) {
  // od -c turns random bytes into printable columns with backslashes and newlines. The output is
  // longer than the argument: 16 bytes become a line of 72, so 40000 bytes give about 180,000
  // characters.
  const std::string printer = dir_.script("print.sh", "head -c \"$1\" /dev/urandom | od -c");
  std::string paths;
  for (const int bytes : {1, 200, 700, 800, 40000}) {
    const std::string name = "b" + std::to_string(bytes);
    // The script replaces itself with the shared printer. The printer's path is in single quotes
    // for the shell, so the quotes in this expression belong to the script's text.
    paths += " " + name + ":" + dir_.script(name + ".sh", "exec '" + printer + "' " +
                                                          std::to_string(bytes));
  }
  paths += " q:" + dir_.script("q.sh", "printf 'say \"hi\"\\\\ \\303\\251\\001\\n'");
  // Long plaintexts whose one byte to escape is a backslash, or a quote.
  paths += " bs:" + dir_.script("bs.sh", "head -c 6000 /dev/zero | tr '\\0' '\\\\'");
  paths += " qt:" + dir_.script("qt.sh", "head -c 6000 /dev/zero | tr '\\0' '\"'");
  // Every ASCII byte but NUL and DEL, control characters included.
  paths += " ascii:" + dir_.script("ascii.sh", "head -c 40000 /dev/urandom | tr -dc '\\001-\\176'");
  const std::string config = dir_.write("group", Config("g", 60, paths));
  // An empty indentation makes JsonCpp write everything on one line without a final newline. The
  // tool ends its report with one, so the comparison adds it.
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  for (const bool decrypt : {false, true}) {
    std::vector<std::string> args{"collect", "--key-file", key_, "--config", config};
    if (decrypt) args.push_back("--decrypt");
    const Outcome outcome = RunTool(dir_, args);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const Json::Value report = ParseJson(outcome.out);
    // Five sized collectors plus q, bs, qt and ascii make nine. The indexes 5 to 8 below depend on
    // this order, so a collector added in front of q shifts them.
    ASSERT_EQ(report.size(), 9u) << decrypt;
    // The report is parsed and written again by JsonCpp, then compared with the original text. A
    // difference in escaping, member order, spacing or number format shows up, although both texts
    // would parse to the same value.
    EXPECT_EQ(outcome.out, Json::writeString(builder, report) + "\n") << decrypt;
    if (decrypt) {
      EXPECT_EQ(report[5]["decrypted"][0].asString(), "say \"hi\"\\ \xC3\xA9\x01\n");
      EXPECT_EQ(report[6]["decrypted"][0].asString(), std::string(6000, '\\'));
      EXPECT_EQ(report[7]["decrypted"][0].asString(), std::string(6000, '"'));
      // tr keeps the byte values 1 to 126, that is 126 of 256. Of 40000 random bytes about 19,700
      // are left, so 10000 is a bound that chance won't miss.
      EXPECT_GT(report[8]["decrypted"][0].asString().size(), 10000u);
    }
  }
}

TEST_F(ZorvcacheTest, PrettyReportHoldsTheSameRecordsIndented) {
  const std::string config = dir_.write(
      "group", Config("g", 60, "one:" + dir_.script("one.sh", "printf 'line 1\\nline 2\\n'")));
  const Outcome compact = RunTool(dir_, {"collect", "--key-file", key_, "--config", config});
  const Outcome pretty =
      RunTool(dir_, {"collect", "--key-file", key_, "--config", config, "--pretty"});
  ASSERT_EQ(compact.status, 0) << compact.err;
  ASSERT_EQ(pretty.status, 0) << pretty.err;
  // A record's opening brace on a line of its own, two spaces in, can only come from the indented
  // layout.
  EXPECT_NE(pretty.out.find("\n  {"), std::string::npos) << pretty.out;
  const Json::Value a = ParseJson(compact.out);
  const Json::Value b = ParseJson(pretty.out);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  // Deterministic encryption: equal output gives equal records but for the time.
  EXPECT_EQ(a[0]["data"], b[0]["data"]);
  // Only one of the two reports is decrypted, since the comparison above has already shown their
  // encrypted data to be equal.
  EXPECT_EQ(zorvtest::Decrypt(a[0]["data"][0].asString()), "line 1\nline 2\n");
}

// The report is written record by record; its text is still the one the
// JSON writer makes of the whole array, compact or indented.
TEST_F(ZorvcacheTest, ReportWrittenRecordByRecordIsLaidOutAsTheWholeArray) {
  const std::string one = "one:" + dir_.script("one.sh", "printf 'line 1\\nline 2\\n'");
  const std::string two = "two:" + dir_.script("two.sh", "echo two");
  const std::string bad = "bad:" + dir_.file("missing-program");
  // records is the expected array size, and it also decides the expected status: a configuration
  // whose only collector fails gives 1, the others 0.
  struct Case {
    const char* name;
    std::string paths;
    std::size_t records;
  } const cases[] = {
      {"no record", bad, 0},
      {"one record", one, 1},
      {"three records", one + " " + two + " " + one, 3},
  };
  for (const Case& c : cases) {
    const std::string config = dir_.write("group", Config("g", 60, c.paths));
    for (const bool pretty : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (pretty ? ", indented" : ", compact"));
      std::vector<std::string> args{"collect", "--key-file", key_, "--config", config};
      if (pretty) args.push_back("--pretty");
      const Outcome outcome = RunTool(dir_, args);
      EXPECT_EQ(outcome.status, c.records == 0 ? 1 : 0) << outcome.err;
      const Json::Value report = ParseJson(outcome.out);
      EXPECT_EQ(report.size(), c.records);
      Json::StreamWriterBuilder builder;
      builder["indentation"] = pretty ? "  " : "";
      // JsonCpp lays out the whole array in one go here. Brackets, commas and line breaks that the
      // tool puts between records must fall in the same places, including the case where there are
      // none.
      EXPECT_EQ(outcome.out, Json::writeString(builder, report) + "\n");
    }
  }
}

TEST_F(ZorvcacheTest, FailedCollectorIsNamedAndTheOthersAreStillReported) {
  // The failing collector stands second, and the working one's record must still be printed. The
  // failure shows only in the exit status and on standard error; the report holds no entry for it.
  const std::string config =
      dir_.write("group", Config("g", 1,
                                 "good:" + dir_.script("good.sh", "echo fine") +
                                     ", bad:" + dir_.file("missing-program")));
  const Outcome outcome = RunTool(dir_, {"collect", "--key-file", key_, "--config", config});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(ModuleNames(ParseJson(outcome.out)), std::vector<std::string>{"good"});
  EXPECT_NE(outcome.err.find("zorvcache: collector g/bad failed"), std::string::npos)
      << outcome.err;
}

TEST_F(ZorvcacheTest, VerboseCopiesTheLibraryLogToStandardError) {
  // An executable file that is no program passes the command's own check, so
  // the library tries to start it and logs why it could not.
  const std::string garbage = dir_.write("garbage", "\x01\x02 not a program\n");
  // The execute bit is what takes the file past the command's own check and on to the library's
  // attempt to start it.
  ASSERT_EQ(::chmod(garbage.c_str(), 0755), 0);
  const std::string config = dir_.write("group", Config("g", 1, "bad:" + garbage));
  // The text in parentheses is the system's message for ENOEXEC, the error for an executable file
  // in a format the kernel doesn't know.
  const std::string line = "Failed to popen " + garbage + ", (Exec format error)";
  struct Case {
    const char* name;
    bool verbose;
  } const cases[] = {{"quiet", false}, {"verbose", true}};
  for (const Case& c : cases) {
    std::vector<std::string> args{"collect", "--key-file", key_, "--config", config};
    if (c.verbose) args.push_back("--verbose");
    const Outcome outcome = RunTool(dir_, args);
    EXPECT_EQ(outcome.status, 1) << c.name;
    // The comparison works in both directions: the line must be there with --verbose and must be
    // absent without it. The exit status is 1 either way.
    EXPECT_EQ(outcome.err.find(line) != std::string::npos, c.verbose)
        << c.name << ": " << outcome.err;
  }
}

TEST_F(ZorvcacheTest, DecryptRestoresWhatTheCollectorsPrinted) {
  const std::string config = dir_.write(
      "group", Config("g", 60,
                      "a:" + dir_.script("a.sh", "echo alpha") +
                          " b:" + dir_.script("b.sh", "printf 'caf\\303\\251 \\001\\n'")));
  const Outcome collected = RunTool(dir_, {"collect", "--key-file", key_, "--config", config});
  ASSERT_EQ(collected.status, 0) << collected.err;
  // One report is collected once and then fed to all three cases, so any difference between them
  // comes from the way the input is given.
  const std::string report = dir_.write("report.json", collected.out);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Text for the command's standard input. It is empty in the file case, so that case succeeds
    // only if the report is read from the path.
    std::string input;
  } const cases[] = {
      {"file", {"decrypt", "--key-file", key_, report}, ""},
      {"standard input", {"decrypt", "--key-file", key_, "-"}, collected.out},
      {"no argument", {"decrypt", "--key-file", key_}, collected.out},
  };
  for (const Case& c : cases) {
    const Outcome outcome = RunTool(dir_, c.args, c.input);
    ASSERT_EQ(outcome.status, 0) << c.name << ": " << outcome.err;
    const Json::Value decrypted = ParseJson(outcome.out);
    ASSERT_EQ(decrypted.size(), 2u) << c.name;
    EXPECT_EQ(decrypted[0]["decrypted"][0].asString(), "alpha\n") << c.name;
    EXPECT_EQ(decrypted[1]["decrypted"][0].asString(), "caf\xc3\xa9 \x01\n") << c.name;
    // Decrypting adds a member to each record and must leave the encrypted data beside it as it
    // was.
    EXPECT_EQ(decrypted[1]["data"], ParseJson(collected.out)[1]["data"]) << c.name;
  }
}

// Long encrypted strings are parsed on a path of their own; every shape of
// input takes it, and a text it cannot take (a comment, a string that looks
// like its stand-in) or a broken one is parsed, or refused, as before.
TEST_F(ZorvcacheTest, DecryptRestoresLongRecordsInEveryShape) {
  // The expected plaintext is made by the same command the collector runs. It has 43,893 bytes: 9
  // lines of 2, 90 of 3, 900 of 4 and 8001 of 5.
  const std::string long_text = OutputOf("seq 1 9000");
  const std::string config = dir_.write(
      "group", Config("g", 60,
                      "long:" + dir_.script("long.sh", "seq 1 9000") +
                          " short:" + dir_.script("short.sh", "echo short")));
  const Outcome collected = RunTool(dir_, {"collect", "--key-file", key_, "--config", config});
  ASSERT_EQ(collected.status, 0) << collected.err;
  const Json::Value report = ParseJson(collected.out);
  ASSERT_EQ(report.size(), 2u);
  // Guards the premise of the test. Should the encrypted string ever become short, the cases below
  // would still pass but would no longer try long strings.
  ASSERT_GT(report[0]["data"][0].asString().size(), 4096u);
  Json::StreamWriterBuilder compact;
  compact["indentation"] = "";
  const std::string first = Json::writeString(compact, report[0]);
  const std::string second = Json::writeString(compact, report[1]);
  Json::Value marked = report[0];
  // The literal is split because "\00" would be read as a single octal escape. The length is given
  // because a plain C string would end at the NUL and leave the text empty.
  marked["note"] = std::string("\0" "0", 2);  // what the long string's stand-in looks like
  struct Case {
    const char* name;
    // The comment case holds an unpaired quote after the 5. A scan for strings that doesn't know
    // about comments would take it for the start of one and misread the record that follows.
    std::string input;
    std::size_t records;
    int status;
    // All of standard error. In the broken case the second line is two spaces, {"data": and a
    // space, then the closing brace. That puts the brace, where a value was expected, in column
    // 12.
    std::string error;
  } const cases[] = {
      {"an array", collected.out, 2, 0, ""},
      {"an indented array", Json::writeString(Json::StreamWriterBuilder(), report), 2, 0, ""},
      {"one record", first, 1, 0, ""},
      {"records one per line", first + "\n" + second + "\n", 2, 0, ""},
      {"a comment", "[" + first + ", // a 5\" note\n" + second + "]", 2, 0, ""},
      {"a look-alike of the stand-in", Json::writeString(compact, marked), 1, 0, ""},
      {"broken after a long record",
       "[" + first + ",\n  {\"data\": }\n]\n",
       0,
       5,
       "zorvcache: standard input is not a report: Line 2, Column 12: Syntax error: value, object "
       "or array expected.\n"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = RunTool(dir_, {"decrypt", "--key-file", key_}, c.input);
    EXPECT_EQ(outcome.status, c.status) << c.name << ": " << outcome.err;
    EXPECT_EQ(outcome.err, c.error) << c.name;
    // Nothing may be printed when the input is refused, not even the long record that stood intact
    // before the broken one.
    if (c.records == 0) {
      EXPECT_EQ(outcome.out, "") << c.name;
      continue;
    }
    std::vector<Json::Value> records = ParseLines(outcome.out);
    // Compact output puts an array on a single line, so ParseLines returns one value for it.
    // Unpacking that value lets arrays, single records and records on lines of their own share the
    // checks below.
    if (records.size() == 1 && records[0].isArray()) {
      records.assign(records[0].begin(), records[0].end());
    }
    ASSERT_EQ(records.size(), c.records) << c.name;
    EXPECT_EQ(records[0]["decrypted"][0].asString(), long_text) << c.name;
    EXPECT_EQ(records[0]["data"], report[0]["data"]) << c.name;
    if (c.records == 2) {
      EXPECT_EQ(records[1]["decrypted"][0].asString(), "short\n") << c.name;
    }
    // Only the look-alike case has this member. Its text must come back as the two original bytes
    // and must not be swapped for the long string.
    if (records[0].isMember("note")) {
      EXPECT_EQ(records[0]["note"].asString(), std::string("\0" "0", 2)) << c.name;
    }
  }
}

// Plaintext that is not UTF-8 is shown with each maximal subpart of an
// ill-formed sequence replaced by one U+FFFD: the examples of the Unicode
// Standard (chapter 3, "U+FFFD Substitution of Maximal Subparts"), and texts
// collectors printed.
TEST_F(ZorvcacheTest, DecryptedTextReplacesEachMaximalInvalidSubpartWithOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // In the first example F1 80 80, E1 80 and C2 are each the start of a sequence that breaks off,
  // so each gives one mark. The later 80 and BF begin nothing, and each gets a mark of its own.
  // Letters that are hexadecimal digits are written as escapes there because \xC2 followed by a
  // plain b would be read as one longer escape.
  struct Case {
    const char* name;
    // Raw bytes before encryption. In the non-shortest forms no second byte is allowed after its
    // lead byte, so none of the eight bytes can join another: eight marks come out, then the A.
    std::string plain;
    std::string shown;
  } const cases[] = {
      {"the standard's example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"non-shortest forms", "\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41",
       r + r + r + r + r + r + r + r + "A"},
      {"surrogates", "\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41", r + r + r + r + r + r + r + r + "A"},
      {"other ill-formed sequences", "\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42",
       r + r + r + r + r + "A" + r + r + "B"},
      {"truncated sequences", "\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", r + r + r + r + "A"},
      {"a lead byte before an ASCII character", "c\xC3(d", "c" + r + "(d"},
      {"Latin-1", "caf\xE9 x", "caf" + r + " x"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"cut at the end", "ab\xE2\x82", "ab" + r},
      {"well-formed at every length and edge",
       "caf\xC3\xA9 \xE2\x82\xAC \xEF\xBF\xBF \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF \x01\x7F",
       "caf\xC3\xA9 \xE2\x82\xAC \xEF\xBF\xBF \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF \x01\x7F"},
  };
  Json::Value report(Json::arrayValue);
  // The records are appended in the order of the table. The loop below depends on it, as it looks
  // up cases[i] for record i.
  for (const Case& c : cases) report.append(zorvtest::EncryptedRecord("g", c.name, c.plain));
  const Outcome outcome = RunTool(
      dir_, {"decrypt", "--key-file", key_, dir_.write("report.json", report.toStyledString())});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  // The NUL is added as a string of its own since a literal would end there. The listed high bytes
  // include those that the replacement mark (EF BF BD) and the accented e (C3 A9) would show if
  // they were written unescaped.
  EXPECT_EQ(outcome.out.find_first_of(std::string(1, '\0') + "\x80\x81\xBF\xC3\xEF\xF4"),
            std::string::npos)
      << "the JSON text is ASCII, every other character escaped";
  const Json::Value decrypted = ParseJson(outcome.out);
  ASSERT_EQ(decrypted.size(), report.size());
  for (Json::ArrayIndex i = 0; i < decrypted.size(); ++i) {
    EXPECT_EQ(decrypted[i]["decrypted"][0].asString(), cases[i].shown) << cases[i].name;
    EXPECT_EQ(decrypted[i]["data"], report[i]["data"]) << cases[i].name;
  }

  // collect --decrypt shows a collector's output the same way.
  const std::string config = dir_.write(
      "group", Config("g", 60, "latin1:" + dir_.script("latin1.sh", "printf 'caf\\351 x'")));
  const Outcome collected =
      RunTool(dir_, {"collect", "--key-file", key_, "--config", config, "--decrypt"});
  ASSERT_EQ(collected.status, 0) << collected.err;
  EXPECT_EQ(ParseJson(collected.out)[0]["decrypted"][0].asString(), "caf" + r + " x");
}

// Gives one line without a final newline. The callers add their own newlines and use the length of
// the result to work out expected error columns, so the text must stay free of line breaks.
std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

TEST_F(ZorvcacheTest, DecryptTakesEveryInputShapeAndNamesWhatIsNotAReport) {
  const Outcome collected = CollectAlphaAndBeta();
  ASSERT_EQ(collected.status, 0) << collected.err;
  const Json::Value report = ParseJson(collected.out);
  ASSERT_EQ(report.size(), 2u);
  const std::string first = Compact(report[0]);
  const std::string second = Compact(report[1]);
  // Brackets in balance, so the depth is the only thing wrong with this input. The expected
  // message names the limit of 64 levels.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // JsonCpp names a number it cannot read with all its digits.
  const std::string digits(1000000, '8');
  // The expected form of the output, which follows that of the input: an array, one object or a
  // record on each line. kNone stands for refused input, where standard output must stay empty.
  enum Shape { kArray, kObject, kLines, kNone };
  struct Case {
    const char* name;
    std::string input;
    // Input that is no report at all gives 5, and an empty array counts as a valid report with
    // status 0.
    int status;
    Shape shape;
    std::vector<std::string> texts;  // the decrypted texts, in order
    // A column can also follow from a length. The record cut short has lost its last brace and is
    // first.size() - 1 characters long, so the error lies just past it, in column first.size().
    std::string error;               // all of standard error
  } const cases[] = {
      {"report", collected.out, 0, kArray, {"alpha\n", "beta\n"}, ""},
      {"indented report", report.toStyledString(), 0, kArray, {"alpha\n", "beta\n"}, ""},
      {"empty report", "[]\n", 0, kArray, {}, ""},
      {"single record", report[1].toStyledString(), 0, kObject, {"beta\n"}, ""},
      {"records one per line", first + "\n" + second + "\n", 0, kLines, {"alpha\n", "beta\n"}, ""},
      {"records with blank lines, the last without a newline",
       "\n" + first + "\n\n  \n" + second + "\n\n" + first,
       0,
       kLines,
       {"alpha\n", "beta\n", "alpha\n"},
       ""},
      {"empty input", "", 5, kNone, {}, "zorvcache: standard input is empty: it holds no report\n"},
      {"blank lines only",
       "\n \t\n",
       5,
       kNone,
       {},
       "zorvcache: standard input is empty: it holds no report\n"},
      {"array of numbers",
       "[1,2]",
       5,
       kNone,
       {},
       "zorvcache: standard input is not a report: element 0 is not a record (a JSON object "
       "with a \"data\" array)\n"},
      {"empty object",
       "{}",
       5,
       kNone,
       {},
       "zorvcache: standard input is not a report: an object that is not a record (a JSON "
       "object with a \"data\" array)\n"},
      {"a number",
       "42\n",
       5,
       kNone,
       {},
       "zorvcache: standard input is not a report: neither a JSON array nor an object\n"},
      {"nested 100,000 deep",
       deep,
       5,
       kNone,
       {},
       "zorvcache: standard input is not a report: Line 1: nested deeper than 64 levels\n"},
      {"a bad third line",
       first + "\n\n" + "{\"data\": [\n" + second + "\n",
       5,
       kNone,
       {},
       "zorvcache: standard input is not a report: Line 3, Column 11: Syntax error: value, "
       "object or array expected.\n"},
      {"a line that is not a record",
       first + "\n[1]\n",
       5,
       kNone,
       {},
       "zorvcache: standard input is not a report: Line 2: not a record (a JSON object with a "
       "\"data\" array)\n"},
      {"a report broken on its third line",
       "[\n  " + first + ",\n  {\"data\": }\n]\n",
       5,
       kNone,
       {},
       "zorvcache: standard input is not a report: Line 3, Column 12: Syntax error: value, "
       "object or array expected.\n"},
      {"a report whose last element is not a record",
       "[" + first + "," + second + ",{\"data\":1}]",
       5,
       kNone,
       {},
       "zorvcache: standard input is not a report: element 2 is not a record (a JSON object "
       "with a \"data\" array)\n"},
      {"a number a million digits long",
       digits,
       5,
       kNone,
       {},
       "zorvcache: standard input is not a report: Line 1, Column 1: '" + digits +
           "' is not a number.\n"},
      {"records one per line, the second with a number a million digits long",
       first + "\n{\"data\":[],\"n\":" + digits + "}\n",
       5,
       kNone,
       {},
       "zorvcache: standard input is not a report: Line 2, Column 16: '" + digits +
           "' is not a number.\n"},
      {"records one per line, the last cut short",
       first + "\n" + second + "\n" + first.substr(0, first.size() - 1) + "\n",
       5,
       kNone,
       {},
       "zorvcache: standard input is not a report: Line 3, Column " +
           std::to_string(first.size()) + ": Missing ',' or '}' in object declaration\n"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = RunTool(dir_, {"decrypt", "--key-file", key_}, c.input);
    EXPECT_EQ(outcome.status, c.status) << c.name << ": " << outcome.err;
    // The comparison is exact, so each refusal must be a single message with nothing around it.
    // For the million-digit numbers the expected text is itself over a megabyte.
    EXPECT_EQ(outcome.err, c.error) << c.name;
    // Every shape is unpacked into this one list, so that the plaintexts can be checked in one
    // place. After a refusal it stays empty and matches the empty texts of that case.
    std::vector<Json::Value> printed;
    switch (c.shape) {
      case kArray: {
        const Json::Value array = ParseJson(outcome.out);
        EXPECT_TRUE(array.isArray()) << c.name;
        printed.assign(array.begin(), array.end());
        break;
      }
      case kObject:
        printed.push_back(ParseJson(outcome.out));
        EXPECT_TRUE(printed[0].isObject()) << c.name;
        break;
      case kLines:
        printed = ParseLines(outcome.out);
        break;
      case kNone:
        EXPECT_EQ(outcome.out, "") << c.name;
        break;
    }
    std::vector<std::string> texts;
    for (const Json::Value& record : printed) {
      // Each record of these inputs carries one encrypted text, so exactly one plaintext must
      // stand beside it.
      EXPECT_EQ(record["decrypted"].size(), 1u) << c.name;
      texts.push_back(record["decrypted"][0].asString());
    }
    EXPECT_EQ(texts, c.texts) << c.name;
  }
}

// Writes `text` into the FIFO at `path` once a reader opens it, on a thread
// of its own; the pipe hands the reader the text in blocks of its own size.
// The writer is released when nobody ever reads.
class FifoWriter {
 public:
  // The FIFO is made before the thread starts, so the thread's open finds it. The thread gets its
  // own copy of the path and takes over the text, and so uses no member of the object.
  FifoWriter(const std::string& path, std::string text) : path_(path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    writer_ = std::thread([path, text = std::move(text)] {
      // Opening a FIFO for writing only waits until some process opens it for reading. That wait
      // is why the writer needs a thread.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      // A write to a pipe may take only part of what it is given, so done moves on by the number
      // of bytes accepted. Closing the descriptor afterwards gives the reader its end of file.
      for (std::size_t done = 0; done < text.size();) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written <= 0) break;
        done += static_cast<std::size_t>(written);
      }
      ::close(fd);
    });
  }
  ~FifoWriter() {
    // A writer still waiting in open() is let through by a reader that
    // leaves at once.
    const int reader = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer_.join();
    if (reader >= 0) ::close(reader);
  }
  // The object owns a running thread and the FIFO's path, and its destructor joins that thread, so
  // there must be exactly one owner.
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;

 private:
  // Kept for the destructor, which opens the FIFO once more.
  std::string path_;
  // Must be joined before it is destroyed, as destroying a thread that is still joinable ends the
  // whole process.
  std::thread writer_;
};

// Records are decrypted and written one at a time, their long strings read
// where they lie in the input, which a pipe brings in many blocks: the output
// is still what JsonCpp's writer makes of the records with their plaintexts,
// byte for byte, in every shape and layout; a record that fails to decrypt is
// named, written without plaintexts, and the others are still decrypted.
TEST_F(ZorvcacheTest, DecryptWritesEachRecordAsTheJsonWriterWould) {
  std::string long_text;
  // The loop stops at the first line that takes the text to 1,600,000 bytes or more, far beyond
  // what one block from a pipe brings.
  for (int i = 0; long_text.size() < 1600000; ++i) long_text += "line " + std::to_string(i) + "\n";
  std::string escapes;
  // The unit is 11 bytes, 7700 in all. Its two quotes, backslash, tab and control byte all need
  // escaping in JSON, and they come back every few characters.
  for (int i = 0; i < 700; ++i) escapes += "say \"hi\"\\\t\x01";
  std::string accents;
  // A unit has 10 bytes, including one character of two bytes and one of three, 15,000 bytes in
  // all. Wherever the text is cut into blocks, a cut may fall inside a character.
  for (int i = 0; i < 1500; ++i) accents += "caf\xC3\xA9 \xE2\x82\xAC\n";
  const std::string texts[] = {long_text, "short\n", escapes, accents};
  Json::Value records(Json::arrayValue);
  Json::Value expected(Json::arrayValue);
  // records is what the command reads and expected is what it should print. The order in the loop
  // matters: the record is copied into records before the plaintext is added, so the input never
  // holds it.
  for (const std::string& text : texts) {
    Json::Value record = zorvtest::EncryptedRecord("g", "m" + std::to_string(records.size()), text);
    // A member whose name is as long as the encrypted strings.
    if (text == "short\n") record[std::string(5000, 'k')] = "a long name";
    records.append(record);
    record["decrypted"].append(text);
    expected.append(record);
  }
  // A record of two encrypted texts, the second altered: it cannot be
  // decrypted.
  Json::Value tampered = zorvtest::EncryptedRecord("g", "tampered", long_text);
  std::string altered = tampered["data"][0].asString();
  // An 'A' becomes 'B' and any other character becomes 'A', so the text is sure to change. It also
  // remains in the Base64 alphabet, which makes authentication the check that fails.
  altered[altered.size() / 2] = altered[altered.size() / 2] == 'A' ? 'B' : 'A';
  tampered["data"].append(altered);
  // Inserted behind the first record, so there are good records on both sides of it. Its position,
  // counted from zero, is the number in the expected message.
  records.insert(1, tampered);
  expected.insert(1, tampered);
  const std::string tampered_error =
      "zorvcache: record 1 (g/tampered) cannot be decrypted: authentication failed: the text "
      "was altered or made with another key\n";

  Json::StreamWriterBuilder compact;
  compact["indentation"] = "";
  Json::StreamWriterBuilder indented;
  indented["indentation"] = "  ";
  std::string lines;
  // Each record is written compactly, without a line break inside, so the input has exactly one
  // record per line.
  for (const Json::Value& record : records) lines += Json::writeString(compact, record) + "\n";
  enum Shape { kArray, kObject, kLines };
  struct Case {
    const char* name;
    Shape shape;
    std::string input;
  } const cases[] = {
      {"an array", kArray, Json::writeString(compact, records)},
      {"an indented array", kArray, Json::writeString(indented, records)},
      {"one record", kObject, Json::writeString(indented, records[0])},
      {"records one per line", kLines, lines},
  };
  // Numbers the input files. Four shapes, two layouts and two sources make 16 runs, and each gets
  // a name of its own, as mkfifo fails on a path that already exists.
  int run = 0;
  for (const Case& c : cases) {
    for (const bool pretty : {false, true}) {
      for (const bool pipe : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (pretty ? ", indented" : ", compact") +
                     (pipe ? ", from a pipe" : ", from a file"));
        const std::string input = dir_.file("input" + std::to_string(run++));
        // Lives across the run of the command, because the thread has to supply the input while
        // the command reads it. It is reset right after the run, before the results are checked.
        std::unique_ptr<FifoWriter> writer;
        if (pipe) {
          writer = std::make_unique<FifoWriter>(input, c.input);
        } else {
          // input is a full path, while write() takes a name inside the directory, so everything
          // up to the last slash is cut off.
          dir_.write(input.substr(input.rfind('/') + 1), c.input);
        }
        std::vector<std::string> args{"decrypt", "--key-file", key_, input};
        if (pretty) args.push_back("--pretty");
        const Outcome outcome = RunTool(dir_, args);
        writer.reset();
        // The layout depends on --pretty alone. An indented input with a compact output, and the
        // reverse, are thus covered too.
        const Json::StreamWriterBuilder& layout = pretty ? indented : compact;
        std::string want;
        switch (c.shape) {
          case kArray:
            want = Json::writeString(layout, expected) + "\n";
            break;
          case kObject:
            want = Json::writeString(layout, expected[0]) + "\n";
            break;
          // With --pretty a record of this shape takes several lines. Each is still written as a
          // value of its own with a newline after it, not as part of an array.
          case kLines:
            for (const Json::Value& record : expected) {
              want += Json::writeString(layout, record) + "\n";
            }
            break;
        }
        // True when every record of the input can be decrypted, which holds only for the single
        // record.
        const bool all = c.shape == kObject;
        EXPECT_EQ(outcome.status, all ? 0 : 1) << outcome.err;
        EXPECT_EQ(outcome.err, all ? "" : tampered_error);
        // On a mismatch this prints the two sizes. EXPECT_EQ would print both texts, which run to
        // megabytes.
        EXPECT_TRUE(outcome.out == want)
            << "output of " << outcome.out.size() << " bytes, " << want.size() << " expected";
      }
    }
  }
}

TEST_F(ZorvcacheTest, DecryptNamesATamperedRecordAndFails) {
  const Outcome collected = CollectAlphaAndBeta();
  ASSERT_EQ(collected.status, 0) << collected.err;
  Json::Value report = ParseJson(collected.out);
  std::string text = report[1]["data"][0].asString();
  // The replacement always differs from the character it replaces and is still Base64, so the text
  // stays readable as Base64 and fails only when it is authenticated.
  text[text.size() / 2] = text[text.size() / 2] == 'A' ? 'B' : 'A';
  report[1]["data"][0] = text;
  const Outcome outcome = RunTool(dir_, {"decrypt", "--key-file", key_}, report.toStyledString());
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err,
            "zorvcache: record 1 (g/b) cannot be decrypted: authentication failed: the text was "
            "altered or made with another key\n");
  const Json::Value printed = ParseJson(outcome.out);
  EXPECT_EQ(printed[0]["decrypted"][0].asString(), "alpha\n");
  // The record that failed is still printed, without the decrypted member. A consumer can tell it
  // apart by that missing member.
  EXPECT_FALSE(printed[1].isMember("decrypted"));
}

TEST_F(ZorvcacheTest, DecryptFailsWithAnotherKey) {
  const std::string config =
      dir_.write("group", Config("g", 60, "a:" + dir_.script("a.sh", "echo alpha")));
  const Outcome collected = RunTool(dir_, {"collect", "--key-file", key_, "--config", config});
  ASSERT_EQ(collected.status, 0) << collected.err;
  const std::string other_key = dir_.file("other.key");
  // The second key is made by the tool itself, so it is well formed and passes the checks on key
  // files. The failure can then only come from using it on a report made with another key.
  ASSERT_EQ(RunTool(dir_, {"keygen", other_key}).status, 0);
  const Outcome outcome = RunTool(dir_, {"decrypt", "--key-file", other_key}, collected.out);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("record 0 (g/a) cannot be decrypted: authentication failed"),
            std::string::npos)
      << outcome.err;
}

TEST_F(ZorvcacheTest, EncodeFileMatchesBase64OfTheWholeFile) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(7);
  // Base64 works on groups of three bytes. Sizes 1, 2 and 3 end with two, one and no padding
  // characters. 10239 is 3 x 3413 and needs none, while 10238 leaves two bytes over and 10240
  // leaves one.
  const std::size_t sizes[] = {0, 1, 2, 3, 10238, 10239, 10240, 2 * 10239 + 1, 100000};
  for (std::size_t size : sizes) {
    std::string content(size, '\0');
    for (char& byte : content) byte = static_cast<char>(random());
    const std::string path = dir_.write("file-" + std::to_string(size), content);
    const Outcome outcome = RunTool(dir_, {"encode-file", path});
    ASSERT_EQ(outcome.status, 0) << size << ": " << outcome.err;
    const Json::Value result = ParseJson(outcome.out);
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(result["path"].asString(), path) << size;
    EXPECT_EQ(result["size"].asUInt64(), size) << size;
    // The file isn't changed between the command and this check, so the time read by stat is the
    // one the command saw.
    EXPECT_EQ(result["mtime"].asUInt64(), static_cast<Json::UInt64>(status.st_mtime)) << size;
    // The system's base64 serves as an independent reference; -w0 turns off its line wrapping, so
    // its output can be compared as one string.
    EXPECT_EQ(result["data"].asString(), OutputOf("base64 -w0 '" + path + "'")) << size;
  }
}

// The path is the one member whose text needs escaping: names with quotes,
// backslashes, control characters and non-ASCII bytes come back whole, in
// both layouts.
TEST_F(ZorvcacheTest, EncodeFileEscapesThePath) {
  // None of these names may hold a single quote, because the path is placed between single quotes
  // in the shell command below. A slash is out as well, since it would name a folder.
  const std::string names[] = {"plain",         "quote\"d",     "back\\slash",
                               "new\nline",     "tab\tand\x01", "caf\xC3\xA9",
                               "{\"json\":1}", "\x7F and \x1F"};
  for (const std::string& name : names) {
    const std::string path = dir_.write(name, "some text " + name);
    for (const bool pretty : {false, true}) {
      std::vector<std::string> args = {"encode-file", path};
      // Placed between the subcommand and the path, so the option is also tried in front of the
      // positional argument.
      if (pretty) args.insert(args.begin() + 1, "--pretty");
      const Outcome outcome = RunTool(dir_, args);
      ASSERT_EQ(outcome.status, 0) << name << ": " << outcome.err;
      const Json::Value result = ParseJson(outcome.out);
      EXPECT_EQ(result["path"].asString(), path) << name;
      EXPECT_EQ(result["data"].asString(), OutputOf("base64 -w0 '" + path + "'")) << name;
      EXPECT_EQ(result["size"].asUInt64(), ("some text " + name).size()) << name;
      // The four members are path, size, mtime and data. The count shows that an odd path hasn't
      // broken out of its string and added a member.
      EXPECT_EQ(result.getMemberNames().size(), 4u) << name;
    }
  }
}

// Both inputs give size 0, empty data and status 0. The warning is what sets them apart:
// /proc/version has content when read although its reported size is 0, while the other file is
// really empty.
TEST_F(ZorvcacheTest, EncodeFileWarnsThatAProcFileReportsNoSize) {
  const std::string proc_file = "/proc/version";
  const std::string empty = dir_.write("empty", "");
  struct Case {
    std::string path;
    std::string warning;
  } const cases[] = {
      {proc_file, "zorvcache: warning: " + proc_file +
                      " reports size 0, as files under /proc and /sys do; its text is empty\n"},
      {empty, ""},
  };
  for (const Case& c : cases) {
    const Outcome outcome = RunTool(dir_, {"encode-file", c.path});
    EXPECT_EQ(outcome.status, 0) << c.path << ": " << outcome.err;
    EXPECT_EQ(outcome.err, c.warning) << c.path;
    const Json::Value result = ParseJson(outcome.out);
    EXPECT_EQ(result["size"].asUInt64(), 0u) << c.path;
    EXPECT_EQ(result["data"].asString(), "") << c.path;
  }
}

TEST_F(ZorvcacheTest, KeygenMakesAPrivateKeyAndNeverReplacesOne) {
  const std::string key = dir_.file("new.key");
  const Outcome made = RunTool(dir_, {"keygen", key});
  ASSERT_EQ(made.status, 0) << made.err;
  // Joining both streams checks in one step that success is silent on each of them.
  EXPECT_EQ(made.out + made.err, "");
  struct stat status;
  ASSERT_EQ(stat(key.c_str(), &status), 0);
  // The mask 07777 takes in the set-user-ID, set-group-ID and sticky bits too, so the mode must be
  // exactly 0600 with nothing added.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  const std::string content = ReadFile(key);
  EXPECT_EQ(content.find_first_not_of("0123456789abcdefABCDEF\n"), std::string::npos) << content;
  // Measures the first line, whether or not the file ends with a newline. For 128 digits and a
  // newline the newline is found at index 128; without one the size itself is 128.
  EXPECT_EQ(content.find_first_of("\n") == std::string::npos ? content.size()
                                                             : content.find_first_of("\n"),
            128u);

  const Outcome again = RunTool(dir_, {"keygen", key});
  EXPECT_EQ(again.status, 6);
  EXPECT_EQ(again.err, "zorvcache: key file " + key + " already exists; it is never overwritten\n");
  // The refusal must also leave the file as it was. An overwritten key would make every report
  // encrypted with it unreadable.
  EXPECT_EQ(ReadFile(key), content);

  // The new key encrypts and decrypts.
  const std::string config =
      dir_.write("group", Config("g", 60, "a:" + dir_.script("a.sh", "echo with new key")));
  const Outcome collected =
      RunTool(dir_, {"collect", "--key-file", key, "--config", config, "--decrypt"});
  ASSERT_EQ(collected.status, 0) << collected.err;
  EXPECT_EQ(ParseJson(collected.out)[0]["decrypted"][0].asString(), "with new key\n");
}

// A collector that prints its name and how often it has run, so every run
// counts as changed. One worker and no spare one: on a loaded machine a
// collector a second late would go to a spare worker and could come first.
TEST_F(ZorvcacheTest, RunTakesCollectorsInDueOrderAndPutsThemBack) {
  const std::string config = dir_.write(
      "group", Config("g", 1,
                      CountingCollector(dir_, "one") + ", " + CountingCollector(dir_, "two") +
                          ", " + CountingCollector(dir_, "three")));
  // Seven iterations over three collectors are two full rounds and the first run of a third. Each
  // collector goes back behind the others after its run, which gives the order one, two, three
  // throughout.
  const Outcome outcome =
      RunTool(dir_, {"run", "--key-file", key_, "--config", config, "--iterations", "7", "--jobs", "1",
                     "--max-jobs", "1", "--splay", "0"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const std::vector<Json::Value> records = ParseLines(outcome.out);
  // The command ran without --decrypt, so the test decrypts the records itself. The count in each
  // text shows that a run was neither skipped nor done twice.
  EXPECT_EQ(DecryptedTexts(records),
            (std::vector<std::string>{"one 1\n", "two 1\n", "three 1\n", "one 2\n", "two 2\n",
                                      "three 2\n", "one 3\n"}));
  for (const Json::Value& record : records) {
    EXPECT_EQ(record["group_name"].asString(), "g");
    EXPECT_TRUE(record["collect_time"].isUInt64());
  }
}

TEST_F(ZorvcacheTest, RunIntervalOptionReschedulesTheBasicGroup) {
  // Configured to wait an hour between runs; --interval 0 makes them due at once.
  // No spare worker, so the order is the queue's however slow a run is.
  const std::string config = dir_.write(
      "basic",
      Config("basic", 3600, CountingCollector(dir_, "a") + " " + CountingCollector(dir_, "b")));
  // Four iterations make two rounds. If --interval had no effect, the third iteration would be an
  // hour away and the command wouldn't finish in time.
  const Outcome outcome = RunTool(dir_, {"run", "--key-file", key_, "--config", config,
                                         "--interval", "0", "--iterations", "4", "--decrypt",
                                         "--jobs", "1", "--max-jobs", "1", "--splay", "0"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  std::vector<std::string> texts;
  for (const Json::Value& record : ParseLines(outcome.out)) {
    // Here the plaintext is taken from the command's own output, as --decrypt is given; this
    // covers that option for run as well.
    texts.push_back(record["decrypted"][0].asString());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"a 1\n", "b 1\n", "a 2\n", "b 2\n"}));
}

TEST_F(ZorvcacheTest, RunReportsOnlyChangedOutput) {
  const std::string config =
      dir_.write("group", Config("g", 1, "same:" + dir_.script("same.sh", "echo constant")));
  const Outcome outcome =
      RunTool(dir_, {"run", "--key-file", key_, "--config", config, "--iterations", "3", "--splay", "0"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  // Three iterations give a single record. The second and third run print the same text as the
  // first and are left out, and the command still ends with status 0.
  EXPECT_EQ(DecryptedTexts(ParseLines(outcome.out)), std::vector<std::string>{"constant\n"});
}

TEST_F(ZorvcacheTest, RunStopsCleanlyOnSignals) {
  // An executable file that is no program passes the command's own check.
  const std::string garbage = dir_.write("garbage", "\x01\x02 not a program\n");
  ASSERT_EQ(::chmod(garbage.c_str(), 0755), 0);
  // Waiting: the one collector has run and is due again in an hour.
  const std::string waiting =
      dir_.write("waiting", Config("g", 3600, CountingCollector(dir_, "w")));
  // Sleeping inside the library: a program that cannot start makes the run
  // sleep for its interval.
  const std::string sleeping = dir_.write("sleeping", Config("g", 3600, "bad:" + garbage));
  struct Case {
    const char* name;
    int signal;
    std::string config;
    // The signal is sent only after this text has appeared. Sent earlier, it would reach a command
    // that is still starting and not the wait or sleep the case is about.
    std::string ready;  // what the run prints once it is in the state to interrupt
    bool ready_on_stderr;
  } const cases[] = {
      {"SIGTERM while waiting", SIGTERM, waiting, "\"module_name\":\"w\"", false},
      {"SIGINT while waiting", SIGINT, waiting, "\"module_name\":\"w\"", false},
      {"SIGTERM in the sleep after a failed start", SIGTERM, sleeping, "Failed to popen", true},
  };
  for (const Case& c : cases) {
    // Tool gives access to the process while it runs, which a signal needs. --verbose is required
    // by the last case, as it waits for a line of the library's log.
    Tool tool(dir_, {"run", "--key-file", key_, "--config", c.config, "--verbose", "--splay", "0"});
    ASSERT_TRUE(tool.started()) << c.name;
    ASSERT_TRUE(tool.awaitOutput(c.ready, c.ready_on_stderr)) << c.name;
    tool.signal(c.signal);
    const Outcome outcome = tool.wait();
    // A signal counts as a normal end: 0 is expected even where the collector could not be
    // started. A run ended by --iterations or --for after a failure gives 1.
    EXPECT_EQ(outcome.status, 0) << c.name << ": " << outcome.err;
    // ready_on_stderr also marks the case in which no collector ever ran, so no record is expected
    // there. In the others the one finished run has been printed and must not be lost.
    EXPECT_EQ(ParseLines(outcome.out).size(), c.ready_on_stderr ? 0u : 1u) << c.name;
  }
}

TEST_F(ZorvcacheTest, RunForSecondsEndsOnItsOwn) {
  // With an interval of an hour the collector runs once, and the rest of the half second is spent
  // waiting. --for has to cut that wait short.
  const std::string config = dir_.write("group", Config("g", 3600, CountingCollector(dir_, "x")));
  const Outcome outcome =
      RunTool(dir_, {"run", "--key-file", key_, "--config", config, "--for", "0.5", "--splay", "0"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(DecryptedTexts(ParseLines(outcome.out)), std::vector<std::string>{"x 1\n"});
}

// The bound itself is computed by DeadlineAfter (scheduler_test covers its
// cases); one real run shows the command takes "inf" and its loop goes on
// past a sleep.
TEST_F(ZorvcacheTest, RunForLongerThanTheClockCountsSetsNoBound) {
  const std::string config = dir_.write("group", Config("g", 1, CountingCollector(dir_, "x")));
  // The second iteration is due one second after the first. A deadline miscalculated from "inf"
  // would already have passed by then, and "x 2" would be missing.
  const Outcome outcome = RunTool(dir_, {"run", "--key-file", key_, "--config", config, "--for",
                                         "inf", "--iterations", "2", "--splay", "0"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(DecryptedTexts(ParseLines(outcome.out)), (std::vector<std::string>{"x 1\n", "x 2\n"}))
      << "the loop ended early";
}

TEST_F(ZorvcacheTest, RunEndedByItsBoundExitsOneAfterAFailedRun) {
  const std::string missing = dir_.file("missing-program");
  const std::string mixed = dir_.write(
      "mixed", Config("g", 1, "good:" + dir_.script("good.sh", "echo fine") + " bad:" + missing));
  // Refers to the good.sh written for the configuration above, so that one has to be made first.
  const std::string good = dir_.write("good", Config("g", 1, "good:" + dir_.file("good.sh")));
  // The failed start sleeps for the interval, 1 s, which outlasts --for.
  const std::string slow_bad = dir_.write("slow-bad", Config("g", 1, "bad:" + missing));
  struct Case {
    const char* name;
    // The option that ends the run. It stands apart from the other arguments because the expected
    // status depends on what failed before the bound was reached.
    std::vector<std::string> bound;
    std::string config;
    int status;
  } const cases[] = {
      {"iterations with a failed run", {"--iterations", "3"}, mixed, 1},
      {"iterations without one", {"--iterations", "3"}, good, 0},
      {"for with a failed run", {"--for", "0.2"}, slow_bad, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"run", "--key-file", key_, "--config", c.config, "--splay", "0"};
    args.insert(args.end(), c.bound.begin(), c.bound.end());
    const Outcome outcome = RunTool(dir_, args);
    EXPECT_EQ(outcome.status, c.status) << c.name << ": " << outcome.err;
    // The failure message must appear exactly in the cases that expect status 1, so the case
    // without a failure also proves its absence.
    EXPECT_EQ(outcome.err.find("zorvcache: collector g/bad failed") != std::string::npos,
              c.status == 1)
        << c.name << ": " << outcome.err;
  }
}

TEST_F(ZorvcacheTest, NoStorageWithOnlyStorageCollectorsIsAConfigurationError) {
  // The only group is "storage", so --no-storage leaves nothing to run. Both commands must report
  // that instead of printing an empty report or waiting for work that never comes.
  const std::string config =
      dir_.write("storage", Config("storage", 60, "disk:" + dir_.script("disk.sh", "echo disk")));
  for (const char* command : {"collect", "run"}) {
    const Outcome outcome =
        RunTool(dir_, {command, "--key-file", key_, "--config", config, "--no-storage"});
    EXPECT_EQ(outcome.status, 3) << command;
    EXPECT_EQ(outcome.out, "") << command;
    EXPECT_EQ(outcome.err,
              "zorvcache: no collector left to run: every configured collector is in the "
              "\"storage\" group, which --no-storage leaves out\n")
        << command;
  }
}

TEST_F(ZorvcacheTest, ConfigurationThatIsNotARegularFileIsRefusedAtOnce) {
  // Nobody writes to the FIFO: a command that opened it to read would wait
  // until the runner's patience ran out and it was killed.
  const std::string fifo = dir_.file("fifo.conf");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string conf_dir = dir_.file("conf.d");
  ASSERT_EQ(mkdir(conf_dir.c_str(), 0755), 0);
  // The good file sorts before the FIFO, so a valid configuration in the directory doesn't make up
  // for the bad entry. The message must name the entry itself, not the directory.
  dir_.write("conf.d/a-good", Config("g", 1, "a:" + dir_.script("a.sh", "echo a")));
  const std::string inner_fifo = conf_dir + "/b-fifo";
  ASSERT_EQ(mkfifo(inner_fifo.c_str(), 0600), 0);
  const struct {
    const char* name;
    std::string config;
    std::string refused;
  } rows[] = {
      {"a FIFO as --config", fifo, fifo},
      {"a FIFO in a --config directory", conf_dir, inner_fifo},
      {"a device as --config", "/dev/null", "/dev/null"},
  };
  for (const auto& row : rows) {
    for (const char* command : {"collect", "run"}) {
      std::vector<std::string> args = {command, "--key-file", key_, "--config", row.config};
      // Without a bound, a run that wrongly accepted the configuration would go on until it was
      // killed. One iteration lets it end and fail on its status.
      if (std::string(command) == "run") args.insert(args.end(), {"--iterations", "1"});
      const Outcome outcome = RunTool(dir_, args);
      EXPECT_EQ(outcome.status, 3) << row.name << ", " << command << ": " << outcome.err;
      EXPECT_EQ(outcome.out, "") << row.name << ", " << command;
      EXPECT_EQ(outcome.err,
                "zorvcache: cannot read configuration " + row.refused + ": is not a regular file\n")
          << row.name << ", " << command;
    }
  }
}

// `text` in single quotes for /bin/sh.
std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  // A quote can't be escaped inside single quotes, so it closes the string, adds an escaped quote
  // and opens the string again: it's becomes 'it'\''s'.
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

TEST_F(ZorvcacheTest, BadFileOfTheDefaultsDirectoryIsNamedAndSkipped) {
  // The defaults directory is made on an overlay of /usr in a mount namespace
  // of the command's own (unshare(1)), so the host's /usr is never touched.
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  // A trial with a command that does nothing. A failure here means the system refuses mount
  // namespaces, which says nothing about the tool, so the test is skipped.
  if (std::system("unshare --mount --propagation private true") != 0) {
    GTEST_SKIP() << "mount namespaces are not permitted here";
  }
  // The status the script ends with if the overlay can't be mounted. It has to differ from those
  // the script and the tool can return for other reasons, or a real failure would be taken for a
  // skip.
  constexpr int kNoOverlay = 77;
  const std::string defaults = "/usr/zorv/etc.defaults/cache.client";
  ASSERT_EQ(mkdir(dir_.file("upper").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir_.file("work").c_str(), 0755), 0);
  // The two files are copied into the defaults directory under their own names. The prefixes a, b
  // and c set the order in which the expected messages appear.
  const std::string good =
      dir_.write("a-good", Config("g", 1, "a:" + dir_.script("a.sh", "echo a")));
  const std::string bad = dir_.write("b-bad", "interval=1\nname=g\n");
  std::string command;
  // No --config is given, which is what makes the command read the defaults directory. Every word
  // is quoted and preceded by a space, so the result can follow directly after exec in the script.
  for (const std::string& word :
       zorvtest::CommandLine(ZORVCACHE_BINARY, {"collect", "--key-file", key_, "--decrypt"})) {
    command += " " + ShellQuoted(word);
  }
  // The order of the steps matters: the overlay is mounted first, and the directories, copies and
  // FIFO then land in its upper layer. The command is started last with exec, so its exit status
  // becomes the script's. Its two streams go to files in the test's directory.
  const std::string script = dir_.script(
      "in-namespace.sh",
      "mount -t overlay overlay -o lowerdir=/usr,upperdir=" + dir_.file("upper") + ",workdir=" +
          dir_.file("work") + " /usr || exit " + std::to_string(kNoOverlay) + "\nmkdir -p " +
          defaults + " && cp " + good + " " + bad + " " + defaults + "/ && mkfifo " + defaults +
          "/c-fifo || exit 1\nexec" + command + " >" + dir_.file("out") + " 2>" + dir_.file("err"));
  // timeout(1) bounds a command that would block on the FIFO.
  const int status =
      std::system(("timeout -s KILL 60 unshare --mount --propagation private " + script).c_str());
  // WEXITSTATUS has a meaning only for a process that exited normally, so this check comes before
  // both uses of it.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == kNoOverlay) GTEST_SKIP() << "overlay mounts are not permitted here";
  const std::string err = ReadFile(dir_.file("err"));
  EXPECT_EQ(WEXITSTATUS(status), 0) << err;
  // In the defaults directory a bad file costs one message each and the good collector still runs
  // with status 0. The same fault in a configuration named with --config ends the command with
  // status 3.
  EXPECT_EQ(err, "zorvcache: " + defaults + "/b-bad: no \"path\" setting\nzorvcache: " + defaults +
                     "/c-fifo: is not a regular file\n");
  const Json::Value report = ParseJson(ReadFile(dir_.file("out")));
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0]["module_name"].asString(), "a");
  EXPECT_EQ(report[0]["decrypted"][0].asString(), "a\n");
}

TEST_F(ZorvcacheTest, KeyFileMayBeALinkToAPrivateKey) {
  // As a secret mount makes it: "key" -> "..data/key", "..data" -> a dated folder.
  ASSERT_EQ(mkdir(dir_.file("2026").c_str(), 0700), 0);
  dir_.write("2026/key", ReadFile(key_), 0400);
  // Both link targets are relative and are resolved from the folder that holds the link, so they
  // work wherever the temporary directory lies.
  ASSERT_EQ(symlink("2026", dir_.file("..data").c_str()), 0);
  const std::string link = dir_.file("key");
  ASSERT_EQ(symlink("..data/key", link.c_str()), 0);
  const std::string config =
      dir_.write("group", Config("g", 60, "a:" + dir_.script("a.sh", "echo linked")));
  // The checks on the key have to look at the file at the end of the chain. A link's own mode on
  // Linux is 0777, so judging the link would refuse every such key.
  const Outcome outcome =
      RunTool(dir_, {"collect", "--key-file", link, "--config", config, "--decrypt"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  const Json::Value report = ParseJson(outcome.out);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(zorvtest::Decrypt(report[0]["data"][0].asString()), "linked\n");
}

TEST_F(ZorvcacheTest, EachErrorIsOneLineWithItsOwnStatus) {
  // This also creates a.sh, which the case with a configuration directory depends on. It passes
  // the whole temporary directory and expects a.sh to be the first file complained about. A file
  // whose name sorts before a.sh would change that message.
  const std::string good = dir_.write("good", Config("g", 1, "a:" + dir_.script("a.sh", "echo")));
  const std::string no_path = dir_.write("no-path", "interval=1\nname=g\n");
  const std::string unreadable = dir_.write("unreadable", Config("g", 1, "a:/bin/true"), 0);
  const std::string bad_key = dir_.write("bad.key", "not a key\n", 0600);
  // A valid key, copied with mode 0644, so the permissions are the only thing that can be refused.
  // The same file is used again through a link.
  const std::string open_key = dir_.write("open.key", ReadFile(key_), 0644);
  const std::string open_link = dir_.file("open-link.key");
  EXPECT_EQ(symlink(open_key.c_str(), open_link.c_str()), 0);
  // Nobody writes to this FIFO. A command that opened it for reading in the ordinary way would
  // hang, so it has to find out the file type without waiting.
  const std::string fifo = dir_.file("fifo");
  EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string fifo_link = dir_.file("fifo-link.key");
  EXPECT_EQ(symlink(fifo.c_str(), fifo_link.c_str()), 0);
  const std::string not_json = dir_.write("not.json", "this is not json\n");
  const std::string missing = dir_.file("missing");
  const bool root = geteuid() == 0;  // root reads files of mode 0 anyway
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string message;  // the whole line, or its start when it ends with "..."
  };
  // Some cases hold two faults and so fix the order of the checks. The option errors give no
  // usable key and still return 2. "decrypt without key" names a missing key and a report that
  // isn't JSON, and 4 shows that the key is looked at first.
  std::vector<Case> cases = {
      {"unknown option",
       {"collect", "--bogus"},
       2,
       "zorvcache: The following argument was not expected: --bogus (see: zorvcache collect "
       "--help)"},
      {"unknown command",
       {"gather"},
       2,
       "zorvcache: unknown command 'gather' (see: zorvcache --help)"},
      {"no command", {}, 2, "zorvcache: A subcommand is required (see: zorvcache --help)"},
      {"missing argument", {"encode-file"}, 2, "zorvcache: path is required..."},
      {"zero iterations",
       {"run", "--iterations", "0"},
       2,
       "zorvcache: --iterations: must be at least 1..."},
      {"zero backoff",
       {"run", "--max-backoff", "0"},
       2,
       "zorvcache: --max-backoff: must be at least 1..."},
      {"negative interval",
       {"run", "--interval", "-5"},
       2,
       "zorvcache: --interval: '-5' is not a whole number..."},
      {"missing configuration",
       {"collect", "--key-file", key_, "--config", missing},
       3,
       "zorvcache: cannot read configuration " + missing + ": No such file or directory"},
      {"configuration directory holding a file that is none",
       {"collect", "--key-file", key_, "--config", dir_.path()},
       3,
       "zorvcache: configuration " + dir_.path() + "/a.sh has no \"interval\" setting"},
      {"configuration without path",
       {"run", "--key-file", key_, "--config", no_path},
       3,
       "zorvcache: configuration " + no_path + " has no \"path\" setting"},
      {"missing key",
       {"collect", "--key-file", missing, "--config", good},
       4,
       "zorvcache: key file " + missing +
           ": No such file or directory (make one with: zorvcache "
           "keygen PATH)"},
      {"malformed key",
       {"run", "--key-file", bad_key, "--config", good},
       4,
       "zorvcache: key file " + bad_key + ": does not hold a key of 128 hexadecimal digits"},
      {"key open to others",
       {"collect", "--key-file", open_key, "--config", good},
       4,
       "zorvcache: key file " + open_key +
           ": mode 0644 lets group or others in; a key must be private (chmod 600 " + open_key +
           ")"},
      {"key is a FIFO",
       {"collect", "--key-file", fifo, "--config", good},
       4,
       "zorvcache: key file " + fifo + ": is not a regular file"},
      {"key is a link to a key open to others",
       {"collect", "--key-file", open_link, "--config", good},
       4,
       "zorvcache: key file " + open_link +
           ": mode 0644 lets group or others in; a key must be private (chmod 600 " + open_link +
           ")"},
      {"key is a link to a FIFO",
       {"collect", "--key-file", fifo_link, "--config", good},
       4,
       "zorvcache: key file " + fifo_link + ": is not a regular file"},
      {"decrypt without key",
       {"decrypt", "--key-file", missing, not_json},
       4,
       "zorvcache: key file " + missing + ": No such file or directory..."},
      {"report is not JSON",
       {"decrypt", "--key-file", key_, not_json},
       5,
       "zorvcache: " + not_json + " is not a report: Line 1, Column 1..."},
      {"report is missing",
       {"decrypt", "--key-file", key_, missing},
       5,
       "zorvcache: cannot read " + missing + ": No such file or directory"},
      {"encode a missing file",
       {"encode-file", missing},
       5,
       "zorvcache: cannot read " + missing + ": No such file or directory"},
      {"encode a directory",
       {"encode-file", dir_.path()},
       5,
       "zorvcache: " + dir_.path() + " is not a regular file"},
      {"encode a FIFO", {"encode-file", fifo}, 5, "zorvcache: " + fifo + " is not a regular file"},
      {"key into a missing folder",
       {"keygen", missing + "/new.key"},
       6,
       "zorvcache: cannot write key file " + missing + "/new.key: No such file or directory"},
  };
  // Giving a file to another user needs root. Apart from its owner the key is faultless, with the
  // right content and mode 0600.
  if (root) {
    const std::string foreign_key = dir_.write("foreign.key", ReadFile(key_), 0600);
    EXPECT_EQ(chown(foreign_key.c_str(), 65534, 65534), 0);
    cases.push_back({"key of another user",
                     {"collect", "--key-file", foreign_key, "--config", good},
                     4,
                     "zorvcache: key file " + foreign_key +
                         ": belongs to user 65534, neither this one nor root; a key must be its "
                         "reader's own (chown it)"});
  }
  // Root can read a file of mode 0, so the permission error can be provoked only as another user.
  if (!root) {
    cases.push_back({"unreadable configuration",
                     {"collect", "--key-file", key_, "--config", unreadable},
                     3,
                     "zorvcache: cannot read configuration " + unreadable + ": Permission denied"});
  }
  for (const Case& c : cases) {
    const Outcome outcome = RunTool(dir_, c.args);
    EXPECT_EQ(outcome.status, c.status) << c.name << ": " << outcome.err;
    EXPECT_EQ(outcome.out, "") << c.name;
    const std::string prefix = "...";
    // The length test comes first because size() - 3 would wrap around for a shorter message.
    // "zorvcache: path is required..." is then compared without its three dots, as the start of
    // the line.
    if (c.message.size() > 3 && c.message.compare(c.message.size() - 3, 3, prefix) == 0) {
      EXPECT_EQ(outcome.err.rfind(c.message.substr(0, c.message.size() - 3), 0), 0u)
          << c.name << ": " << outcome.err;
      // For a message known only by its start, this makes sure that it is still one line: the
      // first newline is the last byte.
      EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << c.name << ": " << outcome.err;
    } else {
      EXPECT_EQ(outcome.err, c.message + "\n") << c.name;
    }
  }
}

TEST_F(ZorvcacheTest, FullStandardOutputIsAnError) {
  const std::string config =
      dir_.write("group", Config("g", 1, "a:" + dir_.script("a.sh", "echo")));
  // Standard output is opened on /dev/full, a device that refuses every write with ENOSPC. The
  // collectors succeed, so status 6 comes from writing the report.
  Tool tool(dir_, {"collect", "--key-file", key_, "--config", config}, "", "/dev/full");
  ASSERT_TRUE(tool.started());
  const Outcome outcome = tool.wait();
  EXPECT_EQ(outcome.status, 6);
  EXPECT_EQ(outcome.err, "zorvcache: cannot write standard output: No space left on device\n");
}

// A pipe whose reader is gone (`zorvcache run | head -1` after head ended,
// or a log reader that died), with SIGPIPE ignored as systemd starts services
// and at its default: the command says so once and ends with status 6.
TEST_F(ZorvcacheTest, StandardOutputWhoseReaderIsGoneEndsTheCommandWithStatusSix) {
  // The command ends within a second of the failed write; the slack covers
  // its start and its collectors on a busy machine.
  constexpr auto kBound = std::chrono::seconds(1) + std::chrono::seconds(9);
  const std::string config = dir_.write(
      "group", Config("g", 1,
                      "a:" + dir_.script("a.sh", "echo alpha") +
                          " b:" + dir_.script("b.sh", "echo beta")));
  struct Case {
    const char* name;
    const char* command;
    bool ignore_sigpipe;
  } const cases[] = {
      {"collect, SIGPIPE ignored", "collect", true},
      {"collect, SIGPIPE at its default", "collect", false},
      {"run, SIGPIPE ignored", "run", true},
      {"run, SIGPIPE at its default", "run", false},
  };
  for (const Case& c : cases) {
    int pipe_ends[2];
    // With O_CLOEXEC neither original descriptor survives into the child, which keeps only the
    // copy that becomes its standard output.
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0) << c.name;
    ::close(pipe_ends[0]);  // no reader
    std::vector<std::string> args{c.command, "--key-file", key_, "--config", config};
    // No --iterations or --for is given, so nothing but the failed write can end a run command
    // here.
    if (std::string(c.command) == "run") args.insert(args.end(), {"--splay", "0"});
    // The write end is the child's standard output and its only copy once
    // this process closes its own; an ignored signal stays ignored across
    // exec.
    struct sigaction ignore = {};
    struct sigaction before = {};
    // The disposition is set in both cases, so the result doesn't depend on how the test program
    // itself was started.
    ignore.sa_handler = c.ignore_sigpipe ? SIG_IGN : SIG_DFL;
    // This has to happen before the child is started, since the child inherits the disposition.
    // The old one is kept in before and put back right after the start, which limits the change to
    // this one child.
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
    const auto start = std::chrono::steady_clock::now();
    Tool tool(dir_, args, pipe_ends[1]);
    ::sigaction(SIGPIPE, &before, nullptr);
    ::close(pipe_ends[1]);
    ASSERT_TRUE(tool.started()) << c.name;
    const Outcome outcome = tool.wait();
    EXPECT_EQ(outcome.status, 6) << c.name << ": " << outcome.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, kBound) << c.name;
    std::size_t said = 0;
    // Each search starts one byte after the previous match, so every occurrence is counted once. A
    // command that reported the same failure on every write would give more than 1.
    for (std::size_t at = 0; (at = outcome.err.find("cannot write standard output: Broken pipe",
                                                    at)) != std::string::npos;
         ++at) {
      ++said;
    }
    EXPECT_EQ(said, 1u) << c.name << ": " << outcome.err;
  }
}

TEST_F(ZorvcacheTest, ClosedStandardDescriptorsAreNeverTakenByFiles) {
  // A closed descriptor 1 would be taken by the next open, the system log's
  // socket among them, and the report would go there.
  const std::string ran = dir_.file("ran");
  const std::string config =
      dir_.write("group", Config("g", 1,
                                 "a:" + dir_.script("a.sh", "touch '" + ran + "'; echo alpha") +
                                     ", bad:" + dir_.file("missing-program")));
  struct Case {
    const char* name;
    int closed;
    int status;
    bool report;  // whether the collectors ran and the report was printed
    // All of standard error, or a part of it if it ends in dots. With standard error closed
    // nothing can arrive there, so the failure of g/bad shows in the status alone.
    std::string error;
  } const cases[] = {
      {"standard output", STDOUT_FILENO, 6, false,
       "zorvcache: standard output is closed; redirect it, to /dev/null to drop the output\n"},
      {"standard input", STDIN_FILENO, 1, true, "zorvcache: collector g/bad failed..."},
      {"standard error", STDERR_FILENO, 1, true, ""},
  };
  for (const Case& c : cases) {
    // Removes what an earlier case may have left. Otherwise the marker would suggest that the
    // collectors ran in this case too.
    std::remove(ran.c_str());
    Tool tool(dir_, {"collect", "--key-file", key_, "--config", config}, "", "", {c.closed});
    ASSERT_TRUE(tool.started()) << c.name;
    const Outcome outcome = tool.wait();
    EXPECT_EQ(outcome.status, c.status) << c.name << ": " << outcome.err;
    // With standard output closed the command must stop before it starts any collector, not merely
    // fail at the end. With one of the other two closed, the collectors run as usual.
    EXPECT_EQ(access(ran.c_str(), F_OK) == 0, c.report) << c.name;
    if (c.report) {
      EXPECT_EQ(ModuleNames(ParseJson(outcome.out)), std::vector<std::string>{"a"}) << c.name;
    } else {
      EXPECT_EQ(outcome.out, "") << c.name;
    }
    // The size is checked first so that size() - 3 can't wrap around, which matters for the empty
    // message. The shortened text is searched for anywhere in the output, not just at its start.
    if (c.error.size() > 3 && c.error.compare(c.error.size() - 3, 3, "...") == 0) {
      // After the configuration's warnings.
      EXPECT_NE(outcome.err.find(c.error.substr(0, c.error.size() - 3)), std::string::npos)
          << c.name << ": " << outcome.err;
    } else {
      EXPECT_EQ(outcome.err, c.error) << c.name;
    }
  }
}

TEST_F(ZorvcacheTest, HelpOnEveryLevelListsTheExitStatuses) {
  // The empty list stands for the program without a subcommand, whose help is named "zorvcache" in
  // failure messages.
  const std::vector<std::string> levels[] = {{},          {"collect"},     {"run"},
                                             {"decrypt"}, {"encode-file"}, {"keygen"}};
  for (const std::vector<std::string>& level : levels) {
    std::vector<std::string> args = level;
    args.push_back("--help");
    const Outcome outcome = RunTool(dir_, args);
    const std::string name = level.empty() ? "zorvcache" : level[0];
    EXPECT_EQ(outcome.status, 0) << name;
    EXPECT_NE(outcome.out.find("Usage: zorvcache"), std::string::npos) << name;
    // One line of the status table stands for the whole of it. The wording and the two leading
    // spaces are part of the check, so a change to the table's layout has to be made here too.
    EXPECT_NE(outcome.out.find("  4  the key file is missing"), std::string::npos) << name;
  }
  const Outcome version = RunTool(dir_, {"--version"});
  EXPECT_EQ(version.status, 0);
  // ZORVCACHE_VERSION must be a string literal, because it is joined to its neighbours at compile
  // time. The expected text therefore follows the version the test was built with.
  EXPECT_EQ(version.out, "zorvcache " ZORVCACHE_VERSION "\n");
}

}  // namespace
