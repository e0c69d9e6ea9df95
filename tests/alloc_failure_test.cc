// SPDX-License-Identifier: Apache-2.0
// Allocation-failure sweep: the nth allocation of an operation fails, for
// n = 1, 2, ... until the operation meets no failure. At every n the failure
// must surface as the interface promises, and nothing may be left behind: no
// descriptor, no child, no heap block, no mapping.
#include "support/alloc_failure.h"

#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <new>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "collector_queue_internals.h"
#include "support/debug_files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "zorvcacheclient/collector_queue.h"
#include "zorvcacheclient/data_collector.h"
#include "zorvcacheclient/file.h"
#include "zorvcore/zorvcore.h"

namespace {

using zorvtest::AccountingPaused;
using zorvtest::FailNthAllocation;
using zorvtest::LogCapture;
using zorvtest::TempDir;

constexpr char kGroup[] = "zorvallocsweep";
// No operation here makes anywhere near this many allocations; reaching it
// means the sweep never ends.
constexpr unsigned long kSweepLimit = 100000;

// The log lines an armed operation may end in, as bits.
enum LoggedLine : unsigned {
  kPopenNoMemory = 1u << 0,
  kCallocNoMemory = 1u << 1,
  kEncodeFailed = 1u << 2,
  kDumpNameFailed = 1u << 3,
  kDumpWriteFailed = 1u << 4,
  kCollectFailed = 1u << 5,
  kLookupFailed = 1u << 6,
  kFileFailed = 1u << 7,
  kUnexpected = 1u << 8,
  kTrace = 1u << 9,
};

// Classifies every captured line. Runs with accounting paused: the capture's
// copies are not the code under test's.
// `failed` receives a bit per entry of `modules` named in a "fail to collect"
// line.
unsigned Logged(const LogCapture& log, const std::vector<std::string>* modules = nullptr,
                unsigned* failed = nullptr) {
  AccountingPaused paused;
  static const struct {
    const char* pattern;
    unsigned bit;
  } kKnown[] = {
      {R"(Failed to popen .*, \(Cannot allocate memory\)\n)", kPopenNoMemory},
      {R"(Failed to calloc: \[Cannot allocate memory\])", kCallocNoMemory},
      // Out of memory in the core library, or in the cipher beneath it.
      {R"(Failed to encode data: \[0x010[47] (crypt|key_file):[0-9]+\])", kEncodeFailed},
      {R"(Failed to get formatted string: \[std::bad_alloc\])", kDumpNameFailed},
      {R"(Failed to write: \[std::bad_alloc\])", kDumpWriteFailed},
      {R"(fail to collect data .*)", kCollectFailed},
      {R"(fail to get (interval|name|collector path)\n)", kLookupFailed},
      {R"(Failed to (open|read) .*|Failed to encode file .*|fstat fail)", kFileFailed},
      {R"(Collect \[.*\]\[.*\]|Data size: [0-9]+|Encoded data size: [0-9]+|data .* change)",
       kTrace},
  };
  unsigned bits = 0;
  for (const std::string& body : log.bodies("data_collector|collector_queue|file")) {
    unsigned bit = kUnexpected;
    for (const auto& known : kKnown) {
      if (std::regex_match(body, std::regex(known.pattern))) {
        bit = known.bit;
        break;
      }
    }
    bits |= bit;
    for (std::size_t i = 0; bit == kCollectFailed && modules != nullptr && i < modules->size();
         ++i) {
      if (body == "fail to collect data " + (*modules)[i]) *failed |= 1u << i;
    }
  }
  return bits;
}

void ClearLog(LogCapture& log) {
  AccountingPaused paused;
  log.clear();
}

// OpenSSL keeps the source names of its error entries in a ring of per-thread
// slots and frees them only when a slot is reused or the thread ends. Filling
// every slot once makes that cache's size constant, so it never looks like a
// block the code under test left behind.
void FillOpenSslErrorSlots() {
  for (int i = 0; i < 2 * ERR_NUM_ERRORS; ++i) ERR_raise(ERR_LIB_USER, ERR_R_MALLOC_FAILURE);
  ERR_clear_error();
}

// Runs `scenario(n)` for n = 0 (nothing fails: static caches fill), then for
// n = 1, 2, ... until a run meets no failure. A scenario makes and releases all
// it uses and returns whether its armed failure fired.
// Allocations before `first` are left alone.
template <typename Scenario>
void Sweep(const char* name, Scenario scenario, unsigned long first = 1) {
  if (!zorvtest::AllocationFailureAvailable()) {
    GTEST_SKIP() << "the process's allocator is not the harness's (a memory checker replaced it)";
  }
  FillOpenSslErrorSlots();
  scenario(0);
  scenario(0);
  const bool failed_before = ::testing::Test::HasFailure();
  unsigned long n = first - 1;
  for (;;) {
    ++n;
    ASSERT_LT(n, kSweepLimit) << name;
    const int fds = zorvtest::CountOpenFds();
    const long blocks = zorvtest::LiveHeapBlocks();
    const bool fired = scenario(n);
    ASSERT_EQ(zorvtest::CountOpenFds(), fds) << name << ": descriptor left at n=" << n;
    ASSERT_FALSE(zorvtest::HasChildren()) << name << ": child left at n=" << n;
    ASSERT_EQ(zorvtest::LiveHeapBlocks(), blocks) << name << ": heap block left at n=" << n;
    if (!failed_before && ::testing::Test::HasFailure()) {
      ADD_FAILURE() << name << ": first failing allocation n=" << n;
      return;
    }
    if (!fired) break;
  }
  ::testing::Test::RecordProperty(name, static_cast<int>(n - 1));
}

class AllocationFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    zorvtest::RemoveDebugMarker();
    zorvtest::UseTestKey();
  }
  void TearDown() override {
    zorvtest::RemoveDebugMarker();
    if (!zorvtest::HavePrivateTmp()) return;
    for (const std::string& module : modules_) {
      ::unlink(zorvtest::DumpName(kGroup, module).c_str());
    }
  }
  std::string Program(const std::string& module, const std::string& output) {
    modules_.push_back(module);
    const std::string data = dir_.write(module + ".out", output);
    return dir_.script(module, "cat '" + data + "'");
  }

  TempDir dir_;
  LogCapture log_;
  std::vector<std::string> modules_;
};

