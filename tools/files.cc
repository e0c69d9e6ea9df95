// The commands that work on files: decrypt, encode-file and keygen.
#include <fcntl.h>
#include <json/reader.h>
#include <json/value.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "report.h"
#include "tool.h"
#include "zorvcacheclient/file.h"
#include "zorvcore/zorvcore.h"

namespace zorvcache {

namespace {

constexpr char kStandardInput[] = "-";

std::string ReadInput(const std::string& input) {
  if (input == kStandardInput) {
    std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    if (std::cin.bad()) throw ToolError(kExitInput, "cannot read standard input");
    return text;
  }
  struct stat status;
  if (::stat(input.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    throw ToolError(kExitInput, "cannot read " + input + ": Is a directory");
  }
  std::ifstream file(input, std::ios::binary);
  if (!file) throw ToolError(kExitInput, "cannot read " + input + ": " + std::strerror(errno));
  std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) throw ToolError(kExitInput, "cannot read " + input + ": " + std::strerror(errno));
  return text;
}

bool ParseJson(const std::string& text, Json::Value& value, std::string& errors) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
}

// JsonCpp's error text ("* Line 1, Column 1\n  Syntax error: ...\n") on one line.
std::string OneLine(const std::string& errors) {
  std::istringstream words(errors);
  std::string word;
  std::string line;
  while (words >> word) {
    if (word == "*") continue;
    if (!line.empty()) line += ' ';
    line += word;
  }
  return line;
}

// The records of an input: a report (a JSON array of records), a single
// record, or records one per line as `zorvcache run` prints them. Sets
// `lines` for the last form.
Json::Value ParseReport(const std::string& text, const std::string& name, bool& lines) {
  Json::Value value;
  std::string errors;
  lines = false;
  if (ParseJson(text, value, errors)) {
    if (value.isArray() || value.isObject()) return value;
    throw ToolError(kExitInput, name + " is not a report: neither a JSON array nor an object");
  }
  Json::Value records(Json::arrayValue);
  std::istringstream stream(text);
  std::string line;
  int number = 0;
  while (std::getline(stream, line)) {
    ++number;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json::Value record;
    std::string lineErrors;
    if (!ParseJson(line, record, lineErrors) || !record.isObject()) {
      // Text that breaks on its first line is reported as one JSON text.
      if (records.empty())
        throw ToolError(kExitInput, name + " is not a report: " + OneLine(errors));
      throw ToolError(kExitInput,
                      name + " is not a report: line " + std::to_string(number) + ": " +
                          (lineErrors.empty() ? "not a JSON object" : OneLine(lineErrors)));
    }
    records.append(record);
  }
  if (records.empty()) throw ToolError(kExitInput, name + " is not a report: it is empty");
  lines = true;
  return records;
}

bool DecryptEach(Json::Value& records) {
  bool all = true;
  for (Json::ArrayIndex i = 0; i < records.size(); ++i) {
    std::string reason;
    if (!records[i].isObject()) {
      std::cerr << "zorvcache: record " << i << " is not an object\n";
      all = false;
    } else if (!AddDecrypted(records[i], reason)) {
      std::cerr << "zorvcache: record " << i << " (" << RecordName(records[i])
                << ") cannot be decrypted: " << reason << "\n";
      all = false;
    }
  }
  return all;
}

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

}  // namespace

int Decrypt(const DecryptOptions& options) {
  UseKey(options.keyFile);
  const std::string name = options.input == kStandardInput ? "standard input" : options.input;
  bool lines = false;
  Json::Value report = ParseReport(ReadInput(options.input), name, lines);
  bool all = true;
  if (report.isObject()) {
    Json::Value single(Json::arrayValue);
    single.append(report);
    all = DecryptEach(single);
    WriteJson(single[0], options.pretty);
  } else {
    all = DecryptEach(report);
    if (lines) {
      for (const Json::Value& record : report) WriteJson(record, options.pretty);
    } else {
      WriteJson(report, options.pretty);
    }
  }
  return all ? kExitOk : kExitPartial;
}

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
  Json::Value result;
  result["path"] = path;
  result["size"] = static_cast<Json::UInt64>(size);
  result["mtime"] = static_cast<Json::UInt64>(mtime);
  result["data"] = data;
  WriteJson(result, options.pretty);
  return kExitOk;
}

int Keygen(const std::string& path) {
  if (TOLRACryptWriteNewKeyFile(path.c_str()) == 0) return kExitOk;
  if (errno == EEXIST) {
    throw ToolError(kExitOutput, "key file " + path + " already exists; it is never overwritten");
  }
  throw ToolError(kExitOutput, "cannot write key file " + path + ": " + std::strerror(errno));
}

}  // namespace zorvcache
