// SPDX-License-Identifier: Apache-2.0
// Records as lines on standard output and in files: whole lines under
// concurrent writers, the file's mode, reopening after rotation, and write
// failures reported with their collectors handed back, on a real full disk
// and a pipe nobody reads.
#include "sinks/line_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/exit_status.h"
#include "posix_io.h"
#include "support/report_records.h"
#include "support/small_filesystem.h"
#include "support/temp_dir.h"

// Called by the sink's ftruncate (the test links with --wrap=ftruncate)
// before the real one, when set: where another process's append would fall
// between the sink's look at the file's size and its cut.
std::function<void()> before_truncate;

extern "C" int __real_ftruncate(int fd, off_t length);
extern "C" int __wrap_ftruncate(int fd, off_t length) {
  if (before_truncate) before_truncate();
  return __real_ftruncate(fd, length);
}

namespace {

using zorvcache::CollectorId;
using zorvcache::CompactJson;
using zorvcache::LineSink;
using zorvtest::EncryptedRecord;
using zorvtest::ReadFile;
using zorvtest::TempDir;

// The newline is dropped, so a last line without one looks the same as a finished line. Empty text
// gives no lines.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Records what a sink reports through its callbacks. GoogleTest makes a new fixture object for
// each test, so the lists and the counter start empty every time.
class LineSinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zorvtest::UseTestKey(); }

  // The callbacks hold a pointer to the fixture, so a sink made with them must not outlive the
  // test body. They take no lock: the test with several writers expects no failure, and the others
  // emit from one thread.
  zorvcache::SinkCallbacks Callbacks() {
    zorvcache::SinkCallbacks callbacks;
    callbacks.log_error = [this](const std::string& line) { lines_.push_back(line); };
    callbacks.dropped = [this](const std::vector<CollectorId>& collectors) {
      dropped_.insert(dropped_.end(), collectors.begin(), collectors.end());
    };
    callbacks.output_gone = [this] { ++gone_; };
    return callbacks;
  }

  TempDir dir_;
  std::vector<std::string> lines_;  // error lines
  std::vector<CollectorId> dropped_;
  int gone_ = 0;
};

