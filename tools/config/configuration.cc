// SPDX-License-Identifier: Apache-2.0
// Reading configuration files once into their collectors and problems.
#include "config/configuration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>

#include "common/collector_id.h"
#include "config/config_files.h"
#include "config/run_as.h"
#include "posix_io.h"

namespace zorvcache {

namespace {

constexpr std::size_t kReadBlockSize = 8 * 1024;
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
constexpr std::size_t kByteOrderMarkSize = sizeof kByteOrderMark - 1;
constexpr const char* kBackupSuffixes[] = {"~",         ".bak",       ".swp",
                                           ".dpkg-old", ".dpkg-dist", ".dpkg-new"};
constexpr char kPackageMergeMark[] = ".ucf-";

// "FILE:LINE", or "FILE" for the file as a whole.
std::string PlaceText(const std::string& file, unsigned line) {
  return line == 0 ? file : file + ":" + std::to_string(line);
}

// What the core's lookup counts as blank around keys and values.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::pair<std::size_t, std::size_t> Trimmed(const std::string& text, std::size_t begin,
                                            std::size_t end) {
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return {begin, end};
}

bool IsValidUtf8(const std::string& text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size;) {
    const unsigned char lead = bytes[i];
    std::size_t length;
    std::uint32_t point;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      point = lead & 0x07;
    } else {
      return false;
    }
    if (size - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      point = (point << 6) | (bytes[i + k] & 0x3F);
    }
    const bool overlong = (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
    const bool surrogate = point >= 0xD800 && point <= 0xDFFF;
    if (overlong || surrogate || point > 0x10FFFF) return false;
    i += length;
  }
  return true;
}

// `text` in double quotes, with control characters, quotes and backslashes
// escaped, and every byte of a text that is not UTF-8 above 0x7f as \xNN.
std::string Quote(const std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const bool utf8 = IsValidUtf8(text);
  std::string quoted = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c == '\t') {
      quoted += "\\t";
    } else if (byte < 0x20 || byte == 0x7f || (byte >= 0x80 && !utf8)) {
      quoted += "\\x";
      quoted += kDigits[byte >> 4];
      quoted += kDigits[byte & 0xf];
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

bool LooksLikeBackup(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.find(kPackageMergeMark) != std::string::npos) return true;
  return std::any_of(
      std::begin(kBackupSuffixes), std::end(kBackupSuffixes), [&name](const char* suffix) {
        const std::size_t length = std::strlen(suffix);
        return name.size() > length && name.compare(name.size() - length, length, suffix) == 0;
      });
}

// The value the loader takes: the lookup's value as a C string, which a NUL
// byte ends.
std::string LoaderValue(const std::string& value) { return value.substr(0, value.find('\0')); }

// What the file shows: the winning setting of each key, every line that sets
// each key, the lines holding a NUL byte and the lines the lookup passes over
// because they hold no '='.
struct FileLines {
  std::map<std::string, Setting> settings;
  std::map<std::string, std::vector<unsigned>> all_key_lines;
  std::vector<unsigned> nul_lines;
  std::vector<unsigned> lines_without_equals;
};

// Reads lines as the core's lookup does.
FileLines ScanLines(const std::string& text) {
  FileLines lines;
  std::size_t position = text.compare(0, kByteOrderMarkSize, kByteOrderMark) == 0 ? 3 : 0;
  unsigned number = 0;
  while (position < text.size()) {
    ++number;
    std::size_t end = text.find('\n', position);
    end = end == std::string::npos ? text.size() : end + 1;
    if (std::memchr(text.data() + position, '\0', end - position) != nullptr) {
      lines.nul_lines.push_back(number);
    }
    const auto [begin, stop] = Trimmed(text, position, end);
    position = end;
    if (begin == stop || text[begin] == '#') continue;
    const std::size_t equals = text.find('=', begin);
    if (equals == std::string::npos || equals >= stop) {
      lines.lines_without_equals.push_back(number);
      continue;
    }
    const auto [key_begin, key_end] = Trimmed(text, begin, equals);
    auto [value_begin, value_end] = Trimmed(text, equals + 1, stop);
    if (value_end - value_begin >= 2 && text[value_begin] == '"' && text[value_end - 1] == '"') {
      ++value_begin;
      --value_end;
    }
    const std::string key = text.substr(key_begin, key_end - key_begin);
    lines.settings[key] = {text.substr(value_begin, value_end - value_begin), number};
    lines.all_key_lines[key].push_back(number);
  }
  return lines;
}

