// SPDX-License-Identifier: Apache-2.0
// zorvcache encode-file: a file as Base64 text with its size and time.
#ifndef ZORVCACHE_TOOLS_COMMANDS_ENCODE_FILE_H_
#define ZORVCACHE_TOOLS_COMMANDS_ENCODE_FILE_H_

#include <string>

namespace zorvcache {

struct EncodeFileOptions {
  std::string path;
  bool pretty = false;
};

// Prints the file as the library encodes it, in a JSON object. Returns the
// exit status.
int EncodeFile(const EncodeFileOptions& options);

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_COMMANDS_ENCODE_FILE_H_
