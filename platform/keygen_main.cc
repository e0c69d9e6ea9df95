// SPDX-License-Identifier: Apache-2.0
// zorvcore-keygen [--] PATH: writes a new random key file, mode 0600, never
// overwriting an existing file.
//
// Every argument that starts with '-' is an option until "--", so that a
// mistyped option never becomes the name of a key file.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "zorvcore/zorvcore.h"

#ifndef ZORVCORE_VERSION
// The value must be a string literal, because main joins it to the text around it at compile time.
#define ZORVCORE_VERSION "unknown"
#endif

namespace {

constexpr char kProgram[] = "zorvcore-keygen";

// The help text states these three values, so the two change together.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr char kHelp[] =
    "Usage: zorvcore-keygen [OPTION] [--] PATH\n"
    "Write a new random 64-byte key for the zorvcore library to PATH, as 128\n"
    "hexadecimal digits and a newline, with mode 0600. An existing PATH, or a\n"
    "symbolic link there, is never replaced.\n"
    "\n"
    "Options:\n"
    "  -h, --help     print this help and exit\n"
    "      --version  print the version and exit\n"
    "  --             end the options: a PATH that starts with '-' follows it\n"
    "\n"
    "Exit status:\n"
    "  0  the key file was written\n"
    "  1  the key file could not be written (it exists, or its folder is missing\n"
    "     or not writable), or the output could not be written\n"
    "  2  usage error: unknown option, PATH missing, or more than one PATH\n";

// Returns the usage status so that main can return the call directly. With a null `argument` the
// space before it goes too: "zorvcore-keygen: PATH is missing (see: zorvcore-keygen --help)".
int UsageError(const char* message, const char* argument) {
  std::fprintf(stderr, "%s: %s%s%s (see: %s --help)\n", kProgram, message,
               argument != nullptr ? " " : "", argument != nullptr ? argument : "", kProgram);
  return kExitUsage;
}

// Prints `text` on standard output; fails when it cannot be written.
int Print(const char* text) {
  // Standard output may be buffered, so a full disk can show only at the flush; without it the
  // program would exit with 0 after losing its output.
  if (std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "%s: cannot write standard output: %s\n", kProgram, std::strerror(errno));
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = nullptr;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    // An empty argument is no option: it becomes the path, which the library refuses with EINVAL.
    // A lone "-" is an unknown option, and after "--" even a second "--" is a path.
    if (!options_ended && argument[0] == '-') {
      if (std::strcmp(argument, "--") == 0) {
        options_ended = true;
      } else if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0) {
        // Returns before anything is written, so "PATH --help" creates no file.
        return Print(kHelp);
      } else if (std::strcmp(argument, "--version") == 0) {
        return Print("zorvcore-keygen " ZORVCORE_VERSION "\n");
      } else {
        return UsageError("unknown option (a PATH that starts with '-' goes after '--'):",
                          argument);
      }
      continue;
    }
    // The key is written only after the loop, so a surplus path leaves no file behind.
    if (path != nullptr) return UsageError("more than one PATH:", argument);
    path = argument;
  }
  if (path == nullptr) return UsageError("PATH is missing", nullptr);
  if (TOLRACryptWriteNewKeyFile(path) != 0) {
    // errno still holds the library's reason here: it restores the value after removing a partly
    // written file. EEXIST comes from the exclusive create, which leaves the existing file
    // untouched.
    if (errno == EEXIST) {
      std::fprintf(stderr, "%s: key file %s already exists; it is never overwritten\n", kProgram,
                   path);
    } else {
      std::fprintf(stderr, "%s: cannot write key file %s: %s\n", kProgram, path,
                   std::strerror(errno));
    }
    return kExitFailed;
  }
  return kExitOk;
}
