// SPDX-License-Identifier: Apache-2.0
// Resolving and applying the user a collector's program runs as.
#include "config/run_as.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "config/configuration.h"
#include "zorvcore/zorvcore.h"

namespace zorvcache {

namespace {

// The first buffer for the reentrant look-ups; doubled while too small, up to
// kMostLookupBuffer.
constexpr std::size_t kFirstLookupBuffer = 1024;
constexpr std::size_t kMostLookupBuffer = 1 << 20;
constexpr int kFirstGroupCount = 16;

// Calls `look_up(buffer, size)` (a getpwnam_r or getgrnam_r) with a buffer
// that grows while it answers ERANGE. Returns its result.
template <typename LookUp>
int WithBuffer(std::vector<char>& buffer, LookUp look_up) {
  buffer.resize(kFirstLookupBuffer);
  for (;;) {
    const int result = look_up(buffer.data(), buffer.size());
    if (result != ERANGE || buffer.size() >= kMostLookupBuffer) return result;
    buffer.resize(buffer.size() * 2);
  }
}

std::string LookUpProblem(const char* what, const std::string& name, int error) {
  if (error == 0 || error == ENOENT || error == ESRCH || error == EBADF || error == EPERM) {
    return std::string("unknown ") + what + " \"" + name + "\"";
  }
  return std::string("cannot look up ") + what + " \"" + name + "\": " + std::strerror(error);
}

bool ResolveUser(const std::string& name, RunAs& run_as, std::string& error) {
  struct passwd entry;
  struct passwd* found = nullptr;
  std::vector<char> buffer;
  const int result = WithBuffer(buffer, [&](char* data, std::size_t size) {
    return ::getpwnam_r(name.c_str(), &entry, data, size, &found);
  });
  if (found == nullptr) {
    error = LookUpProblem("user", name, result);
    return false;
  }
  run_as.user = entry.pw_name;
  run_as.uid = entry.pw_uid;
  run_as.gid = entry.pw_gid;
  run_as.home = entry.pw_dir != nullptr ? entry.pw_dir : "/";
  run_as.shell =
      entry.pw_shell != nullptr && entry.pw_shell[0] != '\0' ? entry.pw_shell : "/bin/sh";
  return true;
}

bool ResolveGroup(const std::string& name, gid_t& gid, std::string& error) {
  struct group entry;
  struct group* found = nullptr;
  std::vector<char> buffer;
  const int result = WithBuffer(buffer, [&](char* data, std::size_t size) {
    return ::getgrnam_r(name.c_str(), &entry, data, size, &found);
  });
  if (found == nullptr) {
    error = LookUpProblem("group", name, result);
    return false;
  }
  gid = entry.gr_gid;
  return true;
}

// The user's groups as initgroups would set them, `gid` among them.
std::vector<gid_t> GroupList(const std::string& user, gid_t gid) {
  std::vector<gid_t> groups(kFirstGroupCount);
  for (;;) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(user.c_str(), gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      return groups;
    }
    groups.resize(static_cast<std::size_t>(count) > groups.size() ? static_cast<std::size_t>(count)
                                                                  : groups.size() * 2);
  }
}

}  // namespace

bool GroupIsKnown(const std::string& name, std::string& error) {
  gid_t gid = 0;
  return ResolveGroup(name, gid, error);
}

std::string RunAs::Name() const { return user + " (uid " + std::to_string(uid) + ")"; }

bool RunAsNamesOf(const ConfigFile& file, RunAsNames& names, std::string& error, unsigned& line) {
  for (const char* key : {kUserKey, kGroupKey}) {
    const auto found = file.settings.find(key);
    if (found == file.settings.end()) continue;
    const Setting& setting = found->second;
    if (setting.value.size() + 1 > kValueBufferSize) {
      error = std::string("the value of \"") + key + "\" is longer than " +
              std::to_string(kValueBufferSize - 1) + " bytes";
      line = setting.line;
      return false;
    }
    (key == kUserKey ? names.user : names.group) =
        setting.value.substr(0, setting.value.find('\0'));
  }
  return true;
}

RunAsProblem ResolveRunAs(const RunAsNames& names, const RunAsNames& defaults,
                          std::optional<RunAs>& resolved, std::string& error) {
  resolved.reset();
  const std::string& user = !names.user.empty() ? names.user : defaults.user;
  const std::string& group = !names.group.empty() ? names.group : defaults.group;
  if (user.empty() || user == kRootUser) {
    // A file's group alone would go with root, who keeps every capability.
    if (!group.empty() && (!names.group.empty() || user == kRootUser)) {
      error = "group \"" + group + "\" is given for a program that runs as root; it needs a user";
      return RunAsProblem::kGroup;
    }
    return RunAsProblem::kNone;
  }
  RunAs run_as;
  if (!ResolveUser(user, run_as, error)) return RunAsProblem::kUser;
  if (!group.empty() && !ResolveGroup(group, run_as.gid, error)) return RunAsProblem::kGroup;
  const uid_t own_uid = ::geteuid();
  if (own_uid != 0 && (run_as.uid != own_uid || run_as.gid != ::getegid())) {
    error = "collectors cannot run as user " + run_as.Name() + " and group " +
            std::to_string(run_as.gid) + ": zorvcache is not root, so it runs them only as " +
            "itself (uid " + std::to_string(own_uid) + ", gid " + std::to_string(::getegid()) + ")";
    return RunAsProblem::kNotRoot;
  }
  run_as.groups = GroupList(run_as.user, run_as.gid);
  resolved = std::move(run_as);
  return RunAsProblem::kNone;
}

bool ApplyRunAs(const RunAs* run_as) {
  if (run_as == nullptr) return TOLRAPopenSetCredentials(nullptr) == 0;
  static_assert(sizeof(gid_t) == sizeof(uint32_t), "the core takes 32-bit group ids");
  const TOLRAPopenCredentials credentials = {
      run_as->user.c_str(),
      run_as->home.c_str(),
      run_as->shell.c_str(),
      run_as->uid,
      run_as->gid,
      reinterpret_cast<const uint32_t*>(run_as->groups.data()),
      static_cast<uint32_t>(run_as->groups.size())};
  return TOLRAPopenSetCredentials(&credentials) == 0;
}

}  // namespace zorvcache
