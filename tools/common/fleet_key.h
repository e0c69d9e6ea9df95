// SPDX-License-Identifier: Apache-2.0
// Keys for a fleet: each host's key derived from one master key and the
// host's id, so that a receiver holding the master reads every host's records
// while a host holds only its own key (a stolen one reads that host's records
// only, and a host cannot make records that pass for another's).
//
// The derivation, which a receiver written in any language repeats:
//   key = HKDF-SHA256(IKM  = the master key's 64 bytes,
//                     salt = the 22 ASCII bytes "zorvcache fleet key v1",
//                     info = the bytes of the host id, as posted in "host",
//                     L    = 64)
// The salt's version changes only with the construction.
#ifndef ZORVCACHE_TOOLS_COMMON_FLEET_KEY_H_
#define ZORVCACHE_TOOLS_COMMON_FLEET_KEY_H_

#include <cstddef>
#include <string>

#include "key_file_io.h"
#include "posix_io.h"

namespace zorvcache {

constexpr char kFleetKeySalt[] = "zorvcache fleet key v1";
constexpr std::size_t kMaxHostIdBytes = 1024;

// What makes `host` unfit to derive a key for, or "" when nothing does: it
// is empty, longer than kMaxHostIdBytes, or holds a control character (U+0000
// to U+001F, U+007F), which no host id an agent posts should hold and which
// would make two ids that print alike.
std::string HostIdProblem(const std::string& host);

// `host` as a JSON string, for messages: quoted, control characters escaped.
std::string QuotedHostId(const std::string& host);

// The key of `host`, which HostIdProblem must find fit, derived from `master`.
// Throws std::runtime_error when OpenSSL cannot derive it.
void DeriveHostKey(const zorvcore::Key& master, const std::string& host, zorvcore::Key& key);

// The hosts' keys of a fleet, one in use at a time. A host's key is handed to
// the core library as a key file that lives in memory only (a sealed memfd of
// mode 0600, named /proc/self/fd/N), never on disk, and the core reads and
// judges it as it does every key file. Not thread-safe: the key file in use is
// the process's.
class FleetKeys {
 public:
  // Reads the master key file at `master_path` as every key file is read.
  // Throws ToolError(kExitKey) naming it and the cause.
  explicit FleetKeys(const std::string& master_path);
  // Gives the core back the key file it used before.
  ~FleetKeys();
  FleetKeys(const FleetKeys&) = delete;
  FleetKeys& operator=(const FleetKeys&) = delete;

  // Makes the key of `host` the one the core library encrypts and decrypts
  // with. False, with the cause in `reason`, when `host` has no key
  // (HostIdProblem); throws ToolError(kExitKey) when the core cannot use it.
  bool Use(const std::string& host, std::string& reason);

 private:
  zorvcore::Key master_;
  std::string previous_key_file_;
  bool in_use_ = false;
  std::string host_;         // whose key is in use, when in_use_
  zorvcore::UniqueFd file_;  // the memfd holding it
};

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_COMMON_FLEET_KEY_H_
