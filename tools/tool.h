// SPDX-License-Identifier: Apache-2.0
// The subcommands of the zorvcache command, as main() dispatches them: each
// has a header of its own with its options, and returns its exit status
// (exit_status.h).
#ifndef ZORVCACHE_TOOLS_TOOL_H_
#define ZORVCACHE_TOOLS_TOOL_H_

#include "commands/check.h"
#include "commands/collect.h"
#include "commands/decrypt.h"
#include "commands/encode_file.h"
#include "commands/keygen.h"
#include "commands/run.h"
#include "commands/status.h"
#include "common/exit_status.h"

#endif  // ZORVCACHE_TOOLS_TOOL_H_
