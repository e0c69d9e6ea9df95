// SPDX-License-Identifier: Apache-2.0
// zorvcache decrypt: a report with every record decrypted.
#ifndef ZORVCACHE_TOOLS_COMMANDS_DECRYPT_H_
#define ZORVCACHE_TOOLS_COMMANDS_DECRYPT_H_

#include <string>

namespace zorvcache {

struct DecryptOptions {
  std::string input = "-";
  std::string key_file;
  bool pretty = false;
};

// Prints the report `options.input` names with each record decrypted.
// Returns the exit status.
int Decrypt(const DecryptOptions& options);

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_COMMANDS_DECRYPT_H_
