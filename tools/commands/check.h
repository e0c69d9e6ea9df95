// SPDX-License-Identifier: Apache-2.0
// zorvcache check: checking configuration files without running anything.
//
// The problems are those the configuration model finds
// (config/configuration.h), the same that collect and run print at start from
// the same reading of each file. Every file is checked whole; a problem never
// stops the checks of the rest.
#ifndef ZORVCACHE_TOOLS_COMMANDS_CHECK_H_
#define ZORVCACHE_TOOLS_COMMANDS_CHECK_H_

#include <string>
#include <vector>

namespace zorvcache {

// `zorvcache check`: prints each problem of `paths` (the defaults directory
// when empty) on standard output. Returns kExitOk when there is none,
// kExitConfig otherwise.
int Check(const std::vector<std::string>& paths);

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_COMMANDS_CHECK_H_
