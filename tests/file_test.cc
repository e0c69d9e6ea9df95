// SPDX-License-Identifier: Apache-2.0
// The file Base64 encoder over real files, against OpenSSL's encoder as the
// reference, with its log lines captured and the core encoder watched (and
// made to fail on demand) through a wrapper this binary puts in front of it.
#include "zorvcacheclient/file.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/fifo.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// A multiple of 3, so a whole piece encodes without padding and the texts of successive pieces
// join into one valid text.
constexpr uint32_t kPiece = 10239;
constexpr uint32_t kTextBufferSize = 27309;
// 10239 / 3 * 4 = 13652 characters for one whole piece.
constexpr std::size_t kPieceTextLength = kPiece / 3 * 4;
// Larger than any read buffer the encoder may use, so that it must read again
// after its first piece.
constexpr std::size_t kBeyondOneRead = 2 * 1024 * 1024 + 5;

// What the wrapper saw of one call of the core encoder.
struct EncoderCall {
  uint32_t length;
  uint32_t buffer_size;
  uint32_t options;
  // True when each byte of the output buffer was '\0' on entry, checked before the real encoder
  // writes to it.
  bool buffer_zeroed;
};

// Shared between the wrapper below and the tests. It has no lock, so the encoder has to be called
// from one thread at a time. The fixture resets it around each test.
struct EncoderWatch {
  std::vector<EncoderCall> calls;
  std::size_t fail_call = 0;          // 1-based call to fail; 0 fails none
  std::function<void()> during_call;  // run inside every call
};
EncoderWatch encoder_watch;
// One-shot: the wrapper clears it as it reads it, so a single fstat call fails and later ones go
// through to the real function.
std::atomic<bool> fail_next_fstat{false};

}  // namespace

// The client library's objects are linked into this binary, so their calls
// reach these definitions first; each forwards to the C library's or the core
// library's own through dlsym(RTLD_NEXT).
extern "C" uint32_t TOLRABase64SzEncodeFull(const void* source, uint32_t length, char* buffer,
                                            uint32_t bufferSize, uint32_t options) {
  using Encode = uint32_t (*)(const void*, uint32_t, char*, uint32_t, uint32_t);
  // Looked up once and kept. RTLD_NEXT skips this binary's own definition, which would otherwise
  // call itself without end.
  static const auto real = reinterpret_cast<Encode>(::dlsym(RTLD_NEXT, "TOLRABase64SzEncodeFull"));
  bool zeroed = true;
  for (uint32_t i = 0; i < bufferSize && zeroed; ++i) zeroed = buffer[i] == '\0';
  // The call is recorded before the hook and the failure check, so inside during_call the size of
  // calls is already the 1-based number of the current call, and a call made to fail is counted
  // too.
  encoder_watch.calls.push_back(EncoderCall{length, bufferSize, options, zeroed});
  if (encoder_watch.during_call) encoder_watch.during_call();
  // Zero is the encoder's failure result. The real encoder is not run, so the buffer stays as the
  // caller passed it. With fail_call at 0 this never matches, because calls holds at least one
  // entry here.
  if (encoder_watch.calls.size() == encoder_watch.fail_call) return 0;
  return real(source, length, buffer, bufferSize, options);
}

extern "C" int fstat(int fd, struct stat* status) noexcept {
  using Fstat = int (*)(int, struct stat*);
  static const auto real = reinterpret_cast<Fstat>(::dlsym(RTLD_NEXT, "fstat"));
  // The exchange tests and disarms in one step. The first fstat from anywhere in this binary uses
  // the flag up, so a test has to set it right before the call it wants to fail.
  if (fail_next_fstat.exchange(false)) {
    errno = EIO;
    return -1;
  }
  return real(fd, status);
}

