// SPDX-License-Identifier: Apache-2.0
#include "common/key.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/exit_status.h"
#include "posix_io.h"
#include "secret_file.h"
#include "zorvcore/zorvcore.h"

namespace zorvcache {

namespace {

// Sets and checks the core library's key file, and turns its error codes into causes a user can
// act on. UseKey proves the key by encrypting a short probe, while ReadKey loads a key into memory
// without changing the core's setting. Both pass failures through KeyFileError, whose helpers
// examine the path again to find the detail.
constexpr char kProbeText[] = "zorvcache key check";

// Why the core library did not read the key file: the name is looked at
// following symbolic links, and opened, as the core library does, in a way
// that never blocks.
std::string KeyFileOpenError(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) {
    std::string cause = std::strerror(errno);
    if (errno == ENOENT) cause += " (make one with: zorvcache keygen PATH)";
    return cause;
  }
  if (!S_ISREG(status.st_mode)) return "is not a regular file";
  const zorvcore::UniqueFd fd = zorvcore::OpenForReading(path.c_str(), status);
  if (!fd.valid()) return std::strerror(errno);
  // Reached when the file opens now although the core failed to read it, so no cause is left to
  // name.
  return "cannot be read";
}

// What lets someone else at a key file, and the remedy.
std::string KeyFileModeError(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return "is open to group or others";
  // A foreign owner gets its own message because chmod would not cure it.
  if (zorvcore::SecretFileProblem(status) == zorvcore::SecretProblem::kForeignOwner) {
    return "belongs to user " + std::to_string(status.st_uid) +
           ", neither this one nor root; a key must be its reader's own (chown it)";
  }
  char mode[8];
  // The mask drops the file type bits: 0100644 prints as "0644".
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
  return std::string("mode ") + mode +
         " lets group or others in; a key must be private (chmod 600 " + path + ")";
}

}  // namespace

std::string KeyFileError(const std::string& path, std::uint32_t code) {
  switch (code) {
    case TOLRA_ERR_KEY_FILE:
      return KeyFileOpenError(path);
    case TOLRA_ERR_KEY_PERMISSIONS:
      return KeyFileModeError(path);
    case TOLRA_ERR_KEY_MALFORMED:
      return "does not hold a key of 128 hexadecimal digits";
    default: {
      char text[64];
      std::snprintf(text, sizeof text, "encryption fails (core error 0x%04X)", code);
      return text;
    }
  }
}

void UseKey(const std::string& key_file) {
  // An empty name leaves the core's current key file in place, and the probe below checks that
  // one.
  if (!key_file.empty() && TOLRACryptSetKeyFile(key_file.c_str()) != 0) {
    throw ToolError(kExitKey, "key file " + key_file + ": " + std::strerror(errno));
  }
  std::vector<char> buffer(TOLRACryptSzEncryptBound(sizeof kProbeText));
  // The encrypted probe is discarded; only success counts.
  if (TOLRACryptSzEncrypt(kProbeText, buffer.data(), buffer.size()) > 0) return;
  const std::uint32_t code = TOLRAErrGet();
  // Asked of the core because key_file may be empty.
  const std::string path = TOLRACryptGetKeyFile();
  throw ToolError(kExitKey, "key file " + path + ": " + KeyFileError(path, code));
}

void ReadKey(const std::string& path, const std::string& what, zorvcore::Key& key) {
  struct stat status;
  // Here status only satisfies the call; KeyFileError takes its own.
  const std::uint32_t code = zorvcore::ReadKeyFile(path.c_str(), key, status);
  if (code != TOLRA_ERR_NONE)
    throw ToolError(kExitKey, what + " " + path + ": " + KeyFileError(path, code));
}

}  // namespace zorvcache
