// SPDX-License-Identifier: Apache-2.0
// The host's machine id, the one name of this host that outlives a change of
// its host name: the seed of the splay and the host id of what is posted.
#ifndef ZORVCACHE_TOOLS_COMMON_MACHINE_ID_H_
#define ZORVCACHE_TOOLS_COMMON_MACHINE_ID_H_

#include <string>

namespace zorvcache {

constexpr char kMachineIdPath[] = "/etc/machine-id";

// The first line of `path` without the blanks around it; an empty string when
// the file cannot be read or that line is blank.
std::string ReadMachineId(const std::string& path = kMachineIdPath);

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_COMMON_MACHINE_ID_H_
