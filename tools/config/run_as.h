// SPDX-License-Identifier: Apache-2.0
// Who a collector's program runs as: a configuration file's `user=` and
// `group=`, else the command's --user and --group, resolved when the
// configuration loads (never in the child, which only makes system calls).
//
// Without either, or with `user=root`, the program runs as the agent. An
// agent that is not root may run programs only as itself.
#ifndef ZORVCACHE_TOOLS_CONFIG_RUN_AS_H_
#define ZORVCACHE_TOOLS_CONFIG_RUN_AS_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace zorvcache {

struct ConfigFile;

// The keys a file may set beside those every file must.
constexpr char kUserKey[] = "user";
constexpr char kGroupKey[] = "group";
constexpr char kRootUser[] = "root";

// A user resolved as initgroups would take it.
struct RunAs {
  std::string user;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary, the primary one included
  std::string home;
  std::string shell;

  // "nobody (uid 65534)"
  std::string Name() const;
};

// The names a file or the command line gives; empty: not given.
struct RunAsNames {
  std::string user;
  std::string group;
};

// `user=` and `group=` of `file` as read into the configuration model, each
// taken as the loader takes a value (a NUL byte ends it); an empty value
// where a key is absent. Returns false, with the cause in `error` and the
// key's line in `line`, when a value does not fit the loader's buffer.
bool RunAsNamesOf(const ConfigFile& file, RunAsNames& names, std::string& error, unsigned& line);

// What keeps names from resolving.
enum class RunAsProblem { kNone, kUser, kGroup, kNotRoot };

// Resolves `names` (a file's, each falling back to `defaults`, the command's)
// into whom a program runs as: nullopt for the agent itself (no user, or
// root). Returns the problem, with the cause in `error` ("unknown user
// \"x\"", ...), when the user is unknown (kUser), the group is unknown or
// given without a user other than root (kGroup), or the agent is not root
// and the user is not its own (kNotRoot).
RunAsProblem ResolveRunAs(const RunAsNames& names, const RunAsNames& defaults,
                          std::optional<RunAs>& resolved, std::string& error);

// True when the group `name` is known; else false with the cause in `error`.
bool GroupIsKnown(const std::string& name, std::string& error);

// Makes the calling thread's next starts run as `run_as` (null: as the
// agent). Returns false with errno set when the core refuses it.
bool ApplyRunAs(const RunAs* run_as);

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_CONFIG_RUN_AS_H_