namespace {

using zorvtest::LogCapture;
using zorvtest::LogLine;
using zorvtest::TempDir;

// A modification time with a fraction of a second, which the encoder drops.
constexpr time_t kMtimeSeconds = 1234567890;
constexpr long kMtimeNanoseconds = 987654321;

// Room for 4 characters per whole group of 3 bytes, 4 more for a padded rest, and the terminating
// NUL that EVP_EncodeBlock writes but does not count. One byte needs 0 + 5 = 5: four characters
// and the NUL.
std::string Reference(const std::string& bytes) {
  std::vector<unsigned char> text(bytes.size() / 3 * 4 + 5);
  const int length =
      EVP_EncodeBlock(text.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(length));
}

// The same length and seed give the same bytes within a run, so a failure can be repeated. Zero
// bytes occur too, which shows up any code that treats the content as a C string.
std::string RandomBytes(std::size_t length, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string bytes(length, '\0');
  for (char& b : bytes) b = static_cast<char>(byte(random));
  return bytes;
}

// The path a descriptor of this process is open on, or "" when it is not open.
std::string PathOf(int fd) {
  char target[PATH_MAX] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink does not terminate its result, so the returned length decides where the path ends.
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "";
}

// The descriptors of this process open on `path`.
std::vector<int> DescriptorsOn(const std::string& path) {
  std::vector<int> found;
  // The directory stream has a descriptor of its own that appears in the listing, but its path is
  // the fd directory, so it does not match a test file. The comparison is textual: `path` must be
  // spelled as the kernel resolves it, without symbolic links.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return found;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (PathOf(fd) == path) found.push_back(fd);
  }
  ::closedir(dir);
  return found;
}

// The line number in a message's "file:<line> " prefix, or -1.
int LineOf(const std::string& message) {
  std::smatch match;
  static const std::regex prefix("^file:([0-9]+) ");
  return std::regex_search(message, match, prefix) ? std::stoi(match[1]) : -1;
}

class FileEncoding : public ::testing::Test {
 protected:
  // Runs after dir_ and log_ are constructed, and TearDown runs before they are destroyed, so
  // descriptors they hold count equally on both sides and only a leak by the test or the encoder
  // makes a difference.
  void SetUp() override {
    encoder_watch = EncoderWatch{};
    open_fds_ = zorvtest::CountOpenFds();
  }
  void TearDown() override {
    // A during_call hook may capture locals of the test body by reference. Those are gone by now,
    // so the hook is dropped before anything else can call it.
    encoder_watch = EncoderWatch{};
    EXPECT_EQ(zorvtest::CountOpenFds(), open_fds_) << "a descriptor was left open";
  }

  // A file of `content` with the fixed modification time.
  std::string File(const std::string& name, const std::string& content) {
    // Writing the content updates the modification time, so the fixed time has to be set
    // afterwards.
    const std::string path = dir_.write(name, content);
    const timespec times[2] = {{kMtimeSeconds, kMtimeNanoseconds},
                               {kMtimeSeconds, kMtimeNanoseconds}};
    // EXPECT rather than ASSERT, since ASSERT returns without a value and does not compile in a
    // function that returns a string.
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << std::strerror(errno);
    return path;
  }

  // The encoder's results, with markers in every output so that writes show.
  struct Result {
    bool ok;
    // The three markers differ from both empty and zero, so a test can tell an output that was
    // left alone from one that was reset.
    std::string out = "untouched";
    unsigned long mtime = 7;
    unsigned long size = 9;
  };
  static Result Encode(const char* path) {
    Result result{};
    result.ok = EncodeFileBase64(path, result.out, result.mtime, result.size);
    return result;
  }

  TempDir dir_;
  LogCapture log_;
  int open_fds_ = 0;
};

// The sizes sit on both sides of each boundary: the 3-byte Base64 group, the 10239-byte piece, and
// larger multiples of it. Results are checked against OpenSSL and against stat, not against the
// encoder's own figures.
TEST_F(FileEncoding, TextSizeAndTimeMatchTheFileForEverySize) {
  struct Row {
    const char* name;
    std::size_t size;
  };
  const Row rows[] = {
      {"empty", 0},
      {"one byte", 1},
      {"two bytes", 2},
      {"three bytes", 3},
      {"one byte short of a piece", kPiece - 1},
      {"one piece", kPiece},
      {"one piece and a byte", kPiece + 1},
      {"two pieces", 2 * kPiece},
      {"two pieces and a byte", 2 * kPiece + 1},
      {"three pieces and a byte", 3 * kPiece + 1},
      {"thirty-two pieces", 32 * kPiece},
      {"thirty-two pieces and a byte", 32 * kPiece + 1},
      {"a few megabytes", 3 * 1024 * 1024 + 7},
  };
  unsigned seed = 1;
  for (const Row& row : rows) {
    const std::string content = RandomBytes(row.size, seed++);
    const std::string path = File("data", content);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    const Result result = Encode(path.c_str());
    EXPECT_TRUE(result.ok) << row.name;
    EXPECT_EQ(result.out, Reference(content)) << row.name;
    EXPECT_EQ(result.size, static_cast<unsigned long>(status.st_size)) << row.name;
    EXPECT_EQ(result.size, row.size) << row.name;
    EXPECT_EQ(result.mtime, static_cast<unsigned long>(status.st_mtim.tv_sec)) << row.name;
    // The stored fraction is .987654321, so rounding to the nearest second would give 1234567891
    // and fail here.
    EXPECT_EQ(result.mtime, static_cast<unsigned long>(kMtimeSeconds)) << row.name;
  }
  EXPECT_EQ(log_.messages(), std::vector<std::string>{});
}