TEST_F(AllocationFailure, CollectionRunFailsCleanlyAtEveryAllocation) {
  ZORV_REQUIRE_PRIVATE_TMP();
  const std::string output = "cpu 42\n" + std::string(3000, 'x');
  const std::string program = Program("run", output);
  for (const bool debug : {false, true}) {
    const char* name = debug ? "debug-mode collection run" : "collection run";
    if (debug) {
      ASSERT_TRUE(zorvtest::CreateDebugMarker());
    }
    const std::string dump = zorvtest::DumpName(kGroup, "run");
    Sweep(name, [&](unsigned long n) {
      ::unlink(dump.c_str());
      DataCollector collector(kGroup, "run", program, 0);
      Json::Value out(Json::arrayValue);
      bool unchanged = true;
      int result = 0;
      bool threw = false;
      bool fired;
      ClearLog(log_);
      {
        FailNthAllocation fail(n);
        try {
          result = collector.collectData(out, unchanged);
        } catch (const std::exception&) {  // std::bad_alloc, or JsonCpp's on exhaustion
          threw = true;
        }
        fired = fail.fired();
      }
      const unsigned logged = Logged(log_) & ~kTrace;
      if (threw || result != 0) {
        EXPECT_EQ(out.size(), 0u) << name << " n=" << n << ": the caller's array changed";
        EXPECT_TRUE(unchanged) << name << " n=" << n << ": unchanged written by a failed run";
      }
      if (threw) {
        EXPECT_EQ(logged & ~(kDumpNameFailed | kDumpWriteFailed), 0u) << name << " n=" << n;
      } else if (result != 0) {
        EXPECT_EQ(result, -1) << name << " n=" << n;
        const unsigned line = logged & (kPopenNoMemory | kCallocNoMemory | kEncodeFailed);
        EXPECT_TRUE(line == kPopenNoMemory || line == kCallocNoMemory || line == kEncodeFailed)
            << name << " n=" << n << ": logged " << logged;
      } else {
        EXPECT_FALSE(unchanged) << name << " n=" << n;
        EXPECT_EQ(logged & ~(kDumpNameFailed | kDumpWriteFailed), 0u) << name << " n=" << n;
        EXPECT_EQ(out.size(), 1u) << name << " n=" << n;
        if (out.size() == 1u) {
          EXPECT_EQ(zorvtest::Decrypt(out[0].asString()), output) << name << " n=" << n;
        }
        if (debug && logged == 0) {
          EXPECT_EQ(zorvtest::ReadFile(dump), output) << name << " n=" << n << ": dump";
        }
      }
      // A failed run keeps the stored hash (none), so the next run reports a
      // change; after a successful one the same output is unchanged.
      Json::Value again(Json::arrayValue);
      bool unchanged_again = !(result == 0 && !threw);
      EXPECT_EQ(collector.collectData(again, unchanged_again), 0) << name << " n=" << n;
      EXPECT_EQ(unchanged_again, result == 0 && !threw) << name << " n=" << n << ": stored hash";
      return fired;
    });
    zorvtest::RemoveDebugMarker();
  }
}

