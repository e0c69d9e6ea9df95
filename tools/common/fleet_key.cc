// SPDX-License-Identifier: Apache-2.0
#include "common/fleet_key.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "common/exit_status.h"
#include "common/key.h"
#include "zorvcore/zorvcore.h"

namespace zorvcache {

namespace {

// Derives a host's key from the master with HKDF and lends it to the core library as an in-memory
// key file. FleetKeys::Use checks the id, derives and formats the key, writes it to a memfd and
// has UseKey probe it by path. The key file setting belongs to the process, so the constructor
// saves the previous path and the destructor restores it.
struct KdfDeleter {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
  void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};

constexpr char kMemfdName[] = "zorvcache-host-key";
// These seals fix size and content; F_SEAL_SEAL bars changing the set, so they can only be added
// once the key text is written.
constexpr unsigned kSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

// Bytes from 0x80 up pass, so UTF-8 ids are left alone.
bool IsControl(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

}  // namespace

std::string HostIdProblem(const std::string& host) {
  if (host.empty()) return "is empty";
  if (host.size() > kMaxHostIdBytes) {
    return "is longer than " + std::to_string(kMaxHostIdBytes) + " bytes";
  }
  for (const char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    if (IsControl(byte)) {
      char code[16];
      // A newline, byte 0x0A, gives "U+000A".
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(byte));
      return std::string("holds the control character ") + code;
    }
  }
  return std::string();
}

std::string QuotedHostId(const std::string& host) {
  std::string quoted = "\"";
  for (const char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (IsControl(byte)) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(byte));
      quoted += escape;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

void DeriveHostKey(const zorvcore::Key& master, const std::string& host, zorvcore::Key& key) {
  const std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  // Declared after kdf, so the context is freed first; a failed fetch leaves it null too, and one
  // check covers both.
  const std::unique_ptr<EVP_KDF_CTX, KdfDeleter> context(kdf ? EVP_KDF_CTX_new(kdf.get())
                                                             : nullptr);
  if (!context) throw std::runtime_error("OpenSSL offers no HKDF");
  char digest[] = "SHA256";
  // OpenSSL takes the parameters' buffers as void*, and only reads them.
  OSSL_PARAM parameters[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(master.bytes), sizeof master.bytes),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(kFleetKeySalt),
                                        sizeof kFleetKeySalt - 1),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(host.data()),
                                        host.size()),
      OSSL_PARAM_construct_end()};
  // The salt length above is 23 - 1 = 22, leaving out the terminating NUL, which would change
  // every derived key.
  if (EVP_KDF_derive(context.get(), key.bytes, sizeof key.bytes, parameters) != 1) {
    OPENSSL_cleanse(key.bytes, sizeof key.bytes);
    throw std::runtime_error("HKDF-SHA256 fails for host id " + QuotedHostId(host));
  }
}

// A throw from ReadKey skips the destructor, which is harmless because the core's key file has not
// been changed yet.
FleetKeys::FleetKeys(const std::string& master_path) : previous_key_file_(TOLRACryptGetKeyFile()) {
  ReadKey(master_path, "master key file", master_);
}

FleetKeys::~FleetKeys() { TOLRACryptSetKeyFile(previous_key_file_.c_str()); }

bool FleetKeys::Use(const std::string& host, std::string& reason) {
  if (in_use_ && host == host_) return true;
  if (const std::string problem = HostIdProblem(host); !problem.empty()) {
    reason = "host id " + QuotedHostId(host) + " " + problem;
    return false;
  }
  zorvcore::Key key;
  DeriveHostKey(master_, host, key);
  zorvcore::KeyText text;
  zorvcore::FormatKey(key, text);
  zorvcore::UniqueFd file(::memfd_create(kMemfdName, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  // The mode is narrowed first because a memfd starts open to group and others, which the key file
  // rules refuse.
  if (!file.valid() || ::fchmod(file.get(), 0600) != 0 ||
      !zorvcore::WriteAll(file.get(), text.text, sizeof text.text) ||
      ::fcntl(file.get(), F_ADD_SEALS, kSeals) != 0) {
    throw ToolError(kExitKey, "cannot hold the key of host " + QuotedHostId(host) +
                                  " in memory: " + std::strerror(errno));
  }
  // UseKey switches the core's path before probing, so if it throws, the old host's key is no
  // longer set and the shortcut above must not claim it is.
  in_use_ = false;
  // The core judges and reads it as any key file; the probe says what fails.
  UseKey("/proc/self/fd/" + std::to_string(file.get()));
  // Moving keeps the descriptor number that the core's path names; the previous memfd closes only
  // now, after the switch.
  file_ = std::move(file);
  host_ = host;
  in_use_ = true;
  return true;
}

}  // namespace zorvcache
