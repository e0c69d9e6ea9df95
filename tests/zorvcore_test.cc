// SPDX-License-Identifier: Apache-2.0
// The core library stand-in: program start and close, encryption, key files
// and configuration lookup.
#include "zorvcore/zorvcore.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "key_file.h"
#include "support/fifo.h"
#include "support/launcher.h"
#include "support/no_new_processes.h"
#include "support/temp_dir.h"

// RunKeygen passes this to posix_spawnp so that the tool runs in the test's own environment; POSIX
// leaves the declaration of environ to the program that uses it.
extern char** environ;

namespace {

using zorvtest::ReadStream;
using zorvtest::TempDir;


// Runs `program` with `args` through TOLRAPopen; returns its output and wait status.
struct Ran {
  std::string output;
  int status;
};
// The arguments go through C varargs, so each must already be a C string; a std::string has to be
// passed as c_str(). The closing null is cast to char* because varargs convert nothing to a
// parameter type. If the start fails the status is -1, which the Linux wait macros read as neither
// exited nor killed, so callers' status checks fail too.
template <typename... Args>
Ran RunProgram(const std::string& program, Args... args) {
  FILE* stream = TOLRAPopen(program.c_str(), "r", args..., static_cast<char*>(nullptr));
  EXPECT_NE(stream, nullptr) << program << ": " << std::strerror(errno);
  if (stream == nullptr) return {"", -1};
  Ran ran;
  // The output is read before the close, so a child that prints more than a pipe holds can finish
  // instead of waiting for a reader.
  ran.output = ReadStream(stream);
  ran.status = TOLRAPclose(stream);
  return ran;
}

// Restores a signal's disposition when it goes out of scope.
class SignalDisposition {
 public:
  // The old action is stored in saved_ by the same sigaction call that installs the new one, so
  // there is no moment between reading and replacing it. Dispositions belong to the whole process,
  // not the thread; two objects for different signals can live side by side, as in
  // ChildStartsWithDefaultSignalsAndAnEmptyMask.
  SignalDisposition(int signal, void (*handler)(int)) : signal_(signal) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, &saved_);
  }
  ~SignalDisposition() { sigaction(signal_, &saved_, nullptr); }

 private:
  int signal_;
  struct sigaction saved_;
};

