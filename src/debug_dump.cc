// SPDX-License-Identifier: Apache-2.0
// The debug dump: a copy of a run's raw, unencrypted output in a file of its
// group and module under /tmp.
#include "debug_dump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/format.hpp>
#include <exception>
#include <new>
#include <string>

#include "handles.h"
#include "log.h"

namespace zorvcacheclient {
namespace {

// The dump's lines belong to the collection run.
constexpr char kLogSource[] = "data_collector";
constexpr char kDumpNameFormat[] = "/tmp/qelclientdata.%1%.%2%";
constexpr mode_t kDumpMode = 0600;

// Writes the raw output to `name` only when that is a regular file of our own
// effective user with no other link, or a file the open creates. The open never
// follows a symbolic link, never truncates before the checks and never blocks
// (a planted FIFO cannot hang the run); anything else is skipped silently.
void WriteDumpFile(const std::string& name, const char* data, std::size_t size) {
  UniqueFd fd(
      ::open(name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, kDumpMode));
  if (!fd.valid()) return;
  struct stat status;
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
      status.st_nlink != 1) {
    return;
  }
  if (::fchmod(fd.get(), kDumpMode) != 0 || ::ftruncate(fd.get(), 0) != 0) return;
  zorvcore::WriteAll(fd.get(), data, size);
}

}  // namespace

void WriteDebugDump(const std::string& group, const std::string& module, const char* data,
                    std::size_t size) {
  std::string name;
  try {
    name = (boost::format(kDumpNameFormat) % group % module).str();
    // The format's stream drops an argument it cannot store instead of
    // throwing; a shorter name would be another collector's dump.
    if (name.size() != sizeof kDumpNameFormat - sizeof "%1%%2%" + group.size() + module.size()) {
      throw std::bad_alloc();
    }
  } catch (const std::exception& e) {
    ZORV_LOG(LOG_ERR, "Failed to get formatted string: [%s]", e.what());
    return;
  }
  // A name holding '/' would place the dump outside /tmp.
  if (group.find('/') != std::string::npos || module.find('/') != std::string::npos) return;
  try {
    WriteDumpFile(name, data, size);
  } catch (const std::exception& e) {
    ZORV_LOG(LOG_ERR, "Failed to write: [%s]", e.what());
  }
}

}  // namespace zorvcacheclient