TEST_F(AllocationFailure, BatchLosesNoChangeAtAnyAllocation) {
  const std::vector<std::pair<std::string, std::string>> programs = {
      {"one", "first output"}, {"two", std::string(2100, '2')}, {"three", "third\n"}};
  std::vector<std::string> paths;
  std::vector<std::string> modules;
  for (const auto& program : programs) {
    paths.push_back(Program(program.first, program.second));
    modules.push_back(program.first);
  }

  Sweep("batch", [&](unsigned long n) {
    CollectorQueue queue;
    for (std::size_t i = 0; i < programs.size(); ++i) {
      queue.push(DataCollector(kGroup, programs[i].first, paths[i], 0));
    }
    Json::Value out(Json::arrayValue);
    bool threw = false;
    bool fired;
    ClearLog(log_);
    {
      FailNthAllocation fail(n);
      try {
        queue.collectData(out, true);
      } catch (const std::exception&) {
        threw = true;
      }
      fired = fail.fired();
    }
    unsigned failed_bits = 0;
    const unsigned logged = Logged(log_, &modules, &failed_bits) & ~kTrace;
    std::set<std::string> failed;
    for (std::size_t i = 0; i < modules.size(); ++i) {
      if ((failed_bits & (1u << i)) != 0) failed.insert(modules[i]);
    }
    EXPECT_EQ(logged & kUnexpected, 0u) << "batch n=" << n;
    // Every record delivered is whole and right; a failed collector has none.
    std::set<std::string> reported;
    for (const Json::Value& record : out) {
      const std::string module = record["module_name"].asString();
      EXPECT_TRUE(reported.insert(module).second) << "batch n=" << n << ": " << module << " twice";
      EXPECT_EQ(failed.count(module), 0u) << "batch n=" << n;
      EXPECT_EQ(record["group_name"].asString(), kGroup) << "batch n=" << n;
      EXPECT_TRUE(record["collect_time"].isUInt64()) << "batch n=" << n;
      for (const auto& program : programs) {
        if (program.first == module) {
          EXPECT_EQ(zorvtest::Decrypt(record["data"][0].asString()), program.second) << n;
        }
      }
    }
    if (!threw) {
      EXPECT_EQ(reported.size() + failed.size(), programs.size()) << "batch n=" << n;
    }
    // Whatever this batch did not deliver, the next one does, and nothing twice.
    Json::Value next(Json::arrayValue);
    queue.collectData(next, true);
    for (const Json::Value& record : next) {
      const std::string module = record["module_name"].asString();
      EXPECT_TRUE(reported.insert(module).second) << "batch n=" << n << ": " << module << " again";
    }
    EXPECT_EQ(reported.size(), programs.size()) << "batch n=" << n << ": a change was lost";
    return fired;
  });
}