TEST(ProgramStart, PassesArgumentsVerbatimWithoutAShell) {
  TempDir dir;
  const std::string marker = dir.file("should-not-exist");
  // The script brackets every argument it receives, which makes the empty last one visible as
  // "[]"; without the brackets a dropped empty argument would print the same as a kept one.
  const std::string program = dir.script("args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done");
  // Any shell on the way would run one of the two touch commands, through the semicolon or through
  // the command substitution, and so create the marker that the last check looks for.
  const std::string hostile = "; touch " + marker + " $(touch " + marker + ")";
  const Ran ran = RunProgram(program, "one", hostile.c_str(), "");
  EXPECT_EQ(ran.output, "[one][" + hostile + "][]");
  EXPECT_TRUE(WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 0);
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

TEST(ProgramStart, ReportsWhyAProgramCannotStart) {
  TempDir dir;
  const std::string not_executable = dir.write("plain", "#!/bin/sh\necho hi\n", 0644);
  // The literal is split because a hexadecimal escape takes in every hex digit that follows, and
  // the E of "ELF" is one. The length 12 is the byte 0x7f plus the 11 characters of "ELF garbage".
  // The file starts like an ELF program but has no usable header, so the kernel answers ENOEXEC.
  const std::string garbage = dir.write("garbage",
                                        std::string("\x7f"
                                                    "ELF garbage",
                                                    12),
                                        0755);
  struct Row {
    const char* name;
    std::string program;
    const char* mode;
    int error;
  } rows[] = {
      {"missing", dir.file("missing"), "r", ENOENT},
      {"not executable", not_executable, "r", EACCES},
      {"a directory", dir.path(), "r", EACCES},
      {"not a program", garbage, "r", ENOEXEC},
      // Never run through a shell, unlike execvp and posix_spawnp.
      {"a script without a #! line", dir.write("no-line", "echo hi\n", 0755), "r", ENOEXEC},
      {"an empty file", dir.write("empty", "", 0755), "r", ENOEXEC},
      {"a script naming a missing interpreter",
       dir.write("lost", "#!/nonexistent/sh\necho hi\n", 0755), "r", ENOENT},
      {"write mode", "/bin/true", "w", EINVAL},
  };
  // A successful start first sets the kept error to 0 and creates whatever the library holds open
  // from then on. Counting descriptors before it would make that lasting descriptor look like a
  // leak of the failing starts below.
  zorvtest::StartCoreOnce();
  EXPECT_EQ(TOLRAPopenLastStartError(), 0) << "after a start";
  const int fds = zorvtest::CountOpenFds();
  for (const Row& row : rows) {
    errno = 0;
    EXPECT_EQ(TOLRAPopen(row.program.c_str(), row.mode, static_cast<char*>(nullptr)), nullptr)
        << row.name;
    EXPECT_EQ(errno, row.error) << row.name;
    // Clearing errno between the two checks shows that TOLRAPopenLastStartError returns a value
    // the library kept, not the current errno.
    errno = 0;
    EXPECT_EQ(TOLRAPopenLastStartError(), row.error) << row.name;
  }
  // A null program name is refused with EINVAL before anything is started, and it is kept as the
  // last start error like the failures in the table.
  EXPECT_EQ(TOLRAPopen(nullptr, "r", static_cast<char*>(nullptr)), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(TOLRAPopenLastStartError(), EINVAL);
  EXPECT_EQ(zorvtest::CountOpenFds(), fds);
  EXPECT_FALSE(zorvtest::HasChildren());
  zorvtest::StartCoreOnce();
  EXPECT_EQ(TOLRAPopenLastStartError(), 0) << "a start clears it";
}

TEST(ProgramStart, ReportsEagainWhenNoProcessCanBeMade) {
  // The checks run in a child process that cannot create processes, and their outcome comes back
  // as text: empty for success, "skip: " and a reason where the condition could not be set up,
  // otherwise the failures.
  const std::string failure = zorvtest::InChildWithoutNewProcesses([] {
    const int fds = zorvtest::CountOpenFds();
    errno = 0;
    EXPECT_EQ(TOLRAPopen("/bin/true", "r", static_cast<char*>(nullptr)), nullptr);
    EXPECT_EQ(errno, EAGAIN) << std::strerror(errno);
    EXPECT_EQ(TOLRAPopenLastStartError(), EAGAIN);
    // The cancel descriptor is made before the spawn and stays.
    EXPECT_LE(zorvtest::CountOpenFds(), fds + 1);
    EXPECT_FALSE(zorvtest::HasChildren());
  });
  // rfind with position 0 can match only at the very start, so this is a "starts with" test;
  // substr(6) then drops the six characters of "skip: ".
  if (failure.rfind("skip: ", 0) == 0) GTEST_SKIP() << failure.substr(6);
  EXPECT_EQ(failure, "");
}

TEST(ProgramStart, ErrorOfAProgramThatCannotStartIsKeptPerThread) {
  TempDir dir;
  const std::string empty = dir.write("empty", "", 0755);
  ASSERT_EQ(TOLRAPopen(empty.c_str(), "r", static_cast<char*>(nullptr)), nullptr);
  // Starting from -1 makes the 0 expected below a value the other thread really fetched. Its
  // successful start clears only its own error; this thread must still see ENOEXEC afterwards.
  int other = -1;
  std::thread([&other] {
    zorvtest::StartCoreOnce();
    other = TOLRAPopenLastStartError();
  }).join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(TOLRAPopenLastStartError(), ENOEXEC);
}

// What a start from a pthread key's destructor found. Those destructors run
// after the thread's C++ thread_local objects are destroyed, as atexit
// handlers run after the main thread's.
struct LateStart {
  std::string output;
  int status = -1;
  int error = 0;
};
// Written by StartLate on a thread that is ending and read by the test only after join(), which
// orders the two without a lock. The value is also what the tests store under the key, since the
// destructor needs some non-null pointer.
LateStart late_start;

// Error is set on a failure and not reset by a later success, so a test that runs this on many
// threads still sees one failed start at the end. Output and status are those of the latest start
// that worked.
void StartLate(void*) {
  FILE* stream = TOLRAPopen("/bin/echo", "r", "late", static_cast<char*>(nullptr));
  if (stream == nullptr) {
    late_start.error = errno;
    return;
  }
  late_start.output = ReadStream(stream);
  late_start.status = TOLRAPclose(stream);
}

TEST(ProgramStart, WorksFromAThreadsLastDestructors) {
  pthread_key_t key;
  ASSERT_EQ(pthread_key_create(&key, StartLate), 0);
  std::thread([key] {
    pthread_setspecific(key, &late_start);  // any value but null runs the destructor
    zorvtest::StartCoreOnce();              // an earlier start on the same thread
  }).join();
  // The key is deleted only after the join: pthread_key_delete calls no destructors, and a thread
  // that ended after the deletion would no longer run StartLate.
  pthread_key_delete(key);
  EXPECT_EQ(late_start.error, 0) << std::strerror(late_start.error);
  EXPECT_EQ(late_start.output, "late\n");
  EXPECT_TRUE(WIFEXITED(late_start.status) && WEXITSTATUS(late_start.status) == 0)
      << late_start.status;
}

// The size of the process's address space in KiB (VmSize), -1 when unknown.
long AddressSpaceKib() {
  std::ifstream status("/proc/self/status");
  std::string name;
  long value = -1;
  while (status >> name) {
    if (name == "VmSize:" && status >> value) return value;
  }
  return -1;
}

// A thread whose first start comes from a pthread key's destructor gives its
// child stack back when it ends, as other threads do. The threads run one
// after the other, so the C library takes the same thread stack for each.
TEST(ProgramStart, ThreadsFirstStartingFromAKeyDestructorKeepNoStack) {
  pthread_key_t key;
  ASSERT_EQ(pthread_key_create(&key, StartLate), 0);
  // Unlike WorksFromAThreadsLastDestructors, the thread makes no start of its own before it ends,
  // so whatever the library sets up per thread is first set up inside the key's destructor, after
  // the usual moment for cleaning it up has gone.
  const auto run_one = [key] {
    std::thread([key] { pthread_setspecific(key, &late_start); }).join();
  };
  // The first few runs may grow the address space once, for example for a thread stack that the C
  // library then reuses. Taking the baseline after them leaves only growth that repeats with every
  // thread.
  for (int warm_up = 0; warm_up < 4; ++warm_up) run_one();
  const long before = AddressSpaceKib();
  constexpr long kThreads = 200;
  constexpr long kChildStackKib = 64;
  for (long thread = 0; thread < kThreads; ++thread) run_one();
  // With 200 threads and 64 KiB each, a stack kept per thread would add 12,800 KiB. The limit is a
  // quarter of that, 3,200 KiB, which leaves room for allocator noise but not for such a leak.
  const long grown = AddressSpaceKib() - before;
  pthread_key_delete(key);
  EXPECT_EQ(late_start.error, 0) << std::strerror(late_start.error);
  EXPECT_EQ(late_start.output, "late\n");
  ASSERT_GE(before, 0);
  // One stack kept per thread would be kThreads * kChildStackKib.
  EXPECT_LT(grown, kThreads * kChildStackKib / 4) << grown << " KiB more after " << kThreads
                                                  << " threads";
}

TEST(ProgramStart, ChildInheritsOnlyTheStandardDescriptors) {
  TempDir dir;
  const std::string secret = dir.write("host-secret", "x");
  // A descriptor without close-on-exec passes through a plain exec, so it stays out of the child
  // only if the start itself closes it. The pipe below is made the same way.
  const int leaky = ::open(secret.c_str(), O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(leaky, 0);
  int other_pipe[2];
  ASSERT_EQ(::pipe(other_pipe), 0);
  struct stat pipe_status;
  // The inode number identifies this pipe in the child's listing, where /proc shows a pipe as
  // "pipe:[inode]". The child's own standard output is a pipe as well, so looking for the word
  // "pipe" alone could not tell them apart.
  ASSERT_EQ(::fstat(other_pipe[0], &pipe_status), 0);
  const Ran ran = RunProgram("/bin/ls", "-l", "/proc/self/fd/");
  ::close(leaky);
  ::close(other_pipe[0]);
  ::close(other_pipe[1]);
  // This positive check comes first because the two below look for missing text, and an empty
  // listing from a failed ls would satisfy both of them.
  EXPECT_NE(ran.output.find(" 1 -> pipe:"), std::string::npos) << ran.output;
  EXPECT_EQ(ran.output.find("host-secret"), std::string::npos) << ran.output;
  EXPECT_EQ(ran.output.find("pipe:[" + std::to_string(pipe_status.st_ino) + "]"), std::string::npos)
      << ran.output;
}

TEST(ProgramStart, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
  // Ignored signals and the blocked mask both survive an exec, so the child begins clean only if
  // the start resets them. The host therefore ignores two signals and blocks a third before
  // running grep on the child's own status.
  SignalDisposition ignore_pipe(SIGPIPE, SIG_IGN);
  SignalDisposition ignore_term(SIGTERM, SIG_IGN);
  sigset_t blocked;
  sigset_t saved;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, &saved);
  const Ran ran = RunProgram("/bin/grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status");
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  // The masks are hexadecimal bit sets, signal n at bit n-1; the C library keeps
  // its own real-time signals (32 and up) to itself, so only 1 to 31 count.
  const std::size_t blocked_at = ran.output.find("SigBlk:\t");
  const std::size_t ignored_at = ran.output.find("SigIgn:\t");
  ASSERT_NE(blocked_at, std::string::npos) << ran.output;
  ASSERT_NE(ignored_at, std::string::npos) << ran.output;
  constexpr unsigned long long kStandardSignals = 0x7fffffffULL;
  // "SigBlk:\t" and "SigIgn:\t" are 8 characters long, and 16 hexadecimal digits follow. The mask
  // 0x7fffffff keeps bits 0 to 30, that is signals 1 to 31. If SIGUSR1, number 10 on x86 and ARM,
  // were still blocked, bit 9 would leave 0x200 here.
  EXPECT_EQ(std::stoull(ran.output.substr(blocked_at + 8, 16), nullptr, 16) & kStandardSignals, 0u);
  EXPECT_EQ(std::stoull(ran.output.substr(ignored_at + 8, 16), nullptr, 16) & kStandardSignals, 0u);
}

TEST(ProgramClose, ReturnsTheWaitStatus) {
  TempDir dir;
  const Ran exited = RunProgram(dir.script("exit3", "echo out; exit 3"));
  EXPECT_EQ(exited.output, "out\n");
  ASSERT_TRUE(WIFEXITED(exited.status));
  EXPECT_EQ(WEXITSTATUS(exited.status), 3);
  // Inside the script $$ is the shell's own process id, so the started program itself dies of the
  // signal. The raw wait status has to tell this apart from an exit: exit 3 is 0x300 on Linux,
  // while a kill sets the low bits.
  const Ran killed = RunProgram(dir.script("killed", "kill -KILL $$"));
  ASSERT_TRUE(WIFSIGNALED(killed.status));
  EXPECT_EQ(WTERMSIG(killed.status), SIGKILL);
}

TEST(ProgramClose, HostIgnoringChildSignalsGetsNoHangAndNoZombie) {
  // While SIGCHLD is ignored the kernel discards ended children itself, so no status is left to
  // collect and waiting ends with ECHILD. The close has to report that as -1 rather than wait on
  // or invent a status.
  SignalDisposition ignore_children(SIGCHLD, SIG_IGN);
  TempDir dir;
  FILE* stream =
      TOLRAPopen(dir.script("short", "echo done").c_str(), "r", static_cast<char*>(nullptr));
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(ReadStream(stream), "done\n");
  errno = 0;
  EXPECT_EQ(TOLRAPclose(stream), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(zorvtest::HasChildren());
}

TEST(ProgramClose, RefusesAStreamItDidNotOpen) {
  FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  errno = 0;
  EXPECT_EQ(TOLRAPclose(stream), -1);
  EXPECT_EQ(errno, EINVAL);
  // The refused close leaves the stream open and still owned by the caller, so it is closed here.
  std::fclose(stream);
}

TEST(ProgramStart, WorksInAHostWithoutStandardDescriptors) {
  TempDir dir;
  const std::string program = dir.script("hello", "echo hello");
  // With 0 and 1 closed, the pipe of the next start can receive exactly those numbers, which are
  // also the ones the child needs for its standard input and output. A start that moves
  // descriptors carelessly would then close or overwrite its own pipe end.
  const int saved_in = ::dup(0);
  const int saved_out = ::dup(1);
  ::close(0);
  ::close(1);
  FILE* stream = TOLRAPopen(program.c_str(), "r", static_cast<char*>(nullptr));
  std::string output;
  int status = -1;
  if (stream != nullptr) {
    output = ReadStream(stream);
    status = TOLRAPclose(stream);
  }
  ::dup2(saved_in, 0);
  ::dup2(saved_out, 1);
  ::close(saved_in);
  ::close(saved_out);
  // Assertions wait until descriptors 0 and 1 are back: a failure message needs standard output,
  // and an ASSERT that returned earlier would leave the rest of the test program without them.
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(output, "hello\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ProgramStart, LeavesNoDescriptorOrChildBehindOverManyRuns) {
  TempDir dir;
  const std::string program = dir.script("p", "echo x");
  // The first start may open a descriptor that stays for the life of the process, so it happens
  // before the count. After that, even one descriptor lost per run would show as 200 more.
  zorvtest::StartCoreOnce();
  const int fds = zorvtest::CountOpenFds();
  for (int i = 0; i < 200; ++i) RunProgram(program);
  EXPECT_EQ(zorvtest::CountOpenFds(), fds);
  EXPECT_FALSE(zorvtest::HasChildren());
}

// --- Encryption -----------------------------------------------------------

class Crypt : public ::testing::Test {
 protected:
  // The key file is one setting for the whole process. Tests are free to point it elsewhere, and
  // TearDown sets it back to the path remembered here.
  void SetUp() override { key_file_ = zorvtest::UseTestKey(); }
  void TearDown() override { TOLRACryptSetKeyFile(key_file_.c_str()); }

  // The bound is exact and counts the closing null, as does the returned length. For "hello" the
  // sealed bytes are 16 of tag, 1 of version and 5 of text, 22 in all; Base64 makes 32 characters
  // of them, so both numbers are 33 and the returned string has 32. A refused call gives an empty
  // string.
  static std::string Encrypt(const std::string& text) {
    std::string buffer(TOLRACryptSzEncryptBound(text.size()), '\0');
    const int64_t written = TOLRACryptSzEncrypt(text.c_str(), &buffer[0], buffer.size());
    EXPECT_EQ(written, static_cast<int64_t>(buffer.size())) << std::hex << TOLRAErrGet();
    buffer.resize(written > 0 ? static_cast<std::size_t>(written - 1) : 0);
    return buffer;
  }

  // Decrypts and returns the result, the error code and the decrypted text.
  struct Decrypted {
    int64_t result;
    uint32_t error;
    std::string text;
  };
  static Decrypted TryDecrypt(const std::string& encrypted) {
    // The '#' filling lets a test see whether a refused text was partly written: on failure the
    // whole buffer is returned, not an empty text. It is longer than any plain text can be, as
    // Base64 only makes the input larger.
    std::string buffer(encrypted.size() + 16, '#');
    const int64_t result = TOLRACryptSzDecrypt(encrypted.c_str(), &buffer[0], buffer.size());
    // The braces evaluate from left to right, and the error code is fetched straight after the
    // call, before another library call could replace it. A positive result counts the closing
    // null, which substr drops.
    return {result, TOLRAErrGet(), result > 0 ? buffer.substr(0, result - 1) : buffer};
  }

  std::string key_file_;
};

std::string KeyBytes(const std::string& key_file) {
  // Only the first 128 characters count, so a closing newline is left out. Each pair of digits
  // becomes one byte, for example "4f" becomes 79, which gives the 64 bytes AES-256-SIV needs: two
  // keys of 32 bytes.
  std::string hex = zorvtest::ReadFile(key_file).substr(0, 128);
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// AES-256-SIV of `plain` made here, independently of the library's code.
std::string ReferenceSiv(const std::string& key, const std::string& plain) {
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(
      EVP_CIPHER_fetch(nullptr, "AES-256-SIV", nullptr), EVP_CIPHER_free);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  // The layout is the 16-byte tag first and the ciphertext after it, although the tag is known
  // only at the end. Space for it is kept in front, and the cipher writes from offset 16.
  std::string sealed(16 + plain.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(&sealed[16]);
  int n = 0;
  EXPECT_EQ(
      EVP_EncryptInit_ex2(ctx.get(), cipher.get(),
                          reinterpret_cast<const unsigned char*>(key.data()), nullptr, nullptr),
      1);
  // The whole text goes in with one call because SIV derives its starting counter from all of the
  // plain text, so no ciphertext can be made before the last byte is known.
  EXPECT_EQ(
      EVP_EncryptUpdate(ctx.get(), out, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())),
      1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out + n, &n), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, &sealed[0]), 1);
  // Four characters for every started group of three bytes, plus one for the null that
  // EVP_EncodeBlock writes. For a version byte and "a", 18 sealed bytes give 24 characters and a
  // 25-byte buffer; the resize below takes the null off again.
  std::string text(4 * ((sealed.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]),
                                     reinterpret_cast<const unsigned char*>(sealed.data()),
                                     static_cast<int>(sealed.size()));
  text.resize(length);
  return text;
}

TEST_F(Crypt, RoundTripsTextsOfEveryShape) {
  // Byte 0 is left out because the library takes its input as a null-terminated string and would
  // stop there.
  std::string every_byte;
  for (int c = 1; c < 256; ++c) every_byte += static_cast<char>(c);
  const struct {
    const char* name;
    std::string text;
  } rows[] = {
      {"empty", ""},        {"one byte", "1"},          {"two bytes", "12"},
      {"line", "cpu 42\n"}, {"every byte", every_byte}, {"large", std::string(300000, 'z')},
  };
  for (const auto& row : rows) {
    const std::string encrypted = Encrypt(row.text);
    EXPECT_EQ(encrypted.size() + 1, TOLRACryptSzEncryptBound(row.text.size())) << row.name;
    EXPECT_EQ(encrypted.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos)
        << row.name;
    const Decrypted decrypted = TryDecrypt(encrypted);
    EXPECT_EQ(decrypted.result, static_cast<int64_t>(row.text.size() + 1)) << row.name;
    EXPECT_EQ(decrypted.text, row.text) << row.name;
  }
}

TEST_F(Crypt, IsDeterministicAes256SivOverAVersionByteAndTheText) {
  const std::string key = KeyBytes(key_file_);
  for (const std::string text : {"", "a", "some collector output\n"}) {
    // The version byte is part of the plain text that is sealed, not a prefix in front of the
    // Base64, so the tag protects it as well.
    EXPECT_EQ(Encrypt(text), ReferenceSiv(key, "\x01" + text)) << text;
    EXPECT_EQ(Encrypt(text), Encrypt(text));
  }
  // Texts whose last block S2V pads (shorter than a block) or folds in whole.
  for (std::size_t length = 0; length <= 40; ++length) {
    // With the version byte in front, lengths 0 to 40 seal 1 to 41 bytes. A length of 15 fills one
    // 16-byte block exactly and 31 fills two, so the cases on both sides of each block edge are
    // covered.
    const std::string text(length, static_cast<char>('A' + length % 26));
    EXPECT_EQ(Encrypt(text), ReferenceSiv(key, "\x01" + text)) << length;
  }
  // Long texts are encoded in place in pieces; lengths around the last piece.
  for (const std::size_t length : {78u, 79u, 80u, 81u, 82u, 1000u, 300001u}) {
    // The lengths 78 to 82 seal 95 to 99 bytes and so meet every Base64 ending: 95 leaves two
    // bytes over and gets one '=', 96 divides by three and gets none, 97 leaves one and gets two.
    std::string text(length, '\0');
    for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(Encrypt(text), ReferenceSiv(key, "\x01" + text)) << length;
  }
  EXPECT_NE(Encrypt("a"), Encrypt("b"));
}

TEST_F(Crypt, TakesAnotherKeyAtTheNextCall) {
  TempDir dir;
  const std::string first_file = key_file_;
  const std::string second_file = dir.write("second.key", std::string(128, 'c') + "\n", 0600);
  const std::string first = KeyBytes(first_file);
  const std::string second = KeyBytes(second_file);
  const std::string text = "collector output";
  const std::string under_first = Encrypt(text);
  EXPECT_EQ(under_first, ReferenceSiv(first, "\x01" + text));
  TOLRACryptSetKeyFile(second_file.c_str());
  EXPECT_EQ(Encrypt(text), ReferenceSiv(second, "\x01" + text));
  // A text made under the first key is refused under the second as failing authentication, and
  // becomes readable again once the first key file is set. Nothing in the text says which key it
  // belongs to.
  const Decrypted refused = TryDecrypt(under_first);
  EXPECT_EQ(refused.result, 0);
  EXPECT_EQ(refused.error, static_cast<uint32_t>(TOLRA_ERR_AUTHENTICATION));
  TOLRACryptSetKeyFile(first_file.c_str());
  EXPECT_EQ(TryDecrypt(under_first).text, text);

  // Threads encrypting while the key changes under them: every text is the
  // text of one key or the other, never of a mixture.
  constexpr int kThreads = 4;
  constexpr int kTexts = 100;
  // All inner vectors exist before the first thread starts, and each thread appends only to its
  // own, so the outer vector never moves and no lock is needed. The texts are read after the
  // joins.
  std::vector<std::vector<std::string>> made(kThreads);
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, &text, &finished, t] {
      for (int i = 0; i < kTexts; ++i) made[t].push_back(Encrypt(text));
      ++finished;
    });
  }
  // The keys are switched for as long as any thread is still encrypting, so the changes overlap
  // the work however fast the machine is. The loop can end on either key, hence the reset after
  // the joins.
  for (int i = 0; finished < kThreads; ++i) {
    TOLRACryptSetKeyFile((i % 2 == 0 ? second_file : first_file).c_str());
    std::this_thread::yield();
  }
  for (std::thread& thread : threads) thread.join();
  TOLRACryptSetKeyFile(first_file.c_str());
  // Encryption is deterministic, so one text has exactly one valid result per key. That makes a
  // half-replaced key visible: its output would equal neither of these two strings.
  const std::string of_first = ReferenceSiv(first, "\x01" + text);
  const std::string of_second = ReferenceSiv(second, "\x01" + text);
  for (const std::vector<std::string>& texts : made) {
    for (const std::string& encrypted : texts) {
      EXPECT_TRUE(encrypted == of_first || encrypted == of_second) << encrypted;
    }
  }
}