// A file that ends exactly on a piece boundary still gets a final call, of length 0: two pieces
// give calls of 10239, 10239 and 0. An empty file gets no call at all, which the end of the test
// checks separately.
TEST_F(FileEncoding, EncoderGetsEveryWholePieceThenTheRestInAZeroedWholeBuffer) {
  struct Row {
    const char* name;
    std::size_t size;
    std::size_t whole_pieces;
    uint32_t rest;  // length of the final call
  };
  const Row rows[] = {
      {"one byte", 1, 0, 1},
      {"one byte short of a piece", kPiece - 1, 0, kPiece - 1},
      {"one piece", kPiece, 1, 0},
      {"one piece and a byte", kPiece + 1, 1, 1},
      {"two pieces", 2 * kPiece, 2, 0},
      {"two pieces and a byte", 2 * kPiece + 1, 2, 1},
      {"three pieces and a byte", 3 * kPiece + 1, 3, 1},
  };
  for (const Row& row : rows) {
    encoder_watch.calls.clear();
    const std::string path = File("data", RandomBytes(row.size, 5));
    ASSERT_TRUE(Encode(path.c_str()).ok) << row.name;
    const std::vector<EncoderCall>& calls = encoder_watch.calls;
    // The loop below indexes by the number of calls, so a wrong count stops the test here instead
    // of producing a string of misleading length errors.
    ASSERT_EQ(calls.size(), row.whole_pieces + 1) << row.name;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const uint32_t length = i < row.whole_pieces ? kPiece : row.rest;
      EXPECT_EQ(calls[i].length, length) << row.name << ", call " << i;
      EXPECT_EQ(calls[i].buffer_size, kTextBufferSize) << row.name << ", call " << i;
      EXPECT_EQ(calls[i].options, 0u) << row.name << ", call " << i;
      EXPECT_TRUE(calls[i].buffer_zeroed) << row.name << ", call " << i;
    }
  }
  encoder_watch.calls.clear();
  ASSERT_TRUE(Encode(File("empty", "").c_str()).ok);
  EXPECT_TRUE(encoder_watch.calls.empty()) << "an empty file needs no encoding";
}

TEST_F(FileEncoding, MissingPathFailsWithItsLineAndTouchesNothing) {
  const std::string path = dir_.file("missing");
  const Result result = Encode(path.c_str());
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.out, "untouched");
  EXPECT_EQ(result.mtime, 7u);
  EXPECT_EQ(result.size, 9u);
  const std::vector<LogLine> lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, LOG_ERR);
  // The raw format is compared as well as the finished text: %m is expanded from errno, so the
  // message is right only if errno still holds the error of the failed open.
  EXPECT_EQ(lines[0].format, "%s:%d Failed to open %s, %m");
  EXPECT_EQ(log_.bodies("file"),
            std::vector<std::string>{"Failed to open " + path + ", No such file or directory"});
}

// Both paths are refused without a log line, unlike a path that does not exist, and the markers
// show that no output is reset first.
TEST_F(FileEncoding, NullOrEmptyPathFailsSilentlyAndTouchesNothing) {
  const char* const rows[] = {nullptr, ""};
  for (const char* path : rows) {
    const Result result = Encode(path);
    // A printable label for the failure messages, as a null pointer cannot be streamed as text.
    const char* name = path == nullptr ? "null path" : "empty path";
    EXPECT_FALSE(result.ok) << name;
    EXPECT_EQ(result.out, "untouched") << name;
    EXPECT_EQ(result.mtime, 7u) << name;
    EXPECT_EQ(result.size, 9u) << name;
  }
  EXPECT_EQ(log_.messages(), std::vector<std::string>{});
}

