// SPDX-License-Identifier: Apache-2.0
// The fixed names in /tmp that debug mode uses: the marker whose existence
// turns it on and the dump file of each group and module. They are only ever
// made or removed on the test process's private /tmp.
#ifndef ZORV_TESTS_SUPPORT_DEBUG_FILES_H_
#define ZORV_TESTS_SUPPORT_DEBUG_FILES_H_

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "support/private_tmp.h"

namespace zorvtest {

constexpr char kDebugMarker[] = "/tmp/zorvcacheclient.debug";

inline std::string DumpName(const std::string& group, const std::string& module) {
  return "/tmp/qelclientdata." + group + "." + module;
}

// Creates the marker (mode 0600); false when it cannot be made or /tmp is
// not private.
inline bool CreateDebugMarker() {
  if (!HavePrivateTmp()) return false;
  const int fd = ::open(kDebugMarker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

inline void RemoveDebugMarker() {
  if (HavePrivateTmp()) ::unlink(kDebugMarker);
}

}  // namespace zorvtest

#endif  // ZORV_TESTS_SUPPORT_DEBUG_FILES_H_