TEST_F(Crypt, RefusesATooSmallBufferWithoutWritingPastIt) {
  const std::string text = "hello";
  const std::size_t bound = TOLRACryptSzEncryptBound(text.size());
  // Eight extra bytes behind the permitted size catch a write past the end. "hello" needs 33 bytes
  // and is offered 32; all 41 bytes must still be '#' afterwards, so a refusal leaves no partial
  // text either.
  std::string buffer(bound + 8, '#');
  EXPECT_EQ(TOLRACryptSzEncrypt(text.c_str(), &buffer[0], bound - 1), 0);
  EXPECT_EQ(TOLRAErrGet(), static_cast<uint32_t>(TOLRA_ERR_BUFFER_TOO_SMALL));
  EXPECT_EQ(buffer, std::string(bound + 8, '#'));
  EXPECT_GT(std::strlen(TOLRAErrorGetFile()), 0u);
  EXPECT_GT(TOLRAErrorGetLine(), 0);
  // An empty text with no buffer at all, as a program that printed nothing would give.
  char none = '#';
  // Even an empty text seals to 17 bytes and needs 25 characters of buffer with the null. A size
  // of 0 is therefore refused, and the single byte behind the pointer must stay as it was.
  EXPECT_EQ(TOLRACryptSzEncrypt("", &none, 0), 0);
  EXPECT_EQ(none, '#');

  const std::string encrypted = Encrypt(text);
  std::string plain(text.size() + 4, '#');
  // Five bytes would hold the letters of "hello" but not the closing null, so the call is refused
  // rather than returning an unterminated text.
  EXPECT_EQ(TOLRACryptSzDecrypt(encrypted.c_str(), &plain[0], text.size()), 0);
  EXPECT_EQ(TOLRAErrGet(), static_cast<uint32_t>(TOLRA_ERR_BUFFER_TOO_SMALL));
  EXPECT_EQ(plain, std::string(text.size() + 4, '#'));
}

