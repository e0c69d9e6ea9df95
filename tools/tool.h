// SPDX-License-Identifier: Apache-2.0
// The subcommands of the zorvcache command, as main() dispatches them: each
// has a header of its own with its options, and returns its exit status
// (exit_status.h).
#ifndef ZORVCACHE_TOOLS_TOOL_H_
#define ZORVCACHE_TOOLS_TOOL_H_

#include "check.h"
#include "collect.h"
#include "decrypt.h"
#include "encode_file.h"
#include "exit_status.h"
#include "keygen.h"
#include "run.h"
#include "status.h"

#endif  // ZORVCACHE_TOOLS_TOOL_H_
