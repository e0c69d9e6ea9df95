// SPDX-License-Identifier: Apache-2.0
// zorvcache keygen: a new key file, made by the core library, or the key of
// one host of a fleet, derived from the fleet's master key.
#include "commands/keygen.h"

#include <cerrno>
#include <cstring>

#include "common/exit_status.h"
#include "common/fleet_key.h"
#include "common/key.h"
#include "key_file_io.h"
#include "sinks/sink.h"
#include "zorvcore/zorvcore.h"

namespace zorvcache {

namespace {

[[noreturn]] void ThrowWriteError(const std::string& path) {
  if (errno == EEXIST) {
    throw ToolError(kExitOutput, "key file " + path + " already exists; it is never overwritten");
  }
  throw ToolError(kExitOutput, "cannot write key file " + path + ": " + std::strerror(errno));
}

// The key of one host, derived from the master key file and written as a
// key file of its own.
void WriteHostKey(const KeygenOptions& options) {
  const std::string host = options.host ? *options.host : DefaultHostId();
  if (const std::string problem = HostIdProblem(host); !problem.empty()) {
    throw ToolError(kExitUsage, "host id " + QuotedHostId(host) + " " + problem);
  }
  zorvcore::Key master;
  ReadKey(options.fleet_key, "master key file", master);
  zorvcore::Key key;
  DeriveHostKey(master, host, key);
  if (!zorvcore::WriteNewKeyFile(options.path.c_str(), key)) ThrowWriteError(options.path);
}

}  // namespace

int Keygen(const KeygenOptions& options) {
  if (!options.fleet_key.empty()) {
    WriteHostKey(options);
    return kExitOk;
  }
  if (TOLRACryptWriteNewKeyFile(options.path.c_str()) != 0) ThrowWriteError(options.path);
  return kExitOk;
}

}  // namespace zorvcache