// Closes standard input while it lives and restores it afterwards.
class ClosedStandardInput {
 public:
  // The lower bound of 3 keeps the copy off the standard descriptors. If standard input is already
  // closed, the copy fails, saved_ is -1 and ok() reports it.
  ClosedStandardInput() : saved_(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3)) {
    ::close(STDIN_FILENO);
  }
  // dup2 closes whatever is on descriptor 0 before it puts the saved one back, so anything a test
  // wants to know about descriptor 0 has to be read before this runs.
  ~ClosedStandardInput() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  // A copy would restore and close the same saved descriptor a second time.
  ClosedStandardInput(const ClosedStandardInput&) = delete;
  ClosedStandardInput& operator=(const ClosedStandardInput&) = delete;
  bool ok() const { return saved_ >= 0; }

 private:
  int saved_;
};

// open returns the lowest free descriptor, so with standard input closed the file lands on 0. This
// catches code that takes 0 for "not open", which would fail the call or leave the file open.
TEST_F(FileEncoding, HostWithClosedStandardInputEncodesThroughDescriptorZero) {
  const std::string content = RandomBytes(kPiece + 1, 11);
  const std::string path = File("data", content);
  std::vector<std::string> open_on_zero;
  // The size of one piece plus a byte makes two encoder calls, so the hook records the path twice,
  // matching the two-element vector expected below.
  encoder_watch.during_call = [&] { open_on_zero.push_back(PathOf(STDIN_FILENO)); };
  Result result;
  bool zero_closed_after = false;
  {
    ClosedStandardInput closed;
    ASSERT_TRUE(closed.ok()) << std::strerror(errno);
    result = Encode(path.c_str());
    // Read inside the block, before the destructor puts standard input back on descriptor 0 and
    // hides the answer.
    zero_closed_after = ::fcntl(STDIN_FILENO, F_GETFD) == -1 && errno == EBADF;
  }
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.out, Reference(content));
  EXPECT_EQ(result.size, content.size());
  EXPECT_EQ(open_on_zero, std::vector<std::string>(2, path)) << "the file was not on descriptor 0";
  EXPECT_TRUE(zero_closed_after) << "descriptor 0 was left open";
  EXPECT_EQ(log_.messages(), std::vector<std::string>{});
}

TEST_F(FileEncoding, DescriptorIsNotInheritedByProgramsTheHostStarts) {
  const std::string path = File("data", RandomBytes(100, 12));
  std::vector<int> flags;
  // 100 bytes fit in a single encoder call, so the hook runs once and the number of flags equals
  // the number of descriptors open on the file.
  encoder_watch.during_call = [&] {
    for (const int fd : DescriptorsOn(path)) flags.push_back(::fcntl(fd, F_GETFD));
  };
  ASSERT_TRUE(Encode(path.c_str()).ok);
  ASSERT_EQ(flags.size(), 1u) << "the file should be open once while it is encoded";
  EXPECT_EQ(flags[0], FD_CLOEXEC);
}

// Opening a FIFO for reading normally waits for a writer, and only O_NONBLOCK avoids that. With no
// writer a read reports end of file, so the result is that of an empty file, with the FIFO's own
// modification time.
TEST_F(FileEncoding, FifoWithoutAWriterGivesEmptyTextAtOnce) {
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const timespec times[2] = {{kMtimeSeconds, 0}, {kMtimeSeconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, fifo.c_str(), times, 0), 0) << std::strerror(errno);
  Result result{};
  EXPECT_TRUE(zorvtest::ReturnsWithoutAWriter(fifo, [&] { result = Encode(fifo.c_str()); }))
      << "the open blocked";
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.size, 0u);
  EXPECT_EQ(result.mtime, static_cast<unsigned long>(kMtimeSeconds));
  EXPECT_TRUE(encoder_watch.calls.empty());
  EXPECT_EQ(log_.messages(), std::vector<std::string>{});
}