TEST_F(LineSinkTest, ConcurrentWritersLeaveWholeLinesInAPrivateFile) {
  constexpr int kThreads = 8;
  constexpr int kRecordsEach = 200;
  // Large enough that an unsynchronised writer would split a line.
  const std::string padding(8000, 'p');
  const std::string path = dir_.file("records.jsonl");
  // All records and their expected lines are made before a thread starts, so the writers only read
  // shared data. Thread name, record name and the number after the padding make each of the 1600
  // lines distinct.
  std::set<std::string> expected;
  std::vector<std::vector<Json::Value>> records(kThreads);
  for (int thread = 0; thread < kThreads; ++thread) {
    for (int i = 0; i < kRecordsEach; ++i) {
      records[thread].push_back(EncryptedRecord(
          "thread" + std::to_string(thread), "r" + std::to_string(i), padding + std::to_string(i)));
      expected.insert(CompactJson(records[thread].back()));
    }
  }
  {
    // The sink lives in this inner scope, so it is flushed and destroyed before the file is
    // examined.
    LineSink sink(path, Callbacks());
    std::vector<std::thread> writers;
    for (int thread = 0; thread < kThreads; ++thread) {
      // The thread number is captured by value, since the loop changes it while the writers are
      // already running.
      writers.emplace_back([&sink, &records, thread] {
        for (const Json::Value& record : records[thread]) sink.Emit(record);
      });
    }
    for (std::thread& writer : writers) writer.join();
    EXPECT_TRUE(sink.Flush(std::chrono::seconds(1)));
  }
  struct stat status;
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so a stray one of those
  // would fail the check too.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  const std::vector<std::string> lines = LinesOf(ReadFile(path));
  // The count is checked as well as the set below, because a set would hide a line written twice.
  // The order is left open, as the threads interleave freely.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRecordsEach));
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(LineSinkTest, ReopenAfterRenameWritesANewFile) {
  const std::string path = dir_.file("records.jsonl");
  const std::string rotated = dir_.file("records.jsonl.1");
  const Json::Value before = EncryptedRecord("app", "one", "before rotation");
  const Json::Value late = EncryptedRecord("app", "two", "written before the reopen");
  const Json::Value after = EncryptedRecord("app", "one", "after rotation");
  LineSink sink(path, Callbacks());
  sink.Emit(before);
  // A rename changes the name and not the open file, so a descriptor opened earlier goes on
  // writing to what is now records.jsonl.1.
  ASSERT_EQ(::rename(path.c_str(), rotated.c_str()), 0);
  sink.Emit(late);  // still the renamed file until the reopen
  sink.Reopen();
  sink.Emit(after);
  sink.Stop();
  EXPECT_EQ(ReadFile(rotated), CompactJson(before) + "\n" + CompactJson(late) + "\n");
  EXPECT_EQ(ReadFile(path), CompactJson(after) + "\n");
  EXPECT_TRUE(lines_.empty());
}

TEST_F(LineSinkTest, AppendsToAnExistingFile) {
  const std::string path = dir_.write("records.jsonl", "earlier line\n", 0600);
  const Json::Value record = EncryptedRecord("app", "one", "appended");
  // The sink is a temporary, destroyed at the end of this statement and so before the file is
  // read.
  LineSink(path, Callbacks()).Emit(record);
  EXPECT_EQ(ReadFile(path), "earlier line\n" + CompactJson(record) + "\n");
}

TEST_F(LineSinkTest, StandardOutputGetsOneCompactLinePerRecord) {
  const std::string path = dir_.file("stdout");
  const Json::Value record = EncryptedRecord("net", "links", "eth0 up");
  {
    // Standard output is a file for the length of the test.
    zorvcore::UniqueFd saved(::dup(STDOUT_FILENO));
    zorvcore::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // Checked before standard output is replaced, so a failure here returns with it untouched.
    ASSERT_TRUE(saved.valid() && file.valid());
    ASSERT_EQ(::dup2(file.get(), STDOUT_FILENO), STDOUT_FILENO);
    // Made only after the redirection. It is destroyed after standard output has been put back, so
    // both records must already be in the file when Emit returns.
    LineSink sink(Callbacks());
    sink.Emit(record);
    sink.Emit(record);
    ::dup2(saved.get(), STDOUT_FILENO);
  }
  const std::string line = CompactJson(record);
  // The source text "eth0 up" has a space in it, so this also shows that it does not stand in the
  // line as given.
  EXPECT_EQ(line.find_first_of(" \n"), std::string::npos) << line;
  EXPECT_EQ(ReadFile(path), line + "\n" + line + "\n");
}

TEST_F(LineSinkTest, WriteFailureNamesTheRecordAndHandsBackItsCollector) {
  // On Linux, /dev/full can be opened for writing but every write to it fails with ENOSPC, which
  // gives a full disk without filling one.
  LineSink sink("/dev/full", Callbacks());
  sink.Emit(EncryptedRecord("app", "one", "no room"));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0],
            "cannot write /dev/full: No space left on device; the record of app/one is not "
            "written; its collector's next run reports it again");
  EXPECT_EQ(dropped_, (std::vector<CollectorId>{{"app", "one"}}));
  // Flush and Stop count differently: the one failure is used up by the first flush, so the second
  // succeeds, while Stop looks back over the sink's whole life.
  EXPECT_FALSE(sink.Flush(std::chrono::seconds(1)));
  EXPECT_TRUE(sink.Flush(std::chrono::seconds(1))) << "a flush reports failures since the last";
  EXPECT_FALSE(sink.Stop()) << "stop reports every record not written";
  // A full disk may get room again, so it does not count as an output that is gone.
  EXPECT_EQ(gone_, 0);
}