TEST_F(AllocationFailure, ReadConfigAddsAWholeFileOrNothing) {
  // Long lines make the line reader grow its buffer; the value that counts is
  // the last of two, so a read cut short would show a stale one.
  const std::string config = dir_.write(
      "group.conf", "interval=5\n# " + std::string(600, 'c') + "\ninterval=60\nname=basic\n" +
                        "path=cpu:/bin/cpu, mem:/bin/mem " + std::string(300, 'z') + "\n");
  const std::vector<std::string> modules = {"cpu", "mem", std::string(300, 'z')};

  Sweep("readConfig", [&](unsigned long n) {
    CollectorQueue queue;
    queue.push(DataCollector("old", "kept", "/bin/true", 1));
    int result = 0;
    bool threw = false;
    bool fired;
    ClearLog(log_);
    {
      FailNthAllocation fail(n);
      try {
        result = queue.readConfig(config.c_str());
      } catch (const std::exception&) {
        threw = true;
      }
      fired = fail.fired();
    }
    const unsigned logged = Logged(log_);
    std::vector<std::string> loaded;
    std::vector<unsigned long> intervals;
    EXPECT_EQ(queue.pop().getModuleName(), "kept") << "readConfig n=" << n;
    while (!queue.empty()) {
      const DataCollector collector = queue.pop();
      loaded.push_back(collector.getModuleName());
      intervals.push_back(collector.getInterval());
      EXPECT_EQ(collector.getGroupName(), "basic") << "readConfig n=" << n;
    }
    if (!threw && result == 0) {
      EXPECT_EQ(logged, 0u) << "readConfig n=" << n;
      EXPECT_EQ(loaded, modules) << "readConfig n=" << n;
      EXPECT_EQ(intervals, std::vector<unsigned long>(modules.size(), 60)) << "readConfig n=" << n;
    } else {
      EXPECT_TRUE(loaded.empty()) << "readConfig n=" << n << ": part of the file was added";
      EXPECT_EQ(logged, threw ? 0u : kLookupFailed) << "readConfig n=" << n;
      if (!threw) {
        EXPECT_EQ(result, -1) << "readConfig n=" << n;
      }
    }
    return fired;
  });
}

TEST_F(AllocationFailure, InitializeLoadsEachFileWholeOrNotAtAll) {
  TempDir configs;
  configs.write("a.conf", "interval=10\nname=basic\npath=cpu:/bin/cpu,mem:/bin/mem\n");
  configs.write("b.conf", "interval=20\nname=storage\npath=disk:/bin/disk\n");
  const std::string pattern = configs.path() + "/*";
  const std::vector<std::vector<std::string>> files = {{"cpu", "mem"}, {"disk"}};
  // The C library's glob frees its list twice when one of its own allocations
  // fails (glibc 2.36 aborts the process), so the sweep starts behind them.
  unsigned long glob_allocations;
  {
    glob_t matches{};
    {
      FailNthAllocation counting(kSweepLimit);
      ::glob(pattern.c_str(), GLOB_ERR, nullptr, &matches);
      glob_allocations = counting.counted();
    }
    ::globfree(&matches);
  }

  Sweep(
      "initialize",
      [&](unsigned long n) {
        CollectorQueue queue;
        queue.push(DataCollector("old", "kept", "/bin/true", 1));
        const unsigned long start = static_cast<unsigned long>(std::time(nullptr));
        int result = -2;
        bool threw = false;
        bool fired;
        ClearLog(log_);
        {
          FailNthAllocation fail(n);
          try {
            result = CollectorQueueInternals::LoadPattern(queue, pattern.c_str());
          } catch (const std::exception&) {
            threw = true;
          }
          fired = fail.fired();
        }
        const unsigned logged = Logged(log_);
        EXPECT_EQ(logged & ~kLookupFailed, 0u) << "initialize n=" << n;
        std::vector<std::string> loaded;
        std::vector<unsigned long> times;
        while (!queue.empty()) {
          const DataCollector collector = queue.pop();
          loaded.push_back(collector.getModuleName());
          times.push_back(collector.getNextTime());
        }
        if (threw) {
          EXPECT_EQ(loaded, std::vector<std::string>{"kept"}) << "initialize n=" << n;
          EXPECT_EQ(times, std::vector<unsigned long>{0}) << "initialize n=" << n;
          return fired;
        }
        EXPECT_EQ(result, 0) << "initialize n=" << n;
        // Each file is there whole, in name order, or missing with its line logged.
        std::vector<std::string> expected = {"kept"};
        std::size_t missing = 0;
        std::size_t at = 1;
        for (const auto& file : files) {
          if (at < loaded.size() && loaded[at] == file[0]) {
            expected.insert(expected.end(), file.begin(), file.end());
            at += file.size();
          } else {
            ++missing;
          }
        }
        EXPECT_EQ(loaded, expected) << "initialize n=" << n;
        // A file is missing exactly when its lookup failed and said so.
        EXPECT_EQ(missing > 0, logged == kLookupFailed) << "initialize n=" << n;
        for (const unsigned long time : times) {
          EXPECT_EQ(time, times[0]) << "initialize n=" << n;
          EXPECT_GE(time, start) << "initialize n=" << n;
        }
        return fired;
      },
      glob_allocations + 1);
}