TEST_F(Crypt, RejectsEveryAlteredText) {
  const std::string key = KeyBytes(key_file_);
  // The 16 characters seal to 33 bytes, which makes 44 Base64 characters without padding. The
  // table's truncations build on this: 40 characters are still well-formed Base64 and fail only at
  // the tag, while 43 are not whole groups and fail as bad input.
  const std::string good = Encrypt("collector output");
  std::string flipped_iv = good;
  // The replacement is chosen by the current character, so the text really changes even if it
  // already had an 'A' there. The first character carries the top six bits of the tag's first
  // byte.
  flipped_iv[0] = flipped_iv[0] == 'A' ? 'B' : 'A';
  std::string flipped_body = good;
  // Character 30 holds bits 180 to 185, which lie in bytes 22 and 23. The tag ends at byte 15, so
  // this alters the ciphertext only.
  flipped_body[30] = flipped_body[30] == 'A' ? 'B' : 'A';
  // The "unknown version" text is sealed correctly with the right key, so its tag matches and the
  // refusal comes from the version byte, as bad input. Its literal is split after "\x02", and the
  // last one after "\x01", because the 'c' of "collector" is a hex digit and would join the
  // escape.
  const struct {
    const char* name;
    std::string text;
    uint32_t error;
  } rows[] = {
      {"iv altered", flipped_iv, TOLRA_ERR_AUTHENTICATION},
      {"ciphertext altered", flipped_body, TOLRA_ERR_AUTHENTICATION},
      {"truncated by a group", good.substr(0, good.size() - 4), TOLRA_ERR_AUTHENTICATION},
      {"truncated by a character", good.substr(0, good.size() - 1), TOLRA_ERR_BAD_INPUT},
      {"empty", "", TOLRA_ERR_BAD_INPUT},
      {"shorter than an iv", "AAAAAAAAAAAAAAAAAAAA", TOLRA_ERR_BAD_INPUT},
      {"not base64", std::string(good.size(), '*'), TOLRA_ERR_BAD_INPUT},
      {"line break inside", good.substr(0, 8) + "\n" + good.substr(8), TOLRA_ERR_BAD_INPUT},
      {"unknown version",
       ReferenceSiv(key,
                    "\x02"
                    "collector output"),
       TOLRA_ERR_BAD_INPUT},
      {"another key",
       ReferenceSiv(std::string(64, 'k'),
                    "\x01"
                    "collector output"),
       TOLRA_ERR_AUTHENTICATION},
  };
  for (const auto& row : rows) {
    const Decrypted decrypted = TryDecrypt(row.text);
    EXPECT_EQ(decrypted.result, 0) << row.name;
    EXPECT_EQ(decrypted.error, row.error) << row.name;
    // Every refusal must leave the buffer as it was, including those found only after deciphering,
    // so a caller never holds text that failed authentication.
    EXPECT_EQ(decrypted.text, std::string(row.text.size() + 16, '#')) << row.name << ": written";
  }
}