// A write that fills the disk leaves part of its line in the file; that part
// is cut off again, so the file holds whole lines only, and once there is
// room the next record is written after the last whole line.
TEST_F(LineSinkTest, LineCutByAFullDiskIsTakenBack) {
  zorvtest::SmallFileSystem disk(dir_.file("disk"), 4);
  ZORV_REQUIRE_SMALL_FILESYSTEM(disk);
  const std::string path = disk.file("records.jsonl");
  const Json::Value first = EncryptedRecord("app", "one", "fits");
  // Longer than the page left free below, so that its write is cut.
  const Json::Value cut = EncryptedRecord("app", "two", std::string(3 * 4096, 'x'));
  const Json::Value after = EncryptedRecord("app", "three", "after room was made");
  LineSink sink(path, Callbacks());
  sink.Emit(first);
  ASSERT_TRUE(disk.Fill());
  // One page is given back so that the write can begin: the 12288 characters of the record cannot
  // fit in 4096 bytes, and part of the line is left to be cut off.
  ASSERT_TRUE(disk.Free(1));
  sink.Emit(cut);
  ASSERT_EQ(lines_.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test and
  // the rest of the message is left open.
  EXPECT_EQ(lines_[0].rfind("cannot write " + path +
                                ": No space left on device; the record of "
                                "app/two is not written",
                            0),
            0u)
      << lines_[0];
  EXPECT_EQ(dropped_, (std::vector<CollectorId>{{"app", "two"}}));
  // Read while the disk is still full, so the cut must have been made without waiting for room or
  // for the next record.
  EXPECT_EQ(ReadFile(path), CompactJson(first) + "\n");
  ASSERT_TRUE(disk.FreeAll());
  sink.Emit(after);
  EXPECT_EQ(ReadFile(path), CompactJson(first) + "\n" + CompactJson(after) + "\n");
  EXPECT_EQ(lines_.size(), 1u);
}

// Another process that appends a line to `path` once told to: it opens the
// file only then, as a second agent or a shell's >> would.
class SecondWriter {
 public:
  SecondWriter(const std::string& path, const std::string& line) {
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      char byte;
      if (::read(go[0], &byte, 1) != 1) ::_exit(2);
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ::_exit(fd >= 0 && zorvcore::WriteAll(fd, line.data(), line.size()) ? 0 : 1);
    }
    ::close(go[0]);
    go_ = zorvcore::UniqueFd(go[1]);
    exited_ = zorvcore::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  }
  ~SecondWriter() {
    // Without its go, the writer reads the pipe's end and exits.
    go_.reset();
    if (pid_ > 0 && !reaped_) Status();
  }
  SecondWriter(const SecondWriter&) = delete;
  SecondWriter& operator=(const SecondWriter&) = delete;

  bool started() const { return pid_ > 0 && exited_.valid(); }
  bool Go() { return ::write(go_.get(), "g", 1) == 1; }
  // Readable once the writer has ended.
  int exited() const { return exited_.get(); }
  int Status() {
    int status = -1;
    if (::waitpid(pid_, &status, 0) == pid_) reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  zorvcore::UniqueFd go_;
  zorvcore::UniqueFd exited_;
  bool reaped_ = false;
};

// A line cut by a full disk is cut off only while no other process can
// append: another writer whose append comes between the sink's look at the
// size and its cut keeps its line whole. Its open waits until the cut is
// done, which the sink is told of by a lease break (SIGURG, received here);
// a sink that cut without holding the file alone lets the writer append and
// end at once, and cuts its line.
TEST_F(LineSinkTest, LineOfAnotherWriterAppendingDuringTheTakeBackStaysWhole) {
  zorvtest::SmallFileSystem disk(dir_.file("disk"), 4);
  ZORV_REQUIRE_SMALL_FILESYSTEM(disk);
  const std::string path = disk.file("records.jsonl");
  const Json::Value first = EncryptedRecord("app", "one", "fits");
  const Json::Value cut = EncryptedRecord("app", "two", std::string(3 * 4096, 'x'));
  const Json::Value after = EncryptedRecord("app", "three", "after room was made");
  const std::string other = "{\"from\":\"another writer\"}\n";
  sigset_t lease_break;
  sigemptyset(&lease_break);
  sigaddset(&lease_break, SIGURG);
  sigset_t old_mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &lease_break, &old_mask), 0);
  const zorvcore::UniqueFd broken(::signalfd(-1, &lease_break, SFD_CLOEXEC | SFD_NONBLOCK));
  ASSERT_TRUE(broken.valid()) << std::strerror(errno);
  {
    LineSink sink(path, Callbacks());
    sink.Emit(first);
    SecondWriter writer(path, other);
    ASSERT_TRUE(writer.started()) << std::strerror(errno);
    bool raced = false;
    before_truncate = [&] {
      raced = true;
      ASSERT_TRUE(disk.FreeAll());
      ASSERT_TRUE(writer.Go());
      // The writer ends, or waits in its open for the sink's lease.
      struct pollfd events[2] = {{writer.exited(), POLLIN, 0}, {broken.get(), POLLIN, 0}};
      ASSERT_EQ(::poll(events, 2, 120 * 1000), 1) << "the writer neither ended nor waited";
    };
    ASSERT_TRUE(disk.Fill());
    ASSERT_TRUE(disk.Free(1));
    sink.Emit(cut);
    before_truncate = nullptr;
    ASSERT_TRUE(raced) << "the cut line was not taken back: " << ReadFile(path);
    const int status = writer.Status();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    sink.Emit(after);
    EXPECT_EQ(ReadFile(path), CompactJson(first) + "\n" + other + CompactJson(after) + "\n");
  }
  struct signalfd_siginfo info;
  while (::read(broken.get(), &info, sizeof info) == sizeof info) {
  }
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr), 0);
}

