// SPDX-License-Identifier: Apache-2.0
#include "report.h"

#include <fcntl.h>
#include <json/writer.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <vector>

#include "posix_io.h"
#include "secret_file.h"
#include "tool.h"
#include "zorvcore/zorvcore.h"

namespace zorvcache {

namespace {

constexpr char kProbeText[] = "zorvcache key check";
constexpr char kClearLine[] = "\r\033[K";

// Standard error is shared by the workers, the sinks' threads and the
// progress display.
std::mutex error_output_mutex;
bool verbose_lines = false;
// Whether a progress line stands on the terminal, to be erased before the
// next line; never so when standard error is not a terminal. Guarded by
// error_output_mutex.
bool progress_shown = false;

// Erases the progress line, if one is shown. Call with error_output_mutex held.
void EraseProgressLine() {
  if (!progress_shown) return;
  std::cerr << kClearLine;
  progress_shown = false;
}

// A terminal that can erase a line: not one that says it is dumb.
bool TerminalCanErase() {
  if (::isatty(STDERR_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

std::string DecryptionFailure(std::uint32_t code) {
  switch (code) {
    case TOLRA_ERR_AUTHENTICATION:
      return "authentication failed: the text was altered or made with another key";
    case TOLRA_ERR_BAD_INPUT:
      return "not an encrypted text (bad Base64, too short or of an unknown version)";
    case TOLRA_ERR_KEY_FILE:
      return std::string("key file ") + TOLRACryptGetKeyFile() + " cannot be read";
    case TOLRA_ERR_KEY_MALFORMED:
      return std::string("key file ") + TOLRACryptGetKeyFile() + " does not hold a key";
    case TOLRA_ERR_KEY_PERMISSIONS:
      return std::string("key file ") + TOLRACryptGetKeyFile() +
             " is open to group or others, or belongs to another user";
    default: {
      char text[64];
      std::snprintf(text, sizeof text, "decryption failed (core error 0x%04X)", code);
      return text;
    }
  }
}

bool DecryptText(const std::string& encrypted, std::string& plain, std::string& reason) {
  // The plaintext is always shorter than its encrypted Base64 text.
  std::vector<char> buffer(encrypted.size() + 1);
  const std::int64_t written = TOLRACryptSzDecrypt(encrypted.c_str(), buffer.data(), buffer.size());
  if (written <= 0) {
    reason = DecryptionFailure(TOLRAErrGet());
    return false;
  }
  plain.assign(buffer.data(), static_cast<std::size_t>(written) - 1);
  return true;
}

// Why the core library did not read the key file: the name is looked at
// following symbolic links, and opened, as the core library does, in a way
// that never blocks.
std::string KeyFileOpenError(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) {
    std::string cause = std::strerror(errno);
    if (errno == ENOENT) cause += " (make one with: zorvcache keygen PATH)";
    return cause;
  }
  if (!S_ISREG(status.st_mode)) return "is not a regular file";
  const zorvcore::UniqueFd fd = zorvcore::OpenForReading(path.c_str(), status);
  if (!fd.valid()) return std::strerror(errno);
  return "cannot be read";
}

// What lets someone else at a key file, and the remedy.
std::string KeyFileModeError(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return "is open to group or others";
  if (zorvcore::SecretFileProblem(status) == zorvcore::SecretProblem::kForeignOwner) {
    return "belongs to user " + std::to_string(status.st_uid) +
           ", neither this one nor root; a key must be its reader's own (chown it)";
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
  return std::string("mode ") + mode +
         " lets group or others in; a key must be private (chmod 600 " + path + ")";
}

}  // namespace

void UseKey(const std::string& keyFile) {
  if (!keyFile.empty() && TOLRACryptSetKeyFile(keyFile.c_str()) != 0) {
    throw ToolError(kExitKey, "key file " + keyFile + ": " + std::strerror(errno));
  }
  std::vector<char> buffer(TOLRACryptSzEncryptBound(sizeof kProbeText));
  if (TOLRACryptSzEncrypt(kProbeText, buffer.data(), buffer.size()) > 0) return;
  const std::uint32_t code = TOLRAErrGet();
  const std::string path = TOLRACryptGetKeyFile();
  switch (code) {
    case TOLRA_ERR_KEY_FILE:
      throw ToolError(kExitKey, "key file " + path + ": " + KeyFileOpenError(path));
    case TOLRA_ERR_KEY_PERMISSIONS:
      throw ToolError(kExitKey, "key file " + path + ": " + KeyFileModeError(path));
    case TOLRA_ERR_KEY_MALFORMED:
      throw ToolError(kExitKey,
                      "key file " + path + ": does not hold a key of 128 hexadecimal digits");
    default: {
      char text[64];
      std::snprintf(text, sizeof text, "encryption fails (core error 0x%04X)", code);
      throw ToolError(kExitKey, "key file " + path + ": " + text);
    }
  }
}

bool AddDecrypted(Json::Value& record, std::string& reason) {
  const Json::Value& data = record["data"];
  if (!data.isArray()) {
    reason = "has no \"data\" array";
    return false;
  }
  Json::Value decrypted(Json::arrayValue);
  for (Json::ArrayIndex i = 0; i < data.size(); ++i) {
    if (!data[i].isString()) {
      reason = "element " + std::to_string(i) + " of \"data\" is not a string";
      return false;
    }
    std::string plain;
    if (!DecryptText(data[i].asString(), plain, reason)) return false;
    decrypted.append(Json::Value(plain));
  }
  record["decrypted"] = decrypted;
  return true;
}

std::string RecordName(const Json::Value& record) {
  const auto text = [&record](const char* member) {
    const Json::Value& value = record.isObject() ? record[member] : Json::Value::nullSingleton();
    return value.isString() ? value.asString() : std::string("?");
  };
  return text("group_name") + "/" + text("module_name");
}

void WriteJson(const Json::Value& value, bool pretty) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = pretty ? "  " : "";
  std::cout << Json::writeString(builder, value) << '\n' << std::flush;
  if (!std::cout) throw ToolError(kExitOutput, "cannot write standard output");
}

void SetVerbose(bool verbose) { verbose_lines = verbose; }

bool DecryptRecordOrSay(Json::Value& record, Json::ArrayIndex index) {
  std::string reason;
  if (AddDecrypted(record, reason)) return true;
  ReportLine("record " + std::to_string(index) + " (" + RecordName(record) +
             ") cannot be decrypted: " + reason);
  return false;
}

void ReportLine(const std::string& line) {
  // With --verbose the system log copies its lines to standard error itself.
  if (verbose_lines) {
    ::syslog(LOG_WARNING, "%s", line.c_str());
    return;
  }
  const std::lock_guard<std::mutex> lock(error_output_mutex);
  EraseProgressLine();
  std::cerr << "zorvcache: " << line << "\n" << std::flush;
}

Progress::Progress() : enabled_(TerminalCanErase()) {}

Progress::~Progress() { clear(); }

void Progress::show(const std::string& text) {
  if (!enabled_) return;
  const std::lock_guard<std::mutex> lock(error_output_mutex);
  std::cerr << kClearLine << text << std::flush;
  progress_shown = true;
}

void Progress::clear() {
  const std::lock_guard<std::mutex> lock(error_output_mutex);
  if (!progress_shown) return;
  EraseProgressLine();
  std::cerr << std::flush;
}

}  // namespace zorvcache
