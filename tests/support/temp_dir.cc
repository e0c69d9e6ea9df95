// SPDX-License-Identifier: Apache-2.0
#include "support/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "zorvcore/zorvcore.h"

namespace zorvtest {

// Gives tests scratch folders, file and stream readers, checks on the process's descriptors,
// children and signals, and a working encryption key. A TempDir gets a unique name from mkdtemp
// and passes it to RemoveTree when destroyed, so paths obtained from it are good only during its
// lifetime. UseTestKey keeps one such folder until the process ends. Setup failures throw, while a
// failed decryption is reported as a test failure and yields an empty text.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zorvtest.XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = name.data();
}

TempDir::~TempDir() { RemoveTree(path_); }

std::string TempDir::write(const std::string& name, const std::string& content, mode_t mode) const {
  const std::string full = file(name);
  {
    // The inner scope closes the stream, so the content is written out before the mode changes and
    // the caller gets the path.
    std::ofstream stream(full, std::ios::binary | std::ios::trunc);
    stream.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!stream) throw std::runtime_error("cannot write " + full);
  }
  ::chmod(full.c_str(), mode);
  return full;
}

std::string TempDir::script(const std::string& name, const std::string& body) const {
  return write(name, "#!/bin/sh\n" + body + "\n", 0755);
}

std::string ReadStream(FILE* stream) {
  std::string text;
  char block[4096];
  std::size_t n;
  while ((n = std::fread(block, 1, sizeof block, stream)) > 0) text.append(block, n);
  return text;
}

// A file that can't be opened reads as an empty text, with no error.
std::string ReadFile(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  std::ostringstream content;
  content << stream.rdbuf();
  return content.str();
}

// FTW_DEPTH visits a folder's contents before the folder, which remove() can delete only when
// empty. FTW_PHYS removes symbolic links themselves instead of following them out of the tree.
void RemoveTree(const std::string& path) {
  ::nftw(
      path.c_str(),
      [](const char* name, const struct stat*, int, struct FTW*) { return ::remove(name); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

// Returns -1 when the listing can't be opened. With 0, 1 and 2 open, the listing adds a fourth
// entry and the result is 3.
int CountOpenFds() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the descriptor of the listing itself
}

void StartCoreOnce() {
  FILE* stream = TOLRAPopen("/bin/true", "r", static_cast<char*>(nullptr));
  if (stream != nullptr) TOLRAPclose(stream);
}

bool HasChildren() {
  siginfo_t info{};
  // WNOWAIT leaves an ended child unreaped, so a later wait still gets its status; WNOHANG makes
  // running children return 0 at once.
  const int result = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
  return result == 0;  // ECHILD means no child at all
}

bool EndingSignalPending(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  // Signal n is bit n - 1 of the mask: SIGTERM (15) gives 0x4000 and SIGKILL (9) gives 0x100. A
  // process without a readable status file counts as having none pending.
  constexpr unsigned long long kEnding = (1ULL << (SIGTERM - 1)) | (1ULL << (SIGKILL - 1));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
      if ((std::stoull(line.substr(7), nullptr, 16) & kEnding) != 0) return true;
    }
  }
  return false;
}

const std::string& UseTestKey() {
  static const std::string path = [] {
    static TempDir dir;  // removed when the process ends
    const std::string key = dir.file("test.key");
    if (TOLRACryptWriteNewKeyFile(key.c_str()) != 0) throw std::runtime_error("cannot make key");
    return key;
  }();
  // Runs on every call, not just the first, so a test that switched to another key gets this one
  // back.
  TOLRACryptSetKeyFile(path.c_str());
  return path;
}

std::string Decrypt(const std::string& encrypted) {
  std::string plain(encrypted.size() + 1, '\0');
  const int64_t written = TOLRACryptSzDecrypt(encrypted.c_str(), &plain[0], plain.size());
  EXPECT_GT(written, 0) << "decryption failed with 0x" << std::hex << TOLRAErrGet();
  // The count includes the terminator, which is cut off: 4 written for "abc" leaves 3 characters.
  plain.resize(written > 0 ? static_cast<std::size_t>(written - 1) : 0);
  return plain;
}

}  // namespace zorvtest
