// SPDX-License-Identifier: Apache-2.0
// The key the command encrypts and decrypts with: set up and checked before
// any collector runs or any record is decrypted.
#ifndef ZORVCACHE_TOOLS_COMMON_KEY_H_
#define ZORVCACHE_TOOLS_COMMON_KEY_H_

#include <string>

namespace zorvcache {

// Makes the core library use `key_file` (the default when empty) and checks that
// it holds a usable key. Throws ToolError(kExitKey) naming the file and the cause.
void UseKey(const std::string& key_file);

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_COMMON_KEY_H_