// Base64 text of a byte string, written independently of the library's
// encoder so the sweep can tell a whole text from a cut one.
std::string ReferenceBase64(const std::string& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned group = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) text += kAlphabet[(group >> shift) & 63];
  }
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const unsigned group = static_cast<unsigned char>(bytes[i]) << 16 |
                           (two ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0u);
    text += kAlphabet[group >> 18];
    text += kAlphabet[(group >> 12) & 63];
    text += two ? kAlphabet[(group >> 6) & 63] : '=';
    text += '=';
  }
  return text;
}

TEST_F(AllocationFailure, FileEncodingThrowsOrSucceedsAndClosesTheFileAtEveryAllocation) {
  // Larger than two read buffers, so the read buffer is refilled twice and the
  // text grows over many pieces; the odd tail makes the last piece short.
  std::string bytes(700001, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  }
  const std::string path = dir_.write("multi-piece.bin", bytes);
  const std::string expected = ReferenceBase64(bytes);
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  const auto file_mtime = static_cast<unsigned long>(status.st_mtim.tv_sec);
  constexpr unsigned long kUnset = 12345;

  Sweep("EncodeFileBase64", [&](unsigned long n) {
    std::string out = "stale text";
    unsigned long mtime = kUnset;
    unsigned long size = kUnset;
    bool result = false;
    bool threw = false;
    bool fired;
    ClearLog(log_);
    {
      FailNthAllocation fail(n);
      try {
        result = EncodeFileBase64(path.c_str(), out, mtime, size);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      fired = fail.fired();
    }
    AccountingPaused paused;
    const unsigned logged = Logged(log_);
    // The open cannot run out of heap, so size and time are set on every path.
    EXPECT_EQ(size, bytes.size()) << "EncodeFileBase64 n=" << n;
    EXPECT_EQ(mtime, file_mtime) << "EncodeFileBase64 n=" << n;
    if (threw) {
      // Nothing logged, and the text is what the pieces before had appended:
      // a whole-group prefix of the file's text.
      EXPECT_EQ(logged, 0u) << "EncodeFileBase64 n=" << n;
      EXPECT_EQ(out.size() % 4, 0u) << "EncodeFileBase64 n=" << n;
      EXPECT_EQ(expected.compare(0, out.size(), out), 0)
          << "EncodeFileBase64 n=" << n << ": text is not a prefix of the file's";
    } else {
      // Exhaustion is never reported as a plain failure: it throws.
      EXPECT_TRUE(result) << "EncodeFileBase64 n=" << n << ": false, logged " << logged;
      EXPECT_EQ(logged, 0u) << "EncodeFileBase64 n=" << n;
      EXPECT_TRUE(out == expected) << "EncodeFileBase64 n=" << n << ": text of " << out.size()
                                   << " characters, " << expected.size() << " expected";
    }
    return fired;
  });
}

TEST_F(AllocationFailure, CoreServicesReportFailureAndThrowNothing) {
  const std::string program = Program("core", "core output");
  const std::string config = dir_.write("core.conf", "name = " + std::string(2000, 'n') + "\n");
  const std::string text = "text to encrypt " + std::string(500, 't');
  std::string encrypted(TOLRACryptSzEncryptBound(text.size()), '\0');
  ASSERT_GT(TOLRACryptSzEncrypt(text.c_str(), &encrypted[0], encrypted.size()), 0);
  encrypted.resize(encrypted.size() - 1);

  // Each call runs with the nth allocation failing and returns true when it
  // succeeded; a failure must be the one its interface names.
  const struct {
    const char* name;
    bool (*run)(unsigned long n, const std::string& argument, const std::string& expected,
                bool* fired);
    std::string argument;
    std::string expected;
  } rows[] = {
      {"TOLRAPopen",
       [](unsigned long n, const std::string& path, const std::string& expected, bool* fired) {
         FILE* stream;
         {
           FailNthAllocation fail(n);
           stream = TOLRAPopen(path.c_str(), "r", static_cast<char*>(nullptr));
           *fired = fail.fired();
         }
         if (stream == nullptr) {
           EXPECT_EQ(errno, ENOMEM) << "TOLRAPopen n=" << n;
           return false;
         }
         char block[64] = {};
         const std::size_t read = std::fread(block, 1, sizeof block - 1, stream);
         EXPECT_EQ(std::string(block, read), expected) << "TOLRAPopen n=" << n;
         TOLRAPclose(stream);
         return true;
       },
       program, "core output"},
      {"TOLRACryptSzEncrypt",
       [](unsigned long n, const std::string& plain, const std::string& expected, bool* fired) {
         std::string buffer(TOLRACryptSzEncryptBound(plain.size()), '\0');
         int64_t written;
         {
           FailNthAllocation fail(n);
           written = TOLRACryptSzEncrypt(plain.c_str(), &buffer[0], buffer.size());
           *fired = fail.fired();
         }
         if (written == 0) {
           EXPECT_TRUE(TOLRAErrGet() == TOLRA_ERR_NO_MEMORY || TOLRAErrGet() == TOLRA_ERR_CIPHER)
               << "TOLRACryptSzEncrypt n=" << n << ": 0x" << std::hex << TOLRAErrGet();
           return false;
         }
         EXPECT_EQ(buffer.c_str(), expected) << "TOLRACryptSzEncrypt n=" << n;
         return true;
       },
       text, encrypted},
      {"TOLRACryptSzDecrypt",
       [](unsigned long n, const std::string& cipher, const std::string& expected, bool* fired) {
         std::string buffer(cipher.size() + 1, '\0');
         int64_t written;
         {
           FailNthAllocation fail(n);
           written = TOLRACryptSzDecrypt(cipher.c_str(), &buffer[0], buffer.size());
           *fired = fail.fired();
         }
         if (written == 0) {
           // The cipher cannot tell exhaustion from a bad tag; either way
           // nothing is accepted.
           EXPECT_TRUE(TOLRAErrGet() == TOLRA_ERR_NO_MEMORY || TOLRAErrGet() == TOLRA_ERR_CIPHER ||
                       TOLRAErrGet() == TOLRA_ERR_AUTHENTICATION)
               << "TOLRACryptSzDecrypt n=" << n << ": 0x" << std::hex << TOLRAErrGet();
           return false;
         }
         EXPECT_EQ(buffer.c_str(), expected) << "TOLRACryptSzDecrypt n=" << n;
         return true;
       },
       encrypted, text},
      {"TOLRAFileGetKeyValue",
       [](unsigned long n, const std::string& file, const std::string& expected, bool* fired) {
         std::string buffer(4096, '\0');
         int32_t result;
         {
           FailNthAllocation fail(n);
           result = TOLRAFileGetKeyValue(file.c_str(), "name", &buffer[0], 4096, 0);
           *fired = fail.fired();
         }
         if (result < 0) return false;
         EXPECT_EQ(buffer.c_str(), expected) << "TOLRAFileGetKeyValue n=" << n;
         return true;
       },
       config, std::string(2000, 'n')},
  };
  for (const auto& row : rows) {
    Sweep(row.name, [&](unsigned long n) {
      bool fired = false;
      bool succeeded = false;
      try {
        succeeded = row.run(n, row.argument, row.expected, &fired);
      } catch (...) {
        ADD_FAILURE() << row.name << " n=" << n << ": an exception left a C function";
      }
      EXPECT_TRUE(succeeded || fired) << row.name << " n=" << n;
      return fired;
    });
  }
}

}  // namespace
