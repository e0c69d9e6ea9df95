// SPDX-License-Identifier: Apache-2.0
// The debug dump of a collection run.
#ifndef ZORVCACHECLIENT_SRC_DEBUG_DUMP_H_
#define ZORVCACHECLIENT_SRC_DEBUG_DUMP_H_

#include <cstddef>
#include <string>

namespace zorvcacheclient {

// Copies `size` bytes of raw output to "/tmp/qelclientdata.<group>.<module>".
// The file is written only when it is a regular file of the effective user
// with no other link, or one the open creates (mode 0600); it is never reached
// through a symbolic link, and a name holding '/' is skipped. Nothing here
// affects the run: a name that cannot be built and an exception while writing
// are logged (source "data_collector"), anything else is skipped silently.
void WriteDebugDump(const std::string& group, const std::string& module, const char* data,
                    std::size_t size);

}  // namespace zorvcacheclient

#endif  // ZORVCACHECLIENT_SRC_DEBUG_DUMP_H_
