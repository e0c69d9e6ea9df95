// SPDX-License-Identifier: Apache-2.0
// zorvcache keygen: a new key file.
#ifndef ZORVCACHE_TOOLS_COMMANDS_KEYGEN_H_
#define ZORVCACHE_TOOLS_COMMANDS_KEYGEN_H_

#include <string>

namespace zorvcache {

// Makes a new key file at `path`, never over an existing file. Returns the
// exit status.
int Keygen(const std::string& path);

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_COMMANDS_KEYGEN_H_
