// SPDX-License-Identifier: Apache-2.0
// Per-thread details of the last core-library failure.
#include "internal.h"
#include "zorvcore/zorvcore.h"

namespace zorvcore {
namespace {

// Keeps one failure record per thread: SetError overwrites it, ClearError resets it, and the C
// getters read it without clearing it.
struct ErrorDetails {
  uint32_t code = TOLRA_ERR_NONE;
  const char* file = "";
  int32_t line = 0;
};

thread_local ErrorDetails last_error;

}  // namespace

void SetError(uint32_t code, const char* file, int32_t line) {
  last_error.code = code;
  // Only the pointer is stored, so `file` must outlive the record, as a static kSourceName does.
  last_error.file = file;
  last_error.line = line;
}

// After this the file getter gives "", not null.
void ClearError() { last_error = ErrorDetails(); }

}  // namespace zorvcore

extern "C" {

uint32_t TOLRAErrGet(void) { return zorvcore::last_error.code; }
const char* TOLRAErrorGetFile(void) { return zorvcore::last_error.file; }
int32_t TOLRAErrorGetLine(void) { return zorvcore::last_error.line; }

}  // extern "C"
