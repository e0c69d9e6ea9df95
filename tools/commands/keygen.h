// SPDX-License-Identifier: Apache-2.0
// zorvcache keygen: a new key file, random or a fleet host's.
#ifndef ZORVCACHE_TOOLS_COMMANDS_KEYGEN_H_
#define ZORVCACHE_TOOLS_COMMANDS_KEYGEN_H_

#include <optional>
#include <string>

namespace zorvcache {

struct KeygenOptions {
  std::string path;
  // With a master key file: the key of `host` derived from it, not a random one.
  std::string fleet_key;
  // The host's id; without it, the id the agent posts by default.
  std::optional<std::string> host;
};

// Makes a new key file at `options.path`, never over an existing file.
// Returns the exit status; throws ToolError naming what failed.
int Keygen(const KeygenOptions& options);

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_COMMANDS_KEYGEN_H_