// Texts are decoded and deciphered a piece of 12,288 bytes at a time, twice:
// every length around the tag, the version byte and the pieces' edges comes
// back whole and is what AES-256-SIV makes; a text altered or made no Base64
// in its last piece is refused with its own code and the buffer untouched;
// and a buffer one byte short is refused as such only for a Base64 text.
TEST_F(Crypt, DecryptsTextsOfEveryLengthAroundItsPieces) {
  // 12,288 divides by 3 and by 16, so a full piece is whole Base64 groups and whole cipher blocks.
  // A text of kPiece - 17 characters seals to exactly one piece, with 16 bytes of tag and 1 of
  // version; its two neighbours fall one byte short of the edge and one past it.
  constexpr std::size_t kPiece = 12288;
  const std::string key = KeyBytes(key_file_);
  // The fixed seed gives the same texts in every run, so a failing length can be reproduced.
  std::mt19937 random(11);
  const std::size_t lengths[] = {0,         1,         14,        15,         16,
                                 31,        kPiece - 18, kPiece - 17, kPiece - 16, kPiece,
                                 2 * kPiece + 5, 100000};
  for (const std::size_t length : lengths) {
    SCOPED_TRACE("length " + std::to_string(length));
    std::string text(length, '\0');
    // The range runs from '!' (33) to 'z' (122), which keeps null bytes out of the text.
    for (char& byte : text) byte = static_cast<char>('!' + random() % 90);
    const std::string encrypted = Encrypt(text);
    EXPECT_EQ(encrypted, ReferenceSiv(key, "\x01" + text));
    EXPECT_EQ(TryDecrypt(encrypted).text, text);

    std::string altered = encrypted;
    // This is the last character of the group before the final one. The final group may end in
    // '=', but here all six bits are data, so changing the character always changes a decoded
    // byte. An empty text has 24 characters and is altered at index 19.
    const std::size_t at = altered.size() - 5;
    altered[at] = altered[at] == 'A' ? 'B' : 'A';
    std::string not_base64 = encrypted;
    not_base64[at] = '*';
    const struct {
      const char* name;
      std::string text;
      uint32_t error;
    } rows[] = {
        {"altered near its end", altered, TOLRA_ERR_AUTHENTICATION},
        {"no Base64 near its end", not_base64, TOLRA_ERR_BAD_INPUT},
    };
    for (const auto& row : rows) {
      const Decrypted refused = TryDecrypt(row.text);
      EXPECT_EQ(refused.result, 0) << row.name;
      EXPECT_EQ(refused.error, row.error) << row.name;
      EXPECT_EQ(refused.text, std::string(row.text.size() + 16, '#')) << row.name;
    }
    // The buffer is offered one byte less than the text and its null need. The damaged character
    // sits near the end, so reporting bad input for it means that the whole text is checked as
    // Base64 before the size is judged.
    for (const bool base64 : {true, false}) {
      std::string buffer(length + 1, '#');
      EXPECT_EQ(TOLRACryptSzDecrypt((base64 ? encrypted : not_base64).c_str(), &buffer[0],
                                    length),
                0);
      EXPECT_EQ(TOLRAErrGet(), static_cast<uint32_t>(base64 ? TOLRA_ERR_BUFFER_TOO_SMALL
                                                            : TOLRA_ERR_BAD_INPUT))
          << base64;
      EXPECT_EQ(buffer, std::string(length + 1, '#')) << base64;
    }
  }
}

