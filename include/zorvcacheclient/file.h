// SPDX-License-Identifier: Apache-2.0
// EncodeFileBase64: a whole file as standard Base64 text (no line breaks).
//
// On success returns true with `out` holding the text, `size` the file's size in
// bytes and `mtime` its modification time in whole seconds since the epoch.
// A null or empty path returns false and touches nothing. A file that cannot be
// opened returns false and leaves `out`, `size` and `mtime` alone. When the
// file's status cannot be taken, `size` and `mtime` are set to 0, `out` is
// emptied and the result is false. On every later failure (a read error, the
// file ending before its size, an encoding failure) `size` and `mtime` are set
// and `out` holds the text of the pieces encoded before the failure. The file
// is read, never mapped, so a file that is shortened meanwhile makes the call
// fail instead of bringing the process down; bytes added meanwhile past the
// size are not encoded. A file whose size is 0 (an empty file, or one that
// reports no size, as those of /proc do) gives an empty text; so does a FIFO
// or a device, which is opened without blocking and never read. Failures are
// logged to syslog. Memory exhaustion raises std::bad_alloc, with the file
// closed.
// Thread safety: the function keeps no state; concurrent calls are independent.
#ifndef ZORVCACHECLIENT_FILE_H_
#define ZORVCACHECLIENT_FILE_H_

#include <string>

#include "zorvcacheclient/export.h"

ZORVCACHECLIENT_EXPORT bool EncodeFileBase64(const char* path, std::string& out,
                                             unsigned long& mtime, unsigned long& size);

#endif  // ZORVCACHECLIENT_FILE_H_