// While another process has the file open, a line cut by a full disk is
// never cut off (a line of the other's may follow it): it is ended with a
// newline, here by the next write since the disk has no room for one, so the
// file stays one record per line and only the cut one is no record.
TEST_F(LineSinkTest, LineCutWhileAnotherProcessHasTheFileOpenIsEndedNotCutOff) {
  zorvtest::SmallFileSystem disk(dir_.file("disk"), 4);
  ZORV_REQUIRE_SMALL_FILESYSTEM(disk);
  const std::string path = disk.file("records.jsonl");
  const Json::Value first = EncryptedRecord("app", "one", "fits");
  const Json::Value cut = EncryptedRecord("app", "two", std::string(3 * 4096, 'x'));
  const Json::Value after = EncryptedRecord("app", "three", "after room was made");
  LineSink sink(path, Callbacks());
  sink.Emit(first);
  // A second open of the file, as a second agent appending has (the kernel
  // tells no difference between them).
  const zorvcore::UniqueFd shared(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(shared.valid()) << std::strerror(errno);
  ASSERT_TRUE(disk.Fill());
  ASSERT_TRUE(disk.Free(1));
  sink.Emit(cut);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("(a cut line is left in the output, ended by a newline)"),
            std::string::npos)
      << lines_[0];
  ASSERT_TRUE(disk.FreeAll());
  sink.Emit(after);
  const std::vector<std::string> lines = LinesOf(ReadFile(path));
  ASSERT_EQ(lines.size(), 3u) << ReadFile(path);
  EXPECT_EQ(lines[0], CompactJson(first));
  const std::string whole = CompactJson(cut);
  EXPECT_TRUE(!lines[1].empty() && lines[1].size() < whole.size() &&
              whole.compare(0, lines[1].size(), lines[1]) == 0)
      << "not the start of the cut line: " << lines[1].substr(0, 80);
  EXPECT_EQ(lines[2], CompactJson(after));
  EXPECT_EQ(ReadFile(path).back(), '\n');
  EXPECT_EQ(lines_.size(), 1u);
}

// Standard output a pipe whose reader is gone: said once, to the error line
// and to the output_gone callback, however many records follow.
TEST_F(LineSinkTest, OutputWhoseReaderIsGoneIsReportedOnce) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  ::close(pipe_ends[0]);
  // The read end is already closed, so a write to this end fails with EPIPE.
  const zorvcore::UniqueFd writer(pipe_ends[1]);
  struct sigaction ignore = {};
  struct sigaction before = {};
  ignore.sa_handler = SIG_IGN;
  // By default SIGPIPE would end the test process at the first write. Ignoring it lets the write
  // return its error, and the earlier handling is kept to be restored at the end.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
  {
    const zorvcore::UniqueFd saved(::dup(STDOUT_FILENO));
    ASSERT_TRUE(saved.valid());
    ASSERT_EQ(::dup2(writer.get(), STDOUT_FILENO), STDOUT_FILENO);
    LineSink sink(Callbacks());
    sink.Emit(EncryptedRecord("app", "one", "nobody reads"));
    // The second record meets an output already known to be gone: it must add neither an error
    // line nor a callback.
    sink.Emit(EncryptedRecord("app", "two", "nobody reads either"));
    EXPECT_FALSE(sink.Stop());
    ::dup2(saved.get(), STDOUT_FILENO);
  }
  ::sigaction(SIGPIPE, &before, nullptr);
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "cannot write standard output: Broken pipe; it takes no more records"}));
  EXPECT_EQ(gone_, 1);
  // Unlike on a full disk, no collector is handed back here, since the output takes no more
  // records.
  EXPECT_TRUE(dropped_.empty());
}

