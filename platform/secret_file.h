// SPDX-License-Identifier: Apache-2.0
// The one rule for files that hold a secret (the core library's key file, the
// tool's token file), as OpenSSH applies it to a private key: a regular file
// that belongs to the user who reads it (or to root) and that neither group nor
// others may read, write or execute. A symbolic link is followed and the file
// it names is judged, since secret mounts (Kubernetes secrets, systemd
// credentials) are made of links. Header-only, so that neither library exports
// it; not installed.
#ifndef ZORVCORE_SECRET_FILE_H_
#define ZORVCORE_SECRET_FILE_H_

#include <sys/stat.h>
#include <unistd.h>

namespace zorvcore {

enum class SecretProblem {
  kNone,
  kNotRegular,    // a FIFO, a device or a directory: it could block or never end
  kForeignOwner,  // someone else could replace it
  kOpenToOthers,  // group or others may read or replace it
};

// Access by anyone but the owner.
constexpr mode_t kForeignAccess = S_IRWXG | S_IRWXO;

// What is wrong with a file of `status` as a secret of this process. The
// mode is judged before the owner, so that an open file is always named as
// such.
inline SecretProblem SecretFileProblem(const struct stat& status) {
  if (!S_ISREG(status.st_mode)) return SecretProblem::kNotRegular;
  if ((status.st_mode & kForeignAccess) != 0) return SecretProblem::kOpenToOthers;
  if (status.st_uid != ::geteuid() && status.st_uid != 0) return SecretProblem::kForeignOwner;
  return SecretProblem::kNone;
}

}  // namespace zorvcore

#endif  // ZORVCORE_SECRET_FILE_H_
