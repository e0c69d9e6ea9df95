// SPDX-License-Identifier: Apache-2.0
// zorvcache keygen: a new key file, made by the core library.
#include "commands/keygen.h"

#include <cerrno>
#include <cstring>

#include "common/exit_status.h"
#include "zorvcore/zorvcore.h"

namespace zorvcache {

int Keygen(const std::string& path) {
  if (TOLRACryptWriteNewKeyFile(path.c_str()) == 0) return kExitOk;
  if (errno == EEXIST) {
    throw ToolError(kExitOutput, "key file " + path + " already exists; it is never overwritten");
  }
  throw ToolError(kExitOutput, "cannot write key file " + path + ": " + std::strerror(errno));
}

}  // namespace zorvcache