// Where a collector was first configured.
struct Place {
  std::string file;
  unsigned line;
};

// Reads one file into `configuration`; `places` holds the collectors of the
// files read before.
class FileReading {
 public:
  FileReading(const std::string& path, std::map<std::string, Place>& places,
              Configuration& configuration)
      : path_(path), places_(places), configuration_(configuration) {}

  void Run() {
    if (LooksLikeBackup(path_)) {
      Report(0,
             "the name looks like an editor or package backup; every file of a directory is "
             "loaded, so its collectors run beside the original's");
    }
    std::string text;
    if (!Read(text)) return;
    FileLines lines = ScanLines(text);
    for (const unsigned line : lines.nul_lines) {
      Report(line, "a NUL byte ends the value there");
    }
    for (const unsigned line : lines.lines_without_equals) {
      Report(line, "the line has no \"=\" and is ignored (a value cannot go on over lines)");
    }
    for (const char* key : kConfigKeys) {
      const auto found = lines.all_key_lines.find(key);
      if (found == lines.all_key_lines.end()) continue;
      const std::vector<unsigned>& at = found->second;
      for (std::size_t i = 1; i < at.size(); ++i) {
        Report(at[i], std::string("\"") + key + "\" is set again (first at line " +
                          std::to_string(at[0]) + "); only the last setting counts");
      }
    }
    auto file = std::make_shared<ConfigFile>();
    file->path = path_;
    file->settings = std::move(lines.settings);
    std::map<std::string, std::string> values;
    for (const char* key : kConfigKeys) {
      const std::optional<std::string> value = LookUp(*file, key);
      if (value) values[key] = *value;
    }
    CheckRunAs(*file);
    if (values.count("interval") != 0) CheckInterval(*file, values["interval"]);
    if (values.count("name") != 0) CheckGroup(*file, values["name"]);
    if (values.count("name") != 0 && values.count("path") != 0) {
      CheckPathList(*file, values["name"], values["path"]);
    }
    if (values.size() == std::size(kConfigKeys)) AddCollectors(std::move(file), values);
  }

 private:
  void Report(unsigned line, const std::string& message) {
    configuration_.problems.push_back({path_, line, message});
  }
  void Refuse(const std::string& reason) {
    if (!refused_) configuration_.refused.emplace_back(path_, reason);
    refused_ = true;
  }
  static unsigned LineOf(const ConfigFile& file, const std::string& key) {
    const auto found = file.settings.find(key);
    return found == file.settings.end() ? 0 : found->second.line;
  }

  // Reads the file through one descriptor opened as the core's lookup opens
  // it, so that a FIFO never blocks and every finding comes from one reading.
  bool Read(std::string& text) {
    struct stat status;
    const zorvcore::UniqueFd fd = zorvcore::OpenForReading(path_.c_str(), status);
    if (!fd.valid()) {
      const std::string error = std::strerror(errno);
      Report(0, "cannot be read: " + error);
      Refuse("cannot read configuration " + path_ + ": " + error);
      return false;
    }
    if (!S_ISREG(status.st_mode)) {
      Report(0, "is not a regular file");
      Refuse("cannot read configuration " + path_ + ": " +
             (S_ISDIR(status.st_mode) ? "Is a directory" : "is not a regular file"));
      return false;
    }
    char block[kReadBlockSize];
    for (;;) {
      const ssize_t n = zorvcore::ReadRetrying(fd.get(), block, sizeof block);
      if (n < 0) {
        const std::string error = std::strerror(errno);
        Report(0, "cannot be read: " + error);
        Refuse("cannot read configuration " + path_ + ": " + error);
        return false;
      }
      if (n == 0) return true;
      text.append(block, static_cast<std::size_t>(n));
    }
  }