TEST_F(Crypt, FailsWithItsOwnCodeForEveryBadKeyFile) {
  TempDir dir;
  const std::string digits(128, 'a');
  // The last row is both too open and malformed and expects the permissions error, which fixes the
  // order: mode first, content second. One closing newline is accepted and a second is not, and a
  // file only its owner can read is as good as a writable one.
  const struct {
    const char* name;
    std::string content;
    mode_t mode;
    uint32_t error;
  } rows[] = {
      {"good with a newline", digits + "\n", 0600, TOLRA_ERR_NONE},
      {"good in capitals without a newline", std::string(128, 'F'), 0600, TOLRA_ERR_NONE},
      {"good and read-only", digits, 0400, TOLRA_ERR_NONE},
      {"one digit short", digits.substr(1) + "\n", 0600, TOLRA_ERR_KEY_MALFORMED},
      {"one digit long", digits + "a", 0600, TOLRA_ERR_KEY_MALFORMED},
      {"two newlines", digits + "\n\n", 0600, TOLRA_ERR_KEY_MALFORMED},
      {"not hexadecimal", std::string(127, 'a') + "g", 0600, TOLRA_ERR_KEY_MALFORMED},
      {"empty", "", 0600, TOLRA_ERR_KEY_MALFORMED},
      {"group may read", digits, 0640, TOLRA_ERR_KEY_PERMISSIONS},
      {"others may read", digits, 0604, TOLRA_ERR_KEY_PERMISSIONS},
      {"group may write", digits, 0620, TOLRA_ERR_KEY_PERMISSIONS},
      {"others may write", digits, 0602, TOLRA_ERR_KEY_PERMISSIONS},
      {"group may execute", digits, 0610, TOLRA_ERR_KEY_PERMISSIONS},
      {"open to all and malformed", "x", 0666, TOLRA_ERR_KEY_PERMISSIONS},
  };
  int number = 0;
  for (const auto& row : rows) {
    // Each row gets a path of its own, so no row can be answered with a key that was read for the
    // row before.
    const std::string path = dir.write("key" + std::to_string(++number), row.content, row.mode);
    TOLRACryptSetKeyFile(path.c_str());
    std::string buffer(TOLRACryptSzEncryptBound(4), '\0');
    const int64_t written = TOLRACryptSzEncrypt("text", &buffer[0], buffer.size());
    // Compares two truth values: the call returns 0 exactly when the row names an error. This
    // covers the good and the bad rows with one check.
    EXPECT_EQ(written == 0, row.error != TOLRA_ERR_NONE) << row.name;
    if (written == 0) {
      EXPECT_EQ(TOLRAErrGet(), row.error) << row.name;
    }
  }
  TOLRACryptSetKeyFile(dir.file("missing").c_str());
  std::string buffer(TOLRACryptSzEncryptBound(4), '\0');
  EXPECT_EQ(TOLRACryptSzEncrypt("text", &buffer[0], buffer.size()), 0);
  EXPECT_EQ(TOLRAErrGet(), static_cast<uint32_t>(TOLRA_ERR_KEY_FILE));
  // A null path brings back the built-in default.
  TOLRACryptSetKeyFile(nullptr);
  EXPECT_STREQ(TOLRACryptGetKeyFile(), "/usr/zorv/etc/zorvcore.key");

  // PATH_MAX counts the closing null, so PATH_MAX - 1 characters is the longest path that fits.
  // Setting it succeeds although no such file exists, since the file is opened only when a key is
  // needed; a missing one shows up then as TOLRA_ERR_KEY_FILE.
  const std::string longest(PATH_MAX - 1, 'k');
  EXPECT_EQ(TOLRACryptSetKeyFile(longest.c_str()), 0);
  EXPECT_EQ(TOLRACryptGetKeyFile(), longest);
  errno = 0;
  EXPECT_EQ(TOLRACryptSetKeyFile((longest + "k").c_str()), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(TOLRACryptGetKeyFile(), longest) << "a refused path leaves the setting alone";
}

TEST_F(Crypt, ReadsTheKeyOnlyFromAPrivateRegularFileWhereverALinkLeads) {
  // A secret mount: "key" -> "..data/key", "..data" -> a dated folder.
  TempDir dir;
  const std::string content = zorvtest::ReadFile(key_file_);
  ASSERT_EQ(::mkdir(dir.file("2026").c_str(), 0700), 0);
  dir.write("2026/key", content, 0400);
  // The links are relative and resolve from the folder that holds them: mounted.key leads to
  // ..data/key, and ..data leads to 2026. Both a link as the last part of the path and one in its
  // middle have to be followed.
  ASSERT_EQ(::symlink("2026", dir.file("..data").c_str()), 0);
  const std::string mounted = dir.file("mounted.key");
  ASSERT_EQ(::symlink("..data/key", mounted.c_str()), 0);
  // Makes the link and returns its path, so a link can be created while the table row that uses it
  // is being built. The FIFO, the folder and the open key must exist by then only so that their
  // links lead somewhere.
  const auto link_to = [&dir](const std::string& name, const std::string& target) {
    const std::string link = dir.file(name);
    EXPECT_EQ(::symlink(target.c_str(), link.c_str()), 0) << std::strerror(errno);
    return link;
  };
  const std::string fifo = dir.file("fifo.key");
  // Opening a FIFO for reading normally waits until someone opens it for writing. Nobody does
  // here, so a library that opened it in the plain way would hang instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const std::string folder = dir.file("folder.key");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << std::strerror(errno);
  const std::string open_key = dir.write("open.key", content, 0644);
  struct Row {
    std::string name;
    std::string path;
    uint32_t error;  // TOLRA_ERR_NONE: the key is read
  };
  std::vector<Row> rows = {
      {"link to a private key", link_to("link.key", dir.write("real.key", content, 0600)),
       TOLRA_ERR_NONE},
      {"links of a secret mount", mounted, TOLRA_ERR_NONE},
      {"link to a key open to others", link_to("open-link.key", open_key),
       TOLRA_ERR_KEY_PERMISSIONS},
      {"link to a FIFO without a writer", link_to("fifo-link.key", fifo), TOLRA_ERR_KEY_FILE},
      {"dangling link", link_to("dangling.key", dir.file("gone")), TOLRA_ERR_KEY_FILE},
      {"FIFO without a writer", fifo, TOLRA_ERR_KEY_FILE},
      {"directory", folder, TOLRA_ERR_KEY_FILE},
      {"device", "/dev/null", TOLRA_ERR_KEY_FILE},
  };
  // Only root may give a file to another user, so these rows exist only in a run as root. Root
  // could also read such a file whatever its mode, so the refusal has to come from a check of the
  // owner.
  if (::geteuid() == 0) {
    // Another user could replace the key: refused however private its mode.
    const std::string foreign = dir.write("foreign.key", content, 0600);
    EXPECT_EQ(::chown(foreign.c_str(), 65534, 65534), 0) << std::strerror(errno);
    rows.push_back({"key of another user", foreign, TOLRA_ERR_KEY_PERMISSIONS});
    rows.push_back({"link to a key of another user", link_to("foreign-link.key", foreign),
                    TOLRA_ERR_KEY_PERMISSIONS});
  }
  for (const Row& row : rows) {
    TOLRACryptSetKeyFile(row.path.c_str());
    int64_t written = -1;
    uint32_t error = TOLRA_ERR_NONE;
    std::string sealed;
    // The call runs under a helper that is told about the FIFO, so that an open which blocks is
    // reported as a failed row. It is used for every row, whether or not its path leads to the
    // FIFO.
    const bool returned = zorvtest::ReturnsWithoutAWriter(fifo, [&] {
      std::string buffer(TOLRACryptSzEncryptBound(4), '\0');
      written = TOLRACryptSzEncrypt("text", &buffer[0], buffer.size());
      error = TOLRAErrGet();
      sealed = buffer.c_str();
    });
    EXPECT_TRUE(returned) << row.name << ": the key file's open blocked";
    EXPECT_EQ(written == 0, row.error != TOLRA_ERR_NONE) << row.name;
    if (row.error != TOLRA_ERR_NONE) {
      EXPECT_EQ(error, row.error) << row.name;
    } else {
      // The text was sealed with the key found through the link. Decrypting it under the fixture's
      // own key file, which has the same content, shows that the link led to the right key and not
      // merely to some readable one.
      TOLRACryptSetKeyFile(key_file_.c_str());
      EXPECT_EQ(TryDecrypt(sealed).text, "text") << row.name << ": the key the link leads to";
    }
  }
}

// Sets how old a key file's times must be for the key cache to trust them,
// while it lives.
class SettledSeconds {
 public:
  explicit SettledSeconds(time_t seconds) { zorvcore::SetKeySettledSeconds(seconds); }
  // The destructor sets the fixed default, not the value found at construction, so two of these
  // objects must not overlap: the inner one would end the effect of the outer. Copying is
  // forbidden for the same reason.
  ~SettledSeconds() { zorvcore::SetKeySettledSeconds(kDefault); }
  SettledSeconds(const SettledSeconds&) = delete;
  SettledSeconds& operator=(const SettledSeconds&) = delete;

 private:
  static constexpr time_t kDefault = 2;
};

TEST_F(Crypt, CachedKeyIsNotUsedOnceItsFileFailsTheChecks) {
  // The key of a file whose times have settled is kept between calls. Every
  // change below makes the next call look at the file again and refuse it.
  TempDir dir;
  const std::string content = zorvtest::ReadFile(key_file_);
  const struct {
    const char* name;
    // A lambda without captures converts to this pointer. The ASSERT macros inside one leave only
    // the lambda, not the test, which then goes on to the checks that expect a refusal.
    void (*change)(const std::string& path);  // the same key stays at path + ".copy"
    uint32_t error;
  } rows[] = {
      {"opened to the group by chmod", [](const std::string& path) { ::chmod(path.c_str(), 0640); },
       TOLRA_ERR_KEY_PERMISSIONS},
      {"replaced by a link to a copy open to the group",
       [](const std::string& path) {
         // The link is made under another name and then renamed over the key, which replaces it in
         // one step. The path is thus never missing, and the refusal comes from what the link
         // leads to.
         const std::string link = path + ".link";
         ASSERT_EQ(::chmod((path + ".copy").c_str(), 0640), 0);
         ASSERT_EQ(::symlink((path + ".copy").c_str(), link.c_str()), 0);
         ASSERT_EQ(::rename(link.c_str(), path.c_str()), 0);
       },
       TOLRA_ERR_KEY_PERMISSIONS},
      {"replaced by a link to a FIFO",
       [](const std::string& path) {
         const std::string link = path + ".link";
         ASSERT_EQ(::mkfifo((path + ".fifo").c_str(), 0600), 0);
         ASSERT_EQ(::symlink((path + ".fifo").c_str(), link.c_str()), 0);
         ASSERT_EQ(::rename(link.c_str(), path.c_str()), 0);
       },
       TOLRA_ERR_KEY_FILE},
  };
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const std::string name = "key" + std::to_string(i);
    paths.push_back(dir.write(name, content, 0600));
    dir.write(name + ".copy", content, 0600);
  }
  // The cache trusts a file only once its times are some seconds old; here
  // at once, so that the keys just written are served from it.
  const SettledSeconds at_once(-1);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    TOLRACryptSetKeyFile(paths[i].c_str());
    // The first call reads the key file and the second is meant to be served from the cache. Only
    // then does the change test what it should, a key that is held in memory while its file goes
    // bad.
    const std::string sealed = Encrypt("cached");
    ASSERT_EQ(Encrypt("cached"), sealed) << rows[i].name;
    rows[i].change(paths[i]);
    std::string buffer(TOLRACryptSzEncryptBound(6), '\0');
    EXPECT_EQ(TOLRACryptSzEncrypt("cached", &buffer[0], buffer.size()), 0) << rows[i].name;
    EXPECT_EQ(TOLRAErrGet(), rows[i].error) << rows[i].name;
    // Decryption is checked as well, with a text sealed while the key was still good: the kept key
    // must not serve that direction either.
    const Decrypted decrypted = TryDecrypt(sealed);
    EXPECT_EQ(decrypted.result, 0) << rows[i].name;
    EXPECT_EQ(decrypted.error, rows[i].error) << rows[i].name;
  }
}

