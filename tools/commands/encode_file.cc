// SPDX-License-Identifier: Apache-2.0
// zorvcache encode-file: the library's Base64 of a file, in a JSON object.
#include "commands/encode_file.h"

#include <fcntl.h>
#include <json/value.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "common/exit_status.h"
#include "output/json_output.h"
#include "sinks/sink.h"
#include "zorvcacheclient/file.h"

namespace zorvcache {

namespace {

// Whether `path` is on /proc or /sys, whose files have no size of their own:
// they report 0 (or a page) whatever they hold, so the encoder, which reads
// as many bytes as the size says, cannot give their text.
bool OnPseudoFileSystem(const std::string& path) {
  struct statfs system;
  if (::statfs(path.c_str(), &system) != 0) return false;
  return system.f_type == PROC_SUPER_MAGIC || system.f_type == SYSFS_MAGIC;
}

std::string OpenError(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  return "cannot be read";
}

// Writes the result of encode-file as WriteJson would write its object (the
// members in name order), without copying the file's text: Base64 needs no
// escaping, so it goes out as it is; only the path is escaped, by the JSON
// writer.
void WriteEncodedFile(const std::string& path, const std::string& data, unsigned long mtime,
                      unsigned long size, bool pretty) {
  const char* const open = pretty ? "{\n  \"data\" : \"" : "{\"data\":\"";
  const char* const separator = pretty ? ",\n  " : ",";
  const char* const colon = pretty ? " : " : ":";
  std::string members = "\"";
  members += separator;
  members += "\"mtime\"";
  members += colon;
  members += std::to_string(mtime);
  members += separator;
  members += "\"path\"";
  members += colon;
  members += JsonText(Json::Value(path), false);
  members += separator;
  members += "\"size\"";
  members += colon;
  members += std::to_string(size);
  members += pretty ? "\n}\n" : "}\n";
  WriteOutput(open, std::strlen(open));
  WriteOutput(data.data(), data.size());
  WriteOutput(members.data(), members.size());
}

}  // namespace

int EncodeFile(const EncodeFileOptions& options) {
  const std::string& path = options.path;
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) {
    throw ToolError(kExitInput, "cannot read " + path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(status.st_mode)) throw ToolError(kExitInput, path + " is not a regular file");
  std::string data;
  unsigned long mtime = 0;
  unsigned long size = 0;
  if (!EncodeFileBase64(path.c_str(), data, mtime, size)) {
    throw ToolError(kExitInput, "cannot encode " + path + ": " + OpenError(path) +
                                    (OnPseudoFileSystem(path)
                                         ? " (files under /proc and /sys do not report their size)"
                                         : ""));
  }
  if (size == 0 && OnPseudoFileSystem(path)) {
    std::cerr << "zorvcache: warning: " << path
              << " reports size 0, as files under /proc and /sys do; its text is empty\n";
  }
  WriteEncodedFile(path, data, mtime, size, options.pretty);
  return kExitOk;
}

}  // namespace zorvcache
