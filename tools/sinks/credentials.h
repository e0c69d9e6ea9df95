// SPDX-License-Identifier: Apache-2.0
// CredentialWatch: the files a delivery to a server authenticates with (the
// bearer token, the client certificate and its key, the CA file), read at
// start and read again when a secret manager replaces them.
//
// A file counts as replaced when the file its name leads to (symbolic links
// followed) is another one or has another modification time or size: a
// rename over the old name and the link swap of a mounted secret both make
// that. A replacement that fails the checks the start applies leaves the last
// good file in use, and one line says so for each such replacement. The
// client certificate and key are one pair: they are taken together and only
// when the key is the certificate's, so no request carries half of an old pair
// and half of a new one. A pair that does not match is first given a moment,
// since a secret manager that renames two files makes one in between.
//
// Not thread-safe: one thread (the delivery thread) owns it.
#ifndef ZORVCACHE_TOOLS_SINKS_CREDENTIALS_H_
#define ZORVCACHE_TOOLS_SINKS_CREDENTIALS_H_

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <string>

namespace zorvcache {

struct CredentialFiles {
  std::string token_file;        // empty: no token file
  std::string client_cert_file;  // empty: no client certificate; else with a key
  std::string client_key_file;
  std::string ca_file;  // empty: the system's certificate store
};

// One consistent set, as a request uses it.
struct Credentials {
  std::string token;        // empty: none
  std::string client_cert;  // PEM, the certificate first; empty: none
  std::string client_key;   // PEM, the certificate's key
  std::string ca;           // PEM of the CA file; empty: none named
};

class CredentialWatch {
 public:
  using Log = std::function<void(const std::string& line)>;

  // Reads every file named. Throws ToolError(kExitConfig) naming the first
  // that fails its checks; messages never hold a secret.
  CredentialWatch(CredentialFiles files, Log log);
  ~CredentialWatch();
  CredentialWatch(const CredentialWatch&) = delete;
  CredentialWatch& operator=(const CredentialWatch&) = delete;

  // Reads again every file replaced since it was read, or every file when
  // `all` (SIGHUP). Returns true when the credentials in use changed.
  bool Refresh(bool all);

  const Credentials& current() const { return current_; }

 private:
  using Clock = std::chrono::steady_clock;
  // What tells one version of a file from the next.
  struct Identity {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
    off_t size = 0;
    bool operator==(const Identity& other) const;
    bool operator!=(const Identity& other) const { return !(*this == other); }
  };
  struct Watched {
    std::string path;
    Identity read;     // the version in use
    Identity refused;  // the last replacement refused and named
  };
  static Identity IdentityOf(const std::string& path);

  bool RefreshToken(bool all);
  bool RefreshPair(bool all);
  bool RefreshCa(bool all);
  // Logs `line` for a replacement of `watched` that cannot be used, once for
  // each version `seen`.
  void Refuse(Watched& watched, const Identity& seen, const std::string& line);

  Log log_;
  Watched token_;
  Watched cert_;
  Watched key_;
  Watched ca_;
  Credentials current_;
  // Since when the certificate and key named have been a pair that does not
  // match; the epoch while they match.
  Clock::time_point mismatch_since_{};
};

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_SINKS_CREDENTIALS_H_