// A directory can be opened read-only and queried, and only read fails, with EISDIR. That is why
// size and time are filled in and the text is emptied, although the call fails.
TEST_F(FileEncoding, DirectoryFailsFromItsReadWithSizeAndTimeSet) {
  dir_.write("entry", "x");
  // Taken after the entry is written, because adding an entry changes the directory's modification
  // time and may change its size.
  struct stat status {};
  ASSERT_EQ(::stat(dir_.path().c_str(), &status), 0);
  ASSERT_GT(status.st_size, 0) << "this file system gives directories no size";
  const Result result = Encode(dir_.path().c_str());
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.size, static_cast<unsigned long>(status.st_size));
  EXPECT_EQ(result.mtime, static_cast<unsigned long>(status.st_mtim.tv_sec));
  EXPECT_TRUE(encoder_watch.calls.empty());
  const std::vector<LogLine> lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, LOG_ERR);
  EXPECT_EQ(lines[0].format, "%s:%d Failed to read %s, %m");
  EXPECT_EQ(log_.bodies("file"),
            std::vector<std::string>{"Failed to read " + dir_.path() + ", Is a directory"});
}

TEST_F(FileEncoding, FailedStatusQueryFailsWithZeroSizeAndTimeAndEmptyText) {
  const std::string path = File("data", RandomBytes(kPiece + 1, 13));
  // Armed after the file is created, so that no fstat made while writing it can use up the
  // failure.
  fail_next_fstat = true;
  const Result result = Encode(path.c_str());
  EXPECT_FALSE(result.ok);
  // Empty and zero instead of the markers: the outputs have been reset by the time the status
  // query fails, unlike after a failed open.
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.size, 0u);
  EXPECT_EQ(result.mtime, 0u);
  EXPECT_TRUE(encoder_watch.calls.empty());
  const std::vector<LogLine> lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, LOG_ERR);
  EXPECT_EQ(lines[0].format, "%s:%d fstat fail");
}

TEST_F(FileEncoding, FileShortenedDuringEncodingFailsWithNoDataAndKeepsEarlierText) {
  const std::string content = RandomBytes(kBeyondOneRead, 14);
  const std::string path = File("data", content);
  // Cut the file at its first encoder call, when the first read is done.
  encoder_watch.during_call = [&] {
    // The call is already recorded when the hook runs, so 1 means the first call. Cutting to 5000
    // bytes puts the end of the file behind what has been read, and the next read finds end of
    // file short of the recorded size.
    if (encoder_watch.calls.size() == 1) {
      EXPECT_EQ(::truncate(path.c_str(), 5000), 0);
    }
  };
  const Result result = Encode(path.c_str());
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.size, content.size()) << "the size is the one taken at the start";
  EXPECT_EQ(result.mtime, static_cast<unsigned long>(kMtimeSeconds));
  ASSERT_FALSE(result.out.empty());
  EXPECT_LT(result.out.size(), Reference(content).size());
  EXPECT_EQ(result.out.size() % kPieceTextLength, 0u) << "only whole pieces were encoded";
  // Turns the text length back into bytes: 13652 / 4 * 3 = 10239 for each piece. This holds
  // because whole pieces carry no padding.
  EXPECT_EQ(result.out, Reference(content.substr(0, result.out.size() / 4 * 3)));
  const std::vector<LogLine> lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, LOG_ERR);
  EXPECT_EQ(lines[0].format, "%s:%d Failed to read %s, %m");
  EXPECT_EQ(log_.bodies("file"),
            std::vector<std::string>{"Failed to read " + path + ", No data available"});
}