  // The value of `key` as the loader takes it; none, reported, when the file
  // does not set it or its value does not fit the loader's buffer.
  std::optional<std::string> LookUp(const ConfigFile& file, const char* key) {
    const auto found = file.settings.find(key);
    if (found == file.settings.end()) {
      Report(0, std::string("no \"") + key + "\" setting");
      Refuse("configuration " + path_ + " has no \"" + key + "\" setting");
      return std::nullopt;
    }
    const Setting& setting = found->second;
    if (setting.value.size() + 1 > kValueBufferSize) {
      const std::string too_long = std::string("the value of \"") + key + "\" is longer than " +
                                   std::to_string(kValueBufferSize - 1) + " bytes";
      Report(setting.line, too_long);
      Refuse("configuration " + path_ + ": " + too_long);
      return std::nullopt;
    }
    // A NUL byte (reported above) ends the value.
    std::string value = LoaderValue(setting.value);
    // The lookup takes off a pair of quotes around the whole value only; a
    // quote at one end alone stays in the value.
    const bool opens = !value.empty() && value.front() == '"';
    const bool closes = !value.empty() && value.back() == '"';
    if (opens != closes || value == "\"") {
      Report(setting.line, std::string("the value of \"") + key + "\" is " + Quote(value) +
                               ": a double quote at one end only is not taken off, it stays "
                               "part of the value");
    }
    if (value.find(" #") != std::string::npos || value.find("\t#") != std::string::npos) {
      Report(setting.line, std::string("the value of \"") + key + "\" is " + Quote(value) +
                               ": \"#\" starts a comment only at the start of a line");
    }
    return value;
  }

  // The user and group the file's programs run as must be known here; the
  // command's --user cannot be judged without the command.
  void CheckRunAs(const ConfigFile& file) {
    RunAsNames names;
    std::string error;
    unsigned line = 0;
    if (!RunAsNamesOf(file, names, error, line)) {
      Report(line, error);
      return;
    }
    std::optional<RunAs> resolved;
    if (ResolveRunAs({names.user, ""}, RunAsNames(), resolved, error) == RunAsProblem::kUser) {
      Report(LineOf(file, kUserKey), error);
    }
    if (names.group.empty()) return;
    if (names.user == kRootUser) {
      Report(LineOf(file, kGroupKey),
             "group \"" + names.group + "\" is given with user=root, which keeps root's groups");
    } else if (!GroupIsKnown(names.group, error)) {
      Report(LineOf(file, kGroupKey), error);
    }
  }

