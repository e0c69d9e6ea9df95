// SPDX-License-Identifier: Apache-2.0
// Small owners of the resources a collection run or a file encoding holds.
#ifndef ZORVCACHECLIENT_SRC_HANDLES_H_
#define ZORVCACHECLIENT_SRC_HANDLES_H_

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "posix_io.h"
#include "zorvcore/zorvcore.h"

namespace zorvcacheclient {

// The descriptor owner shared with the core library.
using zorvcore::UniqueFd;

// A program stream from TOLRAPopen, closed (and its program reaped) with
// TOLRAPclose on destruction.
struct ProgramClose {
  void operator()(FILE* stream) const noexcept { TOLRAPclose(stream); }
};
using ProgramStream = std::unique_ptr<FILE, ProgramClose>;

// Memory from calloc or malloc, released with free.
struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
template <typename T>
using CBuffer = std::unique_ptr<T, FreeDeleter>;

}  // namespace zorvcacheclient

#endif  // ZORVCACHECLIENT_SRC_HANDLES_H_