TEST(KeyFile, IsWrittenPrivatelyAndNeverOverwritten) {
  TempDir dir;
  const std::string path = dir.file("new.key");
  // With an empty umask nothing is taken away from the mode the library asks for, so 0600 below
  // must come from its own request. The old umask, a setting of the whole process, is put back
  // before the first assertion can leave the test.
  const mode_t saved_umask = ::umask(0);
  const int made = TOLRACryptWriteNewKeyFile(path.c_str());
  ::umask(saved_umask);
  ASSERT_EQ(made, 0) << std::strerror(errno);
  struct stat status;
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  const std::string content = zorvtest::ReadFile(path);
  ASSERT_EQ(content.size(), 129u);
  // The first character that is no lower-case hex digit is at index 128, so all 128 before it are
  // digits and only the newline follows.
  EXPECT_EQ(content.find_first_not_of("0123456789abcdef"), 128u);
  EXPECT_EQ(content.back(), '\n');

  errno = 0;
  EXPECT_EQ(TOLRACryptWriteNewKeyFile(path.c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(zorvtest::ReadFile(path), content);

  const std::string target = dir.write("target", "keep");
  const std::string link = dir.file("link.key");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // A link at the path counts as something that exists: the call fails and does not write through
  // it, so the target keeps its content.
  EXPECT_EQ(TOLRACryptWriteNewKeyFile(link.c_str()), -1);
  EXPECT_EQ(zorvtest::ReadFile(target), "keep");

  const std::string other = dir.file("other.key");
  ASSERT_EQ(TOLRACryptWriteNewKeyFile(other.c_str()), 0);
  EXPECT_NE(zorvtest::ReadFile(other), content);
}

// zorvcore-keygen run in `dir` as its working folder.
struct Keygen {
  int status = -1;
  std::string out;
  std::string err;
};
Keygen RunKeygen(const TempDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv_text = zorvtest::CommandLine(ZORVCORE_KEYGEN, args);
  std::vector<char*> argv;
  // The pointers lead into the strings of argv_text, which therefore must not change or go out of
  // scope before the spawn. The null added below ends the list, as exec requires.
  for (std::string& arg : argv_text) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  // The captured output goes to a folder of its own. The tool's working folder then contains only
  // what the tool made, which TakesArgumentsThatStartWithADashAsOptionsOnly compares name by name.
  TempDir streams;
  const std::string out = streams.file("out");
  const std::string err = streams.file("err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  Keygen result;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int wait_status = 0;
    // The status stays -1 if the tool could not be started or was ended by a signal, so it cannot
    // be mistaken for an exit code. Waiting here also makes sure that both output files are
    // complete before they are read.
    if (waitpid(pid, &wait_status, 0) == pid && WIFEXITED(wait_status)) {
      result.status = WEXITSTATUS(wait_status);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = zorvtest::ReadFile(out);
  result.err = zorvtest::ReadFile(err);
  return result;
}

// The names in a folder, sorted.
std::vector<std::string> Names(const std::string& folder) {
  // A folder that cannot be opened gives an empty list. Names come from readdir in no particular
  // order, so they are sorted to be comparable with a fixed list, and the entries "." and ".." are
  // left out.
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.push_back(entry->d_name);
    }
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(KeygenTool, TakesArgumentsThatStartWithADashAsOptionsOnly) {
  const std::string see_help = " (see: zorvcore-keygen --help)\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;  // its start
    std::string err;
    std::vector<std::string> made;  // the files in the working folder afterwards
  } rows[] = {
      {"help", {"--help"}, 0, "Usage: zorvcore-keygen [OPTION] [--] PATH\n", "", {}},
      {"short help", {"-h"}, 0, "Usage: zorvcore-keygen [OPTION] [--] PATH\n", "", {}},
      {"version", {"--version"}, 0, "zorvcore-keygen " ZORVCORE_VERSION "\n", "", {}},
      {"unknown option",
       {"--verison"},
       2,
       "",
       "zorvcore-keygen: unknown option (a PATH that starts with '-' goes after '--'): "
       "--verison" +
           see_help,
       {}},
      {"a lone dash",
       {"-"},
       2,
       "",
       "zorvcore-keygen: unknown option (a PATH that starts with '-' goes after '--'): -" +
           see_help,
       {}},
      {"no path", {}, 2, "", "zorvcore-keygen: PATH is missing" + see_help, {}},
      {"two paths",
       {"a.key", "b.key"},
       2,
       "",
       "zorvcore-keygen: more than one PATH: b.key" + see_help,
       {}},
      {"a path", {"new.key"}, 0, "", "", {"new.key"}},
      {"a dashed path after --", {"--", "-odd.key"}, 0, "", "", {"-odd.key"}},
      {"--help after --", {"--", "--help"}, 0, "", "", {"--help"}},
  };
  for (const auto& row : rows) {
    TempDir dir;
    const Keygen ran = RunKeygen(dir, row.args);
    EXPECT_EQ(ran.status, row.status) << row.name << ": " << ran.err;
    EXPECT_EQ(ran.out.substr(0, row.out.size()), row.out) << row.name;
    // An empty expected start would match any output in the check above, so this one makes sure
    // that a row expecting nothing printed nothing.
    EXPECT_EQ(row.out.empty(), ran.out.empty()) << row.name << ": " << ran.out;
    EXPECT_EQ(ran.err, row.err) << row.name;
    // Every row has a fresh folder, so this list is exactly what one run made. The rows with wrong
    // usage expect it empty: they end with status 2 before any file is created.
    EXPECT_EQ(Names(dir.path()), row.made) << row.name;
    for (const std::string& made : row.made) {
      struct stat status {};
      ASSERT_EQ(::stat(dir.file(made).c_str(), &status), 0) << row.name;
      EXPECT_EQ(status.st_mode & 07777, 0600u) << row.name;
      EXPECT_EQ(status.st_size, 129) << row.name;
    }
  }
}

TEST(KeygenTool, NeverReplacesAFile) {
  TempDir dir;
  ASSERT_EQ(RunKeygen(dir, {"the.key"}).status, 0);
  const std::string key = zorvtest::ReadFile(dir.file("the.key"));
  const Keygen again = RunKeygen(dir, {"the.key"});
  // Status 1 stands for a key file that could not be written, while wrong usage gives 2 in the
  // table of the previous test.
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            "zorvcore-keygen: key file the.key already exists; it is never overwritten\n");
  EXPECT_EQ(zorvtest::ReadFile(dir.file("the.key")), key);
  const Keygen missing = RunKeygen(dir, {"no-folder/the.key"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(
      missing.err,
      "zorvcore-keygen: cannot write key file no-folder/the.key: No such file or directory\n");
}

// --- Configuration lookup ---------------------------------------------------

TEST(ConfigurationLookup, ReadsValuesByTheFileSyntax) {
  TempDir dir;
  // The result is the length of the value without its null, or -2 when the key is not found.
  // Blanks around the key and the value are dropped, so " 1 2 " gives "1 2" and 3. Quotes protect
  // them: two blanks, "x y" and two more make 7. Only the first '=' separates, and an empty value
  // is a success with 0.
  const struct {
    const char* name;
    std::string content;
    const char* key;
    int32_t result;
    std::string value;
  } rows[] = {
      {"plain", "a=1\n", "a", 1, "1"},
      {"blanks around", " \t a \t = \t 1 2 \t \n", "a", 3, "1 2"},
      {"quoted keeps inner blanks", "a = \"  x y  \"\n", "a", 7, "  x y  "},
      {"lone quote kept", "a=\"\n", "a", 1, "\""},
      {"equals in value", "a=b=c\n", "a", 3, "b=c"},
      {"empty value", "a=\n", "a", 0, ""},
      {"last line wins", "a=1\na=2\n", "a", 1, "2"},
      {"comment ignored", "#a=1\n  # a=2\n", "a", -2, ""},
      {"line without equals", "a\n", "a", -2, ""},
      {"longer key differs", "ab=1\n", "a", -2, ""},
      {"crlf lines", "a=1\r\nb=2\r\n", "b", 1, "2"},
      {"no final newline", "x=0\na=end", "a", 3, "end"},
      {"blank lines", "\n\n   \na=1\n\n", "a", 1, "1"},
      {"empty file", "", "a", -2, ""},
  };
  for (const auto& row : rows) {
    const std::string file = dir.write("config", row.content);
    char buffer[64];
    // The filling shows whether a failed lookup wrote anything: for a missing key the first byte
    // must still be '#'.
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(TOLRAFileGetKeyValue(file.c_str(), row.key, buffer, sizeof buffer, 0), row.result)
        << row.name;
    if (row.result >= 0) {
      EXPECT_EQ(std::string(buffer), row.value) << row.name;
    } else {
      EXPECT_EQ(TOLRAErrGet(), static_cast<uint32_t>(TOLRA_ERR_CONFIG_NO_KEY)) << row.name;
      EXPECT_EQ(buffer[0], '#') << row.name;
    }
  }
}

TEST(ConfigurationLookup, NeverCutsAValueThatDoesNotFit) {
  TempDir dir;
  // 1,023 characters and the null fill the 1,024-byte buffer exactly. The value of "long" has one
  // character more and is refused with -3 rather than cut, and "huge" is 4 MiB, far more than the
  // buffer.
  const std::string fits(1023, 'v');
  const std::string file = dir.write("config", "fits=" + fits + "\nlong=" + fits + "w\nhuge=" +
                                                   std::string(4 << 20, 'h') + "\nafter=1\n");
  std::vector<char> buffer(1024, '#');
  EXPECT_EQ(TOLRAFileGetKeyValue(file.c_str(), "fits", buffer.data(), 1024, 0), 1023);
  EXPECT_EQ(std::string(buffer.data()), fits);
  for (const char* key : {"long", "huge"}) {
    std::fill(buffer.begin(), buffer.end(), '#');
    EXPECT_EQ(TOLRAFileGetKeyValue(file.c_str(), key, buffer.data(), 1024, 0), -3) << key;
    EXPECT_EQ(TOLRAErrGet(), static_cast<uint32_t>(TOLRA_ERR_CONFIG_TOO_LONG)) << key;
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(1024, '#')) << key;
  }
  // The key stands behind the 4 MiB line, so a value too long for the buffer must not stop the
  // lookup of another key. The lookup of "fits" passes the same lines, because a later line with
  // its key would win.
  EXPECT_EQ(TOLRAFileGetKeyValue(file.c_str(), "after", buffer.data(), 1024, 0), 1);
}

TEST(ConfigurationLookup, FailsAtOnceForFilesThatAreNotRegularOrCannotBeRead) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const std::string link = dir.file("link");
  ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0) << std::strerror(errno);
  // /dev/null would read like an empty file, which the syntax test answers with -2 for a missing
  // key. Here it has to be reported as unreadable, so the kind of file is judged and not just its
  // content. The link checks that the FIFO behind it is recognized too.
  for (const std::string& file :
       {dir.file("missing"), dir.path(), fifo, link, std::string("/dev/null")}) {
    char buffer[16] = "untouched";
    // Result and error start with values other than the expected ones, so the checks below cannot
    // pass unless the lookup has returned and set them.
    int32_t result = 0;
    uint32_t error = TOLRA_ERR_NONE;
    const bool returned = zorvtest::ReturnsWithoutAWriter(fifo, [&] {
      result = TOLRAFileGetKeyValue(file.c_str(), "a", buffer, sizeof buffer, 0);
      error = TOLRAErrGet();
    });
    EXPECT_TRUE(returned) << file << ": the lookup blocked";
    EXPECT_EQ(result, TOLRA_KEYVALUE_UNREADABLE) << file;
    EXPECT_EQ(error, static_cast<uint32_t>(TOLRA_ERR_CONFIG_UNREADABLE)) << file;
    EXPECT_STREQ(buffer, "untouched") << file;
  }
}

}  // namespace