  void CheckInterval(const ConfigFile& file, const std::string& value) {
    const unsigned line = LineOf(file, "interval");
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
      Report(line, "interval " + Quote(value) + " is not a whole number of seconds");
      return;
    }
    errno = 0;
    const unsigned long long interval = std::strtoull(value.c_str(), nullptr, 10);
    if (interval == 0) {
      Report(line, "interval is 0");
    } else if (errno == ERANGE || interval > kMaxIntervalSeconds) {
      Report(line, "interval " + value + " is over 10 years");
    }
  }

  void CheckGroup(const ConfigFile& file, const std::string& group) {
    if (group.empty()) {
      Report(LineOf(file, "name"), "the group name is empty");
    } else if (!IsValidUtf8(group)) {
      Report(LineOf(file, "name"), "group name " + Quote(group) + " is not valid UTF-8");
    }
  }

  void CheckPathList(const ConfigFile& file, const std::string& group, const std::string& list) {
    const unsigned line = LineOf(file, "path");
    bool any = false;
    ForEachPathListEntry(
        list, [&](const std::string& entry, const std::string& module, const std::string& program) {
          CheckEntry(group, entry, module, program, line);
          any = true;
        });
    if (!any) Report(line, "the path list names no collector");
  }

  void CheckEntry(const std::string& group, const std::string& entry, const std::string& module,
                  const std::string& program, unsigned line) {
    const std::string name = group + "/" + module;
    if (module.empty()) Report(line, "entry " + Quote(entry) + " names no module");
    if (!IsValidUtf8(module)) Report(line, "module " + Quote(module) + " is not valid UTF-8");
    if (group == kHealthGroup && module == kHealthModule) {
      Report(line, "collector " + Quote(name) +
                       " is the name of the agent's own health record; it is not run");
    }
    const auto [first, added] = places_.emplace(group + '\0' + module, Place{path_, line});
    if (!added) {
      Report(line, "collector " + Quote(name) + " is configured twice (first at " +
                       PlaceText(first->second.file, first->second.line) + ")");
    }
    if (entry.find('\t') != std::string::npos) {
      Report(line, "entry " + Quote(entry) + " holds a tab, which does not separate entries");
      return;
    }
    if (program.empty()) {
      Report(line, "entry " + Quote(entry) + " names no program");
      return;
    }
    const std::string problem = ProgramProblem(program);
    if (!problem.empty()) Report(line, "program " + Quote(program) + " of " + name + " " + problem);
  }

  // The loader's collectors of a file whose three keys it can read.
  void AddCollectors(std::shared_ptr<const ConfigFile> file,
                     const std::map<std::string, std::string>& values) {
    const unsigned long interval = std::strtoull(values.at("interval").c_str(), nullptr, 10);
    const std::string& group = values.at("name");
    const unsigned line = LineOf(*file, "path");
    ForEachPathListEntry(values.at("path"), [&](const std::string&, const std::string& module,
                                                const std::string& program) {
      configuration_.collectors.push_back({group, module, program, interval, file, line});
    });
  }

  const std::string& path_;
  std::map<std::string, Place>& places_;
  Configuration& configuration_;
  bool refused_ = false;
};

void ReadInto(const std::string& file, std::map<std::string, Place>& places,
              Configuration& configuration) {
  const std::size_t first = configuration.problems.size();
  FileReading(file, places, configuration).Run();
  std::stable_sort(configuration.problems.begin() + static_cast<std::ptrdiff_t>(first),
                   configuration.problems.end(),
                   [](const ConfigProblem& a, const ConfigProblem& b) { return a.line < b.line; });
}

}  // namespace

std::string ConfigProblem::ToString() const { return PlaceText(file, line) + ": " + message; }

Configuration ReadConfigFiles(const std::vector<std::string>& files) {
  Configuration configuration;
  std::map<std::string, Place> places;
  for (const std::string& file : files) ReadInto(file, places, configuration);
  return configuration;
}

Configuration ReadConfigPaths(const std::vector<std::string>& paths) {
  Configuration configuration;
  std::map<std::string, Place> places;
  for (const std::string& path : paths) {
    std::vector<std::string> files;
    std::string error;
    if (!ExpandConfigPath(path, files, error)) {
      configuration.problems.push_back({path, 0, "cannot be read: " + error});
      continue;
    }
    if (files.empty()) configuration.problems.push_back({path, 0, "holds no configuration file"});
    for (const std::string& file : files) ReadInto(file, places, configuration);
  }
  return configuration;
}

std::vector<ConfigProblem> CheckConfiguration(const std::vector<std::string>& paths) {
  return ReadConfigPaths(paths).problems;
}

std::string ProgramProblem(const std::string& program) {
  if (program.empty() || program[0] != '/') return "is not an absolute path";
  struct stat status;
  if (::stat(program.c_str(), &status) != 0) {
    return errno == ENOENT || errno == ENOTDIR
               ? std::string("does not exist")
               : std::string("cannot be examined: ") + std::strerror(errno);
  }
  if (!S_ISREG(status.st_mode)) return "is not a regular file";
  // The execute bit of a directory means search permission, so this test relies on the regular
  // file check before it.
  if (::faccessat(AT_FDCWD, program.c_str(), X_OK, AT_EACCESS) != 0) return "is not executable";
  return std::string();
}

}  // namespace zorvcache