// Reading a memory-mapped file past an end that has moved raises SIGBUS and kills the process.
// Plain reads just come up short, so each round has to end either in the full text or in a logged
// failure.
TEST_F(FileEncoding, FileShortenedAndRegrownByAnotherThreadNeverEndsTheProcess) {
  const std::string content = RandomBytes(4 * 1024 * 1024 + 1, 15);
  // 4194305 / 3 = 1398101 bytes stay in place throughout, so the file is never shorter than this.
  const std::size_t cut = content.size() / 3;
  const std::string path = File("data", content);
  std::atomic<bool> stop{false};
  std::thread resizer([&] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    while (!stop) {
      // Regrown with its own bytes, so any byte read is the original one.
      if (::ftruncate(fd, static_cast<off_t>(cut)) != 0) break;
      // The write starts exactly at the cut and extends the file as it goes, so the encoder may
      // see a size anywhere from the cut to the full length, with no gap of zeros.
      const std::size_t tail = content.size() - cut;
      if (::pwrite(fd, content.data() + cut, tail, static_cast<off_t>(cut)) !=
          static_cast<ssize_t>(tail))
        break;
    }
    ::close(fd);
  });
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    log_.clear();
    const Result result = Encode(path.c_str());
    ASSERT_TRUE(result.size >= cut && result.size <= content.size())
        << "round " << round << ": size " << result.size;
    // Built from the size this round reported, since that is the length the encoder committed to.
    // The modification time is not compared, as the other thread keeps changing it.
    const std::string expected = Reference(content.substr(0, result.size));
    if (result.ok) {
      EXPECT_EQ(result.out, expected) << "round " << round;
      EXPECT_EQ(log_.messages(), std::vector<std::string>{}) << "round " << round;
    } else {
      // The text must be a prefix of the expected one. An empty text passes too, for a failure
      // before any piece was encoded.
      EXPECT_EQ(expected.compare(0, result.out.size(), result.out), 0)
          << "round " << round << ": the text before the failure is wrong";
      EXPECT_EQ(log_.bodies("file"),
                std::vector<std::string>{"Failed to read " + path + ", No data available"})
          << "round " << round;
    }
  }
  // Must come before the join, since the resizer loops until it sees the flag. The join in turn
  // has to come before the locals it captured by reference go away.
  stop = true;
  resizer.join();
}

// For 3 * 10239 + 1 bytes the calls are three whole pieces and one byte, so failing call 2 keeps
// one piece of text and failing call 4 keeps three. For 2 * 10239 bytes, call 3 has length 0, and
// a zero result there counts as a failure as well.
TEST_F(FileEncoding, EncoderFailureStopsWithTheTextOfThePiecesBefore) {
  struct Row {
    const char* name;
    std::size_t size;
    std::size_t fail_call;
    std::size_t bytes_before;  // bytes whose text `out` keeps
  };
  const Row rows[] = {
      {"second whole piece", 3 * kPiece + 1, 2, kPiece},
      {"last piece", 3 * kPiece + 1, 4, 3 * kPiece},
      {"empty last piece", 2 * kPiece, 3, 2 * kPiece},
      {"only piece", 5, 1, 0},
  };
  std::map<std::string, int> line_of;
  for (const Row& row : rows) {
    // fail_call counts from the start of calls, so the calls of the row before have to be dropped
    // for the number to hold.
    encoder_watch = EncoderWatch{};
    encoder_watch.fail_call = row.fail_call;
    log_.clear();
    const std::string content = RandomBytes(row.size, 16);
    const std::string path = File("data", content);
    const Result result = Encode(path.c_str());
    EXPECT_FALSE(result.ok) << row.name;
    EXPECT_EQ(result.out, Reference(content.substr(0, row.bytes_before))) << row.name;
    EXPECT_EQ(result.size, row.size) << row.name;
    EXPECT_EQ(result.mtime, static_cast<unsigned long>(kMtimeSeconds)) << row.name;
    EXPECT_EQ(encoder_watch.calls.size(), row.fail_call) << row.name << ": went on after it";
    const std::vector<LogLine> lines = log_.lines();
    ASSERT_EQ(lines.size(), 1u) << row.name;
    EXPECT_EQ(lines[0].priority, LOG_ERR) << row.name;
    EXPECT_EQ(lines[0].format, "%s:%d Failed to encode file %s") << row.name;
    EXPECT_EQ(log_.bodies("file"), std::vector<std::string>{"Failed to encode file " + path})
        << row.name;
    // Kept by row name so that the lines can be compared with each other after the loop. No
    // absolute line number is expected, so the encoder's source can move without breaking this
    // test.
    line_of[row.name] = LineOf(lines[0].message);
  }
  EXPECT_NE(line_of["second whole piece"], line_of["last piece"])
      << "whole pieces and the last piece fail in statements of their own";
  // A final call of length 0 goes through the same statement as one that carries bytes.
  EXPECT_EQ(line_of["last piece"], line_of["empty last piece"]);
}

}  // namespace
