// SPDX-License-Identifier: Apache-2.0
// The key the command encrypts and decrypts with: set up and checked before
// any collector runs or any record is decrypted.
#ifndef ZORVCACHE_TOOLS_COMMON_KEY_H_
#define ZORVCACHE_TOOLS_COMMON_KEY_H_

#include <cstdint>
#include <string>

#include "key_file_io.h"

namespace zorvcache {

// Makes the core library use `key_file` (the default when empty) and checks that
// it holds a usable key. Throws ToolError(kExitKey) naming the file and the cause.
void UseKey(const std::string& key_file);

// Why the key file at `path` could not be used, from the core's error `code`
// (TOLRA_ERR_KEY_*): the cause and, where there is one, the remedy.
std::string KeyFileError(const std::string& path, std::uint32_t code);

// Reads the key file at `path` into `key` by the rules of every key file
// (a private regular file of this user or root, a symbolic link followed, a
// FIFO refused at once). Throws ToolError(kExitKey) naming it as `what`
// ("master key file") and the cause.
void ReadKey(const std::string& path, const std::string& what, zorvcore::Key& key);

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_COMMON_KEY_H_
