// SPDX-License-Identifier: Apache-2.0
// The key file behind the core library's encryption: where it is, how it is
// read (with a cache of the last key) and how a new one is made. The cipher
// itself lives in crypt.cc and only asks for the key.
#ifndef ZORVCORE_KEY_FILE_H_
#define ZORVCORE_KEY_FILE_H_

#include <ctime>

#include "key_file_io.h"

namespace zorvcore {

// Reads the key file in use into `key`; sets the error details and returns
// false on failure.
bool LoadKey(Key& key);

// How old (in seconds, 2 unless set) a key file's modification and status
// change times must be when it is read for its key to be served from the
// cache afterwards; -1 trusts a file's times at once. For the core's own
// tests, which reach it through the core's objects: the library does not
// export it.
void SetKeySettledSeconds(time_t seconds);

}  // namespace zorvcore

#endif  // ZORVCORE_KEY_FILE_H_
