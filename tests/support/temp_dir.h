// SPDX-License-Identifier: Apache-2.0
// Temporary folders and the small files tests make in them.
#ifndef ZORV_TESTS_SUPPORT_TEMP_DIR_H_
#define ZORV_TESTS_SUPPORT_TEMP_DIR_H_

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace zorvtest {

// A fresh folder under $TMPDIR (or /tmp), removed with all it holds on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Writes `content` to `name` with `mode`; returns the full path.
  std::string write(const std::string& name, const std::string& content, mode_t mode = 0644) const;
  // Writes an executable /bin/sh script with `body` after the first line.
  std::string script(const std::string& name, const std::string& body) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
// Reads a stream (a program's output) to its end.
std::string ReadStream(FILE* stream);
void RemoveTree(const std::string& path);

// Number of open descriptors of this process.
int CountOpenFds();

// Starts one program through the core and reaps it. From its first start to
// the end of the process the core keeps one descriptor (the one a stop wakes
// every stream through); a test that counts descriptors around program starts
// calls this first, so that only what its own runs leave counts.
void StartCoreOnce();

// True when this process has a child (running or a zombie) left.
bool HasChildren();

// Whether SIGTERM or SIGKILL waits to be acted on by process `pid` (/proc's
// pending masks, of its thread and of the process).
bool EndingSignalPending(pid_t pid);

// The key file the test binaries use: made once per process in a private folder
// and installed with TOLRACryptSetKeyFile.
const std::string& UseTestKey();

// Decrypts an encrypted text; fails the current test when that fails.
std::string Decrypt(const std::string& encrypted);

}  // namespace zorvtest

#endif  // ZORV_TESTS_SUPPORT_TEMP_DIR_H_
