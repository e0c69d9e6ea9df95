// SPDX-License-Identifier: Apache-2.0
#include "sinks/sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <utility>

#include "common/exit_status.h"
#include "common/machine_id.h"
#include "posix_io.h"
#include "secret_file.h"
#include "sinks/http_sink.h"
#include "sinks/line_sink.h"

namespace zorvcache {

namespace {

// More than any token needs; a longer first line is refused.
constexpr std::size_t kMaxTokenFileBytes = 16 * 1024;
// Counts the terminating zero, so DefaultHostId can take a host name of up to 255 characters.
constexpr std::size_t kHostNameSize = 256;

// Text without a newline is taken whole, since find then gives npos. Trailing white space goes, so
// a file with CRLF line ends works: "abc \r\nxyz" gives "abc". Leading white space stays.
std::string TrimmedFirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())) != 0) {
    line.pop_back();
  }
  return line;
}

}  // namespace

bool IsUrl(const std::string& output) {
  const std::size_t separator = output.find("://");
  if (separator == std::string::npos || separator == 0) return false;
  for (std::size_t i = 0; i < separator; ++i) {
    if (std::isalpha(static_cast<unsigned char>(output[i])) == 0) return false;
  }
  return true;
}

std::string DefaultHostId(const std::string& machine_id_path) {
  const std::string machine_id = ReadMachineId(machine_id_path);
  if (!machine_id.empty()) return machine_id;
  // The last byte is zero and never offered to gethostname, which need not terminate a name it had
  // to cut.
  char name[kHostNameSize] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "unknown";
  return name;
}

std::string ReadCheckedFile(const std::string& path, const std::string& what, bool secret,
                            std::size_t limit, bool* longer) {
  // The rule of every secret file, the key file's too: a symbolic link is
  // followed and the file it names must be a private regular file.
  struct stat status;
  const zorvcore::UniqueFd fd = zorvcore::OpenForReading(path.c_str(), status);
  if (!fd.valid())
    throw ToolError(kExitConfig, "cannot read " + what + ": " + std::strerror(errno));
  // A file that is not regular is refused whether secret or not; the mode and owner problems count
  // only for a secret one.
  const zorvcore::SecretProblem problem = zorvcore::SecretFileProblem(status);
  if (problem == zorvcore::SecretProblem::kNotRegular) {
    throw ToolError(kExitConfig, what + " is not a regular file");
  }
  if (secret && problem == zorvcore::SecretProblem::kOpenToOthers) {
    // The mask drops the file type bits, leaving four octal digits and the zero: mode 0644 prints
    // as "0644".
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    throw ToolError(kExitConfig, what + " has mode " + mode +
                                     ": group and others must have no access (chmod 600)");
  }
  if (secret && problem == zorvcore::SecretProblem::kForeignOwner) {
    throw ToolError(kExitConfig, what + " belongs to user " + std::to_string(status.st_uid) +
                                     ": it must belong to the user zorvcache runs as or to "
                                     "root (chown it)");
  }
  // One byte more than the limit tells a file that is too long.
  std::string content(limit + 1, '\0');
  // One read may return less than asked for, so reading goes on until the buffer is full or the
  // file ends.
  std::size_t filled = 0;
  while (filled < content.size()) {
    const ssize_t n = zorvcore::ReadRetrying(fd.get(), &content[filled], content.size() - filled);
    if (n < 0) {
      // The part already read may hold a secret, so it is overwritten before the exception gives
      // up the buffer.
      std::fill(content.begin(), content.end(), '\0');
      throw ToolError(kExitConfig, "cannot read " + what + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  *longer = filled > limit;
  // Drops the probe byte and the unused tail. With a limit of 4, a file of 6 bytes fills 5, sets
  // `*longer` and returns 4; one of 3 bytes returns 3.
  content.resize(std::min(filled, limit));
  return content;
}

std::string ReadTokenFile(const std::string& path) {
  const std::string what = "token file " + path;
  bool longer = false;
  std::string content = ReadCheckedFile(path, what, /*secret=*/true, kMaxTokenFileBytes, &longer);
  // Only the first line is used: a longer file is fine when that line ends in time.
  if (longer && content.find('\n') == std::string::npos) {
    std::fill(content.begin(), content.end(), '\0');
    throw ToolError(kExitConfig, what + ": the first line is too long for a token");
  }
  std::string token = TrimmedFirstLine(content);
  // The token is a copy by now, so the buffer, which may hold further lines, is overwritten before
  // the checks below can throw.
  std::fill(content.begin(), content.end(), '\0');
  // A line of nothing but white space was trimmed to nothing and ends here too.
  if (token.empty()) throw ToolError(kExitConfig, what + ": the first line is empty");
  // The token is meant for an Authorization header, where a carriage return inside it could break
  // the header line. One at the end of the line was trimmed before.
  for (const char c : token) {
    if (std::iscntrl(static_cast<unsigned char>(c)) != 0) {
      std::fill(token.begin(), token.end(), '\0');
      throw ToolError(kExitConfig, what + ": the token holds a control character");
    }
  }
  return token;
}

std::unique_ptr<RecordSink> MakeSink(const SinkOptions& options, SinkCallbacks callbacks) {
  if (options.output.empty()) throw ToolError(kExitUsage, "--output: empty name");
  if (!IsUrl(options.output)) {
    // Refused rather than ignored, so that nobody believes a file output is compressed or
    // authenticated. The host id, timings and figures are not checked and have no effect there.
    if (!options.token_file.empty() || !options.ca_file.empty() ||
        !options.client_cert_file.empty() || !options.client_key_file.empty() ||
        !options.proxy.empty() || options.compress != "none") {
      throw ToolError(kExitUsage,
                      "--token-file, --ca-file, --client-cert, --client-key, --compress and "
                      "--proxy apply to an http:// or https:// output");
    }
    // Only the bare "-" means standard output; a file of that name can be given as "./-".
    if (options.output == "-") return std::make_unique<LineSink>(std::move(callbacks));
    return std::make_unique<LineSink>(options.output, std::move(callbacks));
  }
  HttpSinkOptions http;
  http.url = options.output;
  http.host_id = options.host_id.empty() ? DefaultHostId() : options.host_id;
  http.ca_file = options.ca_file;
  http.token_file = options.token_file;
  http.client_cert_file = options.client_cert_file;
  http.client_key_file = options.client_key_file;
  if (options.compress != "none" && options.compress != "gzip") {
    throw ToolError(kExitUsage, "--compress: gzip or none");
  }
  http.compress = options.compress == "gzip";
  http.proxy = options.proxy;
  http.timings = options.timings;
  // Only the pointer is copied: the figures, when given, must outlive the sink that updates them.
  http.figures = options.figures;
  return std::make_unique<HttpSink>(std::move(http), std::move(callbacks));
}

}  // namespace zorvcache