TEST_F(LineSinkTest, UnopenableFileIsAnOutputError) {
  try {
    // The folder does not exist, so the constructor itself must throw. The line after it is
    // reached only if it did not, and an exception of another type also fails the test.
    LineSink sink(dir_.file("missing/records.jsonl"), Callbacks());
    ADD_FAILURE() << "opened a file in a missing folder";
  } catch (const zorvcache::ToolError& error) {
    EXPECT_EQ(error.status(), zorvcache::kExitOutput);
    // The system's own reason must be in the message, not just the exit status.
    EXPECT_NE(std::string(error.what()).find("No such file or directory"), std::string::npos)
        << error.what();
  }
}

// Runs `call` on a thread of its own and reports whether it returned while
// the FIFO at `fifo` had no reader. A call still blocked after a generous
// while (in an open for writing) is released by opening the reading end once,
// so that the test fails instead of hanging.
template <typename Call>
bool ReturnsWithoutAReader(const std::string& fifo, Call call) {
  std::future<void> done = std::async(std::launch::async, std::move(call));
  if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return true;
  const zorvcore::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  done.wait();
  return false;
}

// What may be named as the output: a regular file of the agent's own user or a
// character device. Nothing else is opened for writing, and nothing waits.
TEST_F(LineSinkTest, OutputThatIsNoFileOfTheAgentsUserIsRefusedAtOnce) {
  const std::string target = dir_.write("target", "the target's own text\n", 0600);
  const struct {
    const char* name;
    std::function<std::string()> make;  // makes the output and returns its path
    const char* problem;                // in the message; empty: accepted
  } rows[] = {
      {"a symbolic link",
       [&] {
         const std::string link = dir_.file("link");
         EXPECT_EQ(::symlink(target.c_str(), link.c_str()), 0);
         return link;
       },
       "it is a symbolic link"},
      {"a FIFO without a reader",
       [&] {
         const std::string fifo = dir_.file("fifo");
         EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         return fifo;
       },
       "it is a FIFO"},
      {"a directory", [&] { return dir_.path(); }, "Is a directory"},
      {"a file of another user",
       [&] {
         const std::string file = dir_.write("foreign", "", 0644);
         EXPECT_EQ(::chown(file.c_str(), 65534, 65534), 0);
         return file;
       },
       "it belongs to user 65534"},
      {"/dev/null", [] { return std::string("/dev/null"); }, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (std::string(row.name) == "a file of another user" && ::geteuid() != 0) continue;
    const std::string path = row.make();
    std::string message;
    const bool returned = ReturnsWithoutAReader(path, [&] {
      try {
        LineSink sink(path, Callbacks());
        sink.Emit(EncryptedRecord("app", "one", "a record"));
      } catch (const zorvcache::ToolError& error) {
        EXPECT_EQ(error.status(), zorvcache::kExitOutput);
        message = error.what();
      }
    });
    EXPECT_TRUE(returned) << "waited for a reader";
    if (row.problem[0] == '\0') {
      EXPECT_EQ(message, "");
    } else {
      EXPECT_NE(message.find("cannot open output " + path + ": " + row.problem), std::string::npos)
          << message;
    }
  }
  EXPECT_EQ(ReadFile(target), "the target's own text\n");
  EXPECT_EQ(ReadFile(dir_.file("foreign")), "");
}

TEST_F(LineSinkTest, ReopenOfANameThatBecameAFifoGoesOnWithTheFileOpenBefore) {
  const std::string path = dir_.file("records.jsonl");
  const std::string rotated = dir_.file("records.jsonl.1");
  const Json::Value before = EncryptedRecord("app", "one", "before the reopen");
  const Json::Value after = EncryptedRecord("app", "one", "after the reopen");
  LineSink sink(path, Callbacks());
  sink.Emit(before);
  ASSERT_EQ(::rename(path.c_str(), rotated.c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_TRUE(ReturnsWithoutAReader(path, [&] { sink.Reopen(); }));
  sink.Emit(after);
  sink.Stop();
  EXPECT_EQ(ReadFile(rotated), CompactJson(before) + "\n" + CompactJson(after) + "\n");
  EXPECT_EQ(lines_, (std::vector<std::string>{"cannot reopen output " + path +
                                              ": it is a FIFO, not a regular file; writing on "
                                              "to the file open before"}));
}

}  // namespace
