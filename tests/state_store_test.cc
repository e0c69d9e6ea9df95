// SPDX-License-Identifier: Apache-2.0
// The state directory's store on real files: what survives a reopening, the
// group commit under a clock the test drives, the binding, the bound on
// waiting records, and stores that must be set aside or refused.
#include "state/state_store.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/exit_status.h"
#include "support/temp_dir.h"

namespace zorvcache {
namespace {

using zorvtest::TempDir;

// The interval is part of a collector's identity, as are its names and path: the same module with
// another interval counts as a new collector.
const CollectorKey kFirst{"basic", "cpu", "/bin/cpu", 60};
const CollectorKey kSecond{"basic", "disk", "/bin/disk", 3600};

struct Opened {
  std::unique_ptr<StateStore> store;
  std::vector<std::string> lines;
};

// Opens a store without its commit thread, so changes reach the disk only when a test calls
// CommitIfDue, Flush or Close. The default output and key are the same on every call, which lets a
// reopened store accept what the earlier one wrote. The log callback keeps a reference to lines,
// so lines must outlive the store.
std::unique_ptr<StateStore> OpenStore(const std::string& dir, std::vector<std::string>& lines,
                                      const std::string& output = "http://a/",
                                      const std::string& key = "k1",
                                      std::uint64_t max_bytes = kDefaultStateMaxBytes) {
  StateStoreOptions options;
  options.dir = dir;
  options.output = output;
  options.key_fingerprint = key;
  options.max_bytes = max_bytes;
  options.commit_thread = false;
  options.log = [&lines](const std::string& line) { lines.push_back(line); };
  return StateStore::Open(options);
}

// The record text is built from the digest: Waiting("d1", 1000) waits with {"record":"d1"} and is
// next due at 1000. A test that confirms a run has to pass exactly this text.
RunNote Waiting(const std::string& digest, unsigned long due) {
  return RunNote{due, digest, "{\"record\":\"" + digest + "\"}", false};
}

// Gives the raw directory entries, "." and ".." included, or an empty list when the directory
// cannot be opened.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return names;
  while (const dirent* entry = ::readdir(listing)) names.push_back(entry->d_name);
  ::closedir(listing);
  return names;
}

// A file that was set aside has more text after the reason in its name, so only the beginning can
// be compared. rfind with position 0 tries a match at the start and nowhere else.
bool HasNameStarting(const std::string& dir, const std::string& prefix) {
  for (const std::string& name : Names(dir)) {
    if (name.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// One collector is confirmed and the other left waiting, so that both states have to come back
// from disk. Confirming moves kFirst's digest to confirmed_digest and clears its waiting record,
// while kSecond keeps its record and has no confirmed digest.
TEST(StateStoreTest, ConfirmedDigestDueTimeAndWaitingRecordSurviveReopening) {
  TempDir temp;
  const std::string dir = temp.file("state");
  std::vector<std::string> lines;
  {
    auto store = OpenStore(dir, lines);
    ASSERT_TRUE(store->Usable());
    // A new store knows no collector, so Seed returns an empty map. Only collectors with saved
    // state appear in the result, which makes its size a measure of what survived.
    EXPECT_TRUE(store->Seed({kFirst, kSecond}).empty());
    store->NoteRun(kFirst, Waiting("d1", 1000));
    store->NoteRun(kSecond, Waiting("d2", 2000));
    store->NoteConfirmed({{kFirst.Id(), "{\"record\":\"d1\"}"}});
    // A confirmation of a text that no longer waits changes nothing.
    store->NoteConfirmed({{kSecond.Id(), "{\"record\":\"older\"}"}});
    // The store must be closed and gone before the same directory is opened again, since a
    // directory still in use is refused.
    store->Close();
  }
  struct stat status;
  ASSERT_EQ(::stat(dir.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  auto store = OpenStore(dir, lines);
  const auto seeded = store->Seed({kFirst, kSecond});
  ASSERT_EQ(seeded.size(), 2u);
  EXPECT_EQ(seeded.at(kFirst).confirmed_digest, "d1");
  EXPECT_EQ(seeded.at(kFirst).waiting_record, "");
  EXPECT_EQ(seeded.at(kSecond).confirmed_digest, "");
  EXPECT_EQ(seeded.at(kSecond).waiting_record, "{\"record\":\"d2\"}");
  EXPECT_EQ(store->NextDue(kSecond), 2000u);
  EXPECT_EQ(store->WaitingCount(), 1u);
  // The text after << is evaluated only if the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(lines.empty()) << lines.front();
}

TEST(StateStoreTest, ChangesGoToDiskTogetherAtMostOnceASecond) {
  TempDir temp;
  std::vector<std::string> lines;
  auto store = OpenStore(temp.file("state"), lines);
  store->Seed({kFirst, kSecond});
  // Time is passed in, so the test needs no sleeping: it moves the clock by adding to this
  // starting point.
  const StateStore::Clock::time_point start = StateStore::Clock::now();
  EXPECT_FALSE(store->CommitIfDue(start)) << "nothing to commit";
  store->NoteRun(kFirst, Waiting("a", 1));
  store->NoteRun(kSecond, Waiting("b", 1));
  // The first commit is due at once and takes both notes together. The note made after it has to
  // wait for a full second from start: 999 ms is too early and 1000 ms is enough, which gives two
  // commits for three notes.
  EXPECT_TRUE(store->CommitIfDue(start));
  store->NoteRun(kFirst, Waiting("c", 2));
  EXPECT_FALSE(store->CommitIfDue(start + std::chrono::milliseconds(999)));
  EXPECT_TRUE(store->CommitIfDue(start + std::chrono::milliseconds(1000)));
  EXPECT_EQ(store->Commits(), 2u);
  // What the second commit wrote is on disk for another reader.
  const StateReport report = StateStore::Inspect(temp.file("state"));
  EXPECT_TRUE(report.healthy) << report.line;
  EXPECT_NE(report.line.find("2 collectors, 2 waiting records"), std::string::npos) << report.line;
}

// The one test that leaves commit_thread at its default and lets the store commit by itself. It
// makes no call to CommitIfDue, Flush or Close before looking at the disk, so what it finds there
// was written in the background.
TEST(StateStoreTest, CommitThreadWritesConfirmationsFromAnotherThreadWithinSeconds) {
  TempDir temp;
  StateStoreOptions options;
  options.dir = temp.file("state");
  options.output = "http://a/";
  auto store = StateStore::Open(options);
  store->Seed({kFirst, kSecond});
  store->NoteRun(kFirst, Waiting("a", 1));
  store->NoteRun(kSecond, Waiting("b", 1));
  // The confirmation comes from a second thread, to show that such a change reaches the disk too.
  // It is joined before the polling starts, so the confirmation has been handed over by then.
  std::thread sink([&store] { store->NoteConfirmed({{kFirst.Id(), "{\"record\":\"a\"}"}}); });
  sink.join();
  // Generous: the promise is about a second.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string line;
  // Polls and stops as soon as the expected line appears, so the full 30 seconds pass only in a
  // failing run. One record is left because only kFirst was confirmed.
  while (std::chrono::steady_clock::now() < deadline) {
    line = StateStore::Inspect(options.dir).line;
    if (line.find("2 collectors, 1 waiting records") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(line.find("2 collectors, 1 waiting records"), std::string::npos) << line;
  // The runs and the confirmation may share one commit or fall into two, so the count has an upper
  // bound and not an exact value.
  EXPECT_LE(store->Commits(), 2u);
}

// A store is bound to the output and key it was opened with. If either differs at the next
// opening, the saved state is not used and one line says which of the two changed; for the output,
// that line names the old one.
TEST(StateStoreTest, AnotherOutputOrKeyStartsAfreshAndSaysSo) {
  struct Case {
    const char* name;
    const char* output;
    const char* key;
    const char* said;
  };
  const Case cases[] = {
      {"same", "http://a/", "k1", nullptr},
      {"output", "http://b/", "k1", "another output (http://a/)"},
      {"key", "http://a/", "k2", "another key"},
  };
  for (const Case& c : cases) {
    TempDir temp;
    // Collects the lines of both openings, so the count of one below also shows that the first
    // opening said nothing.
    std::vector<std::string> lines;
    {
      auto store = OpenStore(temp.file("state"), lines);
      store->Seed({kFirst});
      store->NoteRun(kFirst, Waiting("d1", 5));
      store->Close();
    }
    auto store = OpenStore(temp.file("state"), lines, c.output, c.key);
    const auto seeded = store->Seed({kFirst});
    EXPECT_EQ(seeded.size(), c.said == nullptr ? 1u : 0u) << c.name;
    if (c.said == nullptr) {
      EXPECT_TRUE(lines.empty()) << c.name;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_NE(lines[0].find(c.said), std::string::npos) << c.name << ": " << lines[0];
    }
  }
}

// Three openings: the first saves both collectors, the second names kSecond with interval 7200 in
// place of 3600, and the third asks for the original again. Not being named in the second Seed
// removes the old row for good, so the third finds nothing for it.
TEST(StateStoreTest, RemovedCollectorsLeaveAndChangedOnesAreNew) {
  TempDir temp;
  std::vector<std::string> lines;
  {
    auto store = OpenStore(temp.file("state"), lines);
    store->Seed({kFirst, kSecond});
    store->NoteRun(kFirst, Waiting("a", 1));
    store->NoteRun(kSecond, Waiting("b", 1));
    store->Close();
  }
  CollectorKey other_interval = kSecond;
  other_interval.interval = 7200;
  {
    auto store = OpenStore(temp.file("state"), lines);
    const auto seeded = store->Seed({kFirst, other_interval});
    EXPECT_EQ(seeded.count(kFirst), 1u);
    EXPECT_EQ(seeded.count(other_interval), 0u);
    store->Close();
  }
  auto store = OpenStore(temp.file("state"), lines);
  EXPECT_EQ(store->Seed({kFirst, kSecond}).count(kSecond), 0u) << "the removed row came back";
}

// A reload seeds again: the collectors it no longer has leave the store at
// once, and one it brings back after that is written again.
TEST(StateStoreTest, ALaterSeedRemovesTheCollectorsItNoLongerNames) {
  TempDir temp;
  std::vector<std::string> lines;
  {
    auto store = OpenStore(temp.file("state"), lines);
    store->Seed({kFirst, kSecond});
    store->NoteRun(kFirst, Waiting("a", 1));
    store->NoteRun(kSecond, Waiting("b", 1));
    // Puts both rows on disk first, so the next Seed has a stored row to delete and not just a
    // pending note to drop.
    ASSERT_TRUE(store->Flush());
    store->Seed({kFirst});
    // A collector that the store does not hold has a due time of 0, and its waiting record no
    // longer counts.
    EXPECT_EQ(store->NextDue(kSecond), 0u);
    EXPECT_EQ(store->WaitingCount(), 1u);
    store->Close();
  }
  {
    auto store = OpenStore(temp.file("state"), lines);
    const auto seeded = store->Seed({kFirst, kSecond});
    EXPECT_EQ(seeded.count(kFirst), 1u);
    EXPECT_EQ(seeded.count(kSecond), 0u) << "the collector a reload removed stayed";
    // Removes kSecond and notes it again with no commit in between. The later note must win over
    // the removal; were the removal still applied at Close, the last opening would not find
    // kSecond with its due time of 2.
    store->Seed({kFirst});
    store->NoteRun(kSecond, Waiting("c", 2));  // back before the commit
    store->Close();
  }
  auto store = OpenStore(temp.file("state"), lines);
  const auto seeded = store->Seed({kFirst, kSecond});
  ASSERT_EQ(seeded.count(kSecond), 1u) << "the collector noted again was removed";
  EXPECT_EQ(seeded.at(kSecond).next_due, 2u);
}

// The byte limit applies to what is written and not to what is kept in memory. Ten records of 1000
// bytes meet a limit of 10 * 100 + 3 * 1100 = 4300 bytes, so at most three of them fit next to the
// rows.
TEST(StateStoreTest, OldestWaitingRecordsBeyondTheCapStayInMemoryOnly) {
  TempDir temp;
  std::vector<std::string> lines;
  std::vector<CollectorKey> keys;
  for (int i = 0; i < 10; ++i) {
    keys.push_back(CollectorKey{"basic", "m" + std::to_string(i), "/bin/x", 60});
  }
  const std::string big(1000, 'x');
  {
    // Room for the rows and about three records.
    auto store = OpenStore(temp.file("state"), lines, "http://a/", "k1", 10 * 100 + 3 * 1100);
    store->Seed(keys);
    for (int i = 0; i < 10; ++i) {
      store->NoteRun(keys[i], RunNote{1, "d" + std::to_string(i), big, false});
    }
    store->Close();
    // Counts what is in memory, so it stays at ten even after Close has written fewer. The count
    // after reopening comes from the disk, which is why it is smaller.
    EXPECT_EQ(store->WaitingCount(), 10u) << "memory keeps every waiting record";
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("kept in memory only"), std::string::npos) << lines[0];
  // Opened with the default limit, so what is found is what the limited store left on disk.
  auto store = OpenStore(temp.file("state"), lines);
  store->Seed(keys);
  const std::size_t on_disk = store->WaitingCount();
  EXPECT_GE(on_disk, 1u);
  EXPECT_LE(on_disk, 3u);
}

// Damaged and unsafe store files: each said once, set aside under a name
// that says why, and a fresh store made in their place.
TEST(StateStoreTest, StoreThatCannotBeTrustedIsSetAsideAndReplaced) {
  // spoil damages a good store file in one way, aside is the start of the name it must be moved
  // to, and said is part of the single line logged about it. root_only marks a case whose setup
  // needs root.
  struct Case {
    const char* name;
    std::function<void(const std::string& db)> spoil;
    const char* aside;
    const char* said;
    bool root_only = false;
  };
  // Changes the file through SQLite itself, outside the store. A failed ASSERT here returns from
  // the lambda only and the test goes on, but it is still recorded as a failure.
  const auto sql = [](const std::string& db, const char* statement) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, statement, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  };
  const Case cases[] = {
      {"truncated", [](const std::string& db) { ASSERT_EQ(::truncate(db.c_str(), 1536), 0); },
       "state.db.damaged-", "damaged"},
      {"garbage",
       [](const std::string& db) {
         // Mode "w" empties the file before 4096 bytes of repeated text go in, so not even the
         // header that marks an SQLite database is left.
         FILE* file = std::fopen(db.c_str(), "w");
         for (int i = 0; i < 4096; ++i) std::fputc("garbage!"[i % 8], file);
         std::fclose(file);
       },
       "state.db.damaged-", "damaged"},
      {"wrong schema",
       [&sql](const std::string& db) {
         sql(db, "DROP TABLE collectors; CREATE TABLE collectors(x)");
       },
       "state.db.damaged-", "damaged or of another schema"},
      {"foreign", [&sql](const std::string& db) { sql(db, "PRAGMA user_version=0"); },
       "state.db.foreign-", "another schema"},
      {"newer schema", [&sql](const std::string& db) { sql(db, "PRAGMA user_version=2"); },
       "state.db.newer-", "newer schema (version 2"},
      {"mode 0666", [](const std::string& db) { ASSERT_EQ(::chmod(db.c_str(), 0666), 0); },
       "state.db.unsafe-", "writable by group or others"},
      {"symbolic link",
       [](const std::string& db) {
         // The link leads to the intact store under a new name, so the content is good and the
         // link itself is the only reason to set it aside.
         ASSERT_EQ(::rename(db.c_str(), (db + ".target").c_str()), 0);
         ASSERT_EQ(::symlink((db + ".target").c_str(), db.c_str()), 0);
       },
       "state.db.unsafe-", "symbolic link"},
      {"wrong owner",
       [](const std::string& db) { ASSERT_EQ(::chown(db.c_str(), 65534, 65534), 0); },
       "state.db.unsafe-", "belongs to user 65534", true},
  };
  for (const Case& c : cases) {
    if (c.root_only && ::geteuid() != 0) continue;
    TempDir temp;
    const std::string dir = temp.file("state");
    std::vector<std::string> lines;
    {
      auto store = OpenStore(dir, lines);
      std::vector<CollectorKey> keys;
      // With 200 rows the file is much longer than 1536 bytes, so the truncated case really cuts
      // data off.
      for (int i = 0; i < 200; ++i) keys.push_back({"g", "m" + std::to_string(i), "/p", 60});
      store->Seed(keys);
      for (const CollectorKey& key : keys) store->NoteRun(key, Waiting("d" + key.module_name, 1));
      store->Close();
    }
    // Checkpointed into the main file, the way a clean stop leaves it.
    sql(dir + "/state.db", "PRAGMA wal_checkpoint(TRUNCATE)");
    c.spoil(dir + "/state.db");
    auto store = OpenStore(dir, lines);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].find(c.said), std::string::npos) << c.name << ": " << lines[0];
    EXPECT_TRUE(HasNameStarting(dir, c.aside)) << c.name;
    EXPECT_TRUE(store->Usable()) << c.name;
    // An empty result shows that none of the spoiled file's rows were carried over. The note and
    // Flush after it show that the replacement can be written.
    EXPECT_TRUE(store->Seed({kFirst}).empty()) << c.name;
    store->NoteRun(kFirst, Waiting("fresh", 1));
    EXPECT_TRUE(store->Flush()) << c.name;
    store->Close();
    EXPECT_EQ(lines.size(), 1u) << c.name << ": said more than once";
  }
}

TEST(StateStoreTest, ReadOnlyDirectoryLeavesTheAgentWithoutAStore) {
  // Permission bits do not stop root from writing, so the failure this test needs would not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes a read-only directory";
  TempDir temp;
  const std::string dir = temp.file("state");
  ASSERT_EQ(::mkdir(dir.c_str(), 0500), 0);
  std::vector<std::string> lines;
  auto store = OpenStore(dir, lines);
  EXPECT_FALSE(store->Usable());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("without a store"), std::string::npos) << lines[0];
  // A store that is not usable still accepts these calls, so the caller needs no separate path.
  // Flush returns false because nothing can be written.
  store->Seed({kFirst});
  store->NoteRun(kFirst, Waiting("a", 1));
  EXPECT_FALSE(store->Flush());
  ::chmod(dir.c_str(), 0700);
}

// A directory that is not acceptable ends in a ToolError with kExitUsage, unlike a spoiled store
// file, which is replaced and logged.
TEST(StateStoreTest, UnsafeDirectoryAndASecondAgentAreRefused) {
  TempDir temp;
  std::vector<std::string> lines;
  const std::string open_dir = temp.file("open");
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0777), 0);
  // mkdir applies the umask, which usually takes away write access for others. chmod does not, so
  // the directory really ends up with mode 0777.
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  const std::string link = temp.file("link");
  ASSERT_EQ(::symlink(open_dir.c_str(), link.c_str()), 0);
  for (const std::string& dir : {open_dir, link}) {
    try {
      OpenStore(dir, lines);
      ADD_FAILURE() << dir << " was used";
    } catch (const ToolError& error) {
      EXPECT_EQ(error.status(), kExitUsage);
      EXPECT_NE(std::string(error.what()).find("it is not used"), std::string::npos);
    }
  }
  // Stays alive to the end of the test, so the directory is in use during the second opening.
  // Output and key are the same both times, which leaves the sharing as the only reason to refuse,
  // even within one process.
  const auto first = OpenStore(temp.file("state"), lines);
  try {
    OpenStore(temp.file("state"), lines);
    ADD_FAILURE() << "a second agent shared the directory";
  } catch (const ToolError& error) {
    EXPECT_EQ(error.status(), kExitUsage);
    EXPECT_NE(std::string(error.what()).find("in use by another agent"), std::string::npos);
  }
}

}  // namespace
}  // namespace zorvcache
