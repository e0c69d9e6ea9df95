// SPDX-License-Identifier: Apache-2.0
// Preloaded into a program (LD_PRELOAD), renames ZORVTEST_SWAP_WITH over
// ZORVTEST_SWAP_PATH right after the ZORVTEST_SWAP_AFTER-th open() of that
// path returns: an edit of a file at a chosen moment between two readings of
// it, the same moment every time. Every open goes to the real open() first.
//
// Built without the sanitizers, so that the programs the preloaded program
// starts load it too.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include <atomic>

namespace {

using OpenCall = int (*)(const char*, int, ...);

std::atomic<long> opens{0};

int OpenAndCount(const char* name, const char* path, int flags, mode_t mode) {
  static const OpenCall real = reinterpret_cast<OpenCall>(::dlsym(RTLD_NEXT, name));
  const int fd = real(path, flags, mode);
  const char* watched = ::getenv("ZORVTEST_SWAP_PATH");
  const char* with = ::getenv("ZORVTEST_SWAP_WITH");
  const char* after = ::getenv("ZORVTEST_SWAP_AFTER");
  if (watched != nullptr && with != nullptr && after != nullptr && ::strcmp(path, watched) == 0 &&
      ++opens == ::atol(after)) {
    ::rename(with, watched);
  }
  return fd;
}

mode_t ModeArgument(int flags, va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeArgument(flags, arguments);
  va_end(arguments);
  return OpenAndCount("open", path, flags, mode);
}

extern "C" __attribute__((visibility("default"))) int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeArgument(flags, arguments);
  va_end(arguments);
  return OpenAndCount("open64", path, flags, mode);
}
