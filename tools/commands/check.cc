// SPDX-License-Identifier: Apache-2.0
// The configuration checks of `zorvcache check`, collect and run.
#include "commands/check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <utility>

#include "common/exit_status.h"
#include "config/config_files.h"
#include "config/configuration.h"
#include "config/run_as.h"
#include "health/health.h"
#include "loop/scheduler.h"
#include "posix_io.h"
#include "zorvcore/zorvcore.h"

namespace zorvcache {

namespace {

// Collects what is wrong with configuration files as a list of problems instead of stopping at the
// first. CheckConfiguration() expands each path into files and gives every file a FileCheck of its
// own, which scans the raw text for line numbers and then judges the values the core's lookup
// returns. The scan comes first because problems with a value are placed by it. One map of
// collectors passes through all files of a call, which is how a collector configured in two of
// them is noticed. Check() prints the list and turns it into an exit status.
constexpr std::size_t kReadBlockSize = 8 * 1024;
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
constexpr const char* kBackupSuffixes[] = {"~",         ".bak",       ".swp",
                                           ".dpkg-old", ".dpkg-dist", ".dpkg-new"};
// Looked for anywhere in the name, unlike the suffixes above: "web.conf.ucf-dist" matches though
// it ends otherwise.
constexpr char kPackageMergeMark[] = ".ucf-";

// "FILE:LINE", or "FILE" for the file as a whole.
std::string PlaceText(const std::string& file, unsigned line) {
  return line == 0 ? file : file + ":" + std::to_string(line);
}

// What the core's lookup counts as blank around keys and values.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Narrows the half-open range [begin, end) of `text` without copying; a range of blanks only comes
// back empty, with both ends equal.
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
      // 0xC0 and 0xC1 are left out as leads because they could only start an overlong form of an
      // ASCII character; that is why the overlong test below needs no case for length 2.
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
    // Written as a subtraction from `size`, which cannot wrap because i < size; it keeps the loop
    // below from reading past the end of a cut-off sequence.
    if (size - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: for C3 A9 the lead leaves 3, and (3 << 6) | 0x29 is
      // 0xE9.
      point = (point << 6) | (bytes[i + k] & 0x3F);
    }
    // The lead byte alone does not settle these cases: E0 80 80 decodes to 0, which is overlong,
    // and F4 90 80 80 to 0x110000, past the last code point.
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
    // Plain char may be signed; without the cast, bytes from 0x80 up would be negative, would pass
    // as below 0x20 and would give a negative index into kDigits.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c == '\t') {
      quoted += "\\t";
    } else if (byte < 0x20 || byte == 0x7f || (byte >= 0x80 && !utf8)) {
      // A newline comes out as \x0a, so a quoted value cannot break a problem over two lines.
      quoted += "\\x";
      quoted += kDigits[byte >> 4];
      quoted += kDigits[byte & 0xf];
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

// Only the last component of the path counts, so a directory with such an ending does not mark the
// files in it.
bool LooksLikeBackup(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.find(kPackageMergeMark) != std::string::npos) return true;
  return std::any_of(
      std::begin(kBackupSuffixes), std::end(kBackupSuffixes), [&name](const char* suffix) {
        const std::size_t length = std::strlen(suffix);
        // The name must be longer than the suffix, which also keeps the subtraction from wrapping:
        // a file called just ".bak" does not match, while for "web.conf.bak" the 4 bytes from
        // position 8 are compared.
        return name.size() > length && name.compare(name.size() - length, length, suffix) == 0;
      });
}

// What the file itself shows beside the lookup's values: the line that wins
// for each key (the last one that sets it), every line that sets each key,
// the lines holding a NUL byte and the lines the lookup passes over because
// they hold no '='.
struct FileLines {
  // Filled together with all_key_lines, so the line held here equals the last one in that key's
  // list.
  std::map<std::string, unsigned> key_lines;
  std::map<std::string, std::vector<unsigned>> all_key_lines;
  std::vector<unsigned> nul_lines;
  std::vector<unsigned> lines_without_equals;
};

// Reads lines as the core's lookup does.
FileLines ScanLines(const std::string& text) {
  FileLines lines;
  // A leading UTF-8 byte order mark is stepped over; otherwise it would become part of the first
  // key, which would then not be found by its name.
  std::size_t position = text.compare(0, 3, kByteOrderMark) == 0 ? 3 : 0;
  unsigned number = 0;
  while (position < text.size()) {
    // Counted before anything is skipped, so blank and comment lines keep the numbers true to the
    // file.
    ++number;
    std::size_t end = text.find('\n', position);
    // `end` lies past the newline, where the next line starts; the newline itself goes with the
    // blanks in Trimmed(). A last line without one ends at the end of the text.
    end = end == std::string::npos ? text.size() : end + 1;
    if (std::memchr(text.data() + position, '\0', end - position) != nullptr) {
      lines.nul_lines.push_back(number);
    }
    const auto [begin, stop] = Trimmed(text, position, end);
    // Moved on before the `continue`s below, which would otherwise loop on the same line forever.
    position = end;
    if (begin == stop || text[begin] == '#') continue;
    const std::size_t equals = text.find('=', begin);
    // The search runs on to the end of the text, so it may find the "=" of a later line; one at or
    // past `stop` counts as none.
    if (equals == std::string::npos || equals >= stop) {
      lines.lines_without_equals.push_back(number);
      continue;
    }
    const auto [key_begin, key_end] = Trimmed(text, begin, equals);
    const std::string key = text.substr(key_begin, key_end - key_begin);
    lines.key_lines[key] = number;
    lines.all_key_lines[key].push_back(number);
  }
  return lines;
}

// Where a collector was first configured.
struct Place {
  std::string file;
  unsigned line;
};

// Checks one file into `problems`; `collectors` holds the collectors of the
// files checked before.
class FileCheck {
 public:
  FileCheck(const std::string& file, std::map<std::string, Place>& collectors,
            std::vector<ConfigProblem>& problems)
      : file_(file), collectors_(collectors), problems_(problems) {}

  // Problems of single settings do not end the run; only a file that cannot be read does, or a
  // missing name, without which the path list has no group to be checked under.
  void Run() {
    // Needs only the name, so it is reported even for a file that then turns out to be unreadable.
    if (LooksLikeBackup(file_)) {
      Report(0,
             "the name looks like an editor or package backup; every file of a directory is "
             "loaded, so its collectors run beside the original's");
    }
    std::string text;
    if (!Read(text)) return;
    lines_ = ScanLines(text);
    for (const unsigned line : lines_.nul_lines) {
      Report(line, "a NUL byte ends the value there");
    }
    for (const unsigned line : lines_.lines_without_equals) {
      Report(line, "the line has no \"=\" and is ignored (a value cannot go on over lines)");
    }
    for (const char* key : kConfigKeys) {
      const auto found = lines_.all_key_lines.find(key);
      if (found == lines_.all_key_lines.end()) continue;
      const std::vector<unsigned>& at = found->second;
      for (std::size_t i = 1; i < at.size(); ++i) {
        Report(at[i], std::string("\"") + key + "\" is set again (first at line " +
                          std::to_string(at[0]) + "); only the last setting counts");
      }
    }
    std::map<std::string, std::string> values;
    for (const char* key : kConfigKeys) {
      std::optional<std::string> value;
      if (!LookUp(key, value)) return;
      // Only a value that was read gets an entry, and an empty one does too. The count() tests
      // below therefore skip what LookUp() has already reported as missing or too long, while an
      // empty value is still judged.
      if (value) values[key] = *value;
    }
    CheckRunAs();
    if (values.count("interval") != 0) CheckInterval(values["interval"]);
    if (values.count("name") == 0) return;
    CheckGroup(values["name"]);
    if (values.count("path") != 0) CheckPathList(values["name"], values["path"]);
  }

 private:
  void Report(unsigned line, const std::string& message) {
    problems_.push_back({file_, line, message});
  }
  // Gives the line of the last setting, the one that counts, or 0 when the scan did not see the
  // key; the problem then stands for the file as a whole.
  unsigned LineOf(const std::string& key) const {
    const auto found = lines_.key_lines.find(key);
    return found == lines_.key_lines.end() ? 0 : found->second;
  }

  // Reads the file through a descriptor opened as the core's lookup opens it,
  // so that what is judged is what is read and a FIFO never blocks the check.
  bool Read(std::string& text) {
    struct stat status;
    const zorvcore::UniqueFd fd = zorvcore::OpenForReading(file_.c_str(), status);
    if (!fd.valid()) {
      Report(0, std::string("cannot be read: ") + std::strerror(errno));
      return false;
    }
    if (!S_ISREG(status.st_mode)) {
      Report(0, "is not a regular file");
      return false;
    }
    char block[kReadBlockSize];
    for (;;) {
      const ssize_t n = zorvcore::ReadRetrying(fd.get(), block, sizeof block);
      if (n < 0) {
        Report(0, std::string("cannot be read: ") + std::strerror(errno));
        return false;
      }
      // End of file; an empty file is thus read successfully with an empty text.
      if (n == 0) return true;
      text.append(block, static_cast<std::size_t>(n));
    }
  }

  // Looks `key` up as the loader does. Returns false when the file cannot be
  // read at all; a missing or overlong value is reported and leaves `value`
  // empty.
  bool LookUp(const char* key, std::optional<std::string>& value) {
    char buffer[kValueBufferSize];
    // The two results with their own message are tested before the general negative one, so
    // neither of them ends the checks of the file.
    const std::int32_t result = TOLRAFileGetKeyValue(file_.c_str(), key, buffer, sizeof buffer, 0);
    if (result == TOLRA_KEYVALUE_NO_KEY) {
      Report(0, std::string("no \"") + key + "\" setting");
      return true;
    }
    if (result == TOLRA_KEYVALUE_TOO_LONG) {
      Report(LineOf(key), std::string("the value of \"") + key + "\" is longer than " +
                              std::to_string(kValueBufferSize - 1) + " bytes");
      return true;
    }
    if (result < 0) {
      Report(0, "cannot be read");
      return false;
    }
    // The loader takes the value as a C string: a NUL byte (reported above)
    // ends it.
    value = std::string(buffer, std::strlen(buffer));
    // The lookup takes off a pair of quotes around the whole value only; a
    // quote at one end alone stays in the value.
    const bool opens = !value->empty() && value->front() == '"';
    const bool closes = !value->empty() && value->back() == '"';
    // A value that is a single quote character both opens and closes, so the comparison of the two
    // ends would miss it.
    if (opens != closes || *value == "\"") {
      Report(LineOf(key), std::string("the value of \"") + key + "\" is " + Quote(*value) +
                              ": a double quote at one end only is not taken off, it stays part "
                              "of the value");
    }
    // Needs a blank before the "#": "a #b" is reported, "a#b" is not. The value itself is left as
    // read.
    if (value->find(" #") != std::string::npos || value->find("\t#") != std::string::npos) {
      Report(LineOf(key), std::string("the value of \"") + key + "\" is " + Quote(*value) +
                              ": \"#\" starts a comment only at the start of a line");
    }
    return true;
  }

  // The user and group the file's programs run as must be known here; the
  // command's --user cannot be judged without the command.
  void CheckRunAs() {
    RunAsNames names;
    std::string error;
    if (!ReadRunAsNames(file_, names, error)) return;  // reported with the file's reading
    std::optional<RunAs> resolved;
    // Asked with an empty group so that only the user is judged here; the group is judged on its
    // own below, and each problem gets the line of its own key.
    if (ResolveRunAs({names.user, ""}, RunAsNames(), resolved, error) == RunAsProblem::kUser) {
      Report(LineOf(kUserKey), error);
    }
    if (names.group.empty()) return;
    // Tested before the group is looked up, so with user=root an unknown group gives this one
    // message only.
    if (names.user == kRootUser) {
      Report(LineOf(kGroupKey),
             "group \"" + names.group + "\" is given with user=root, which keeps root's groups");
    } else if (!GroupIsKnown(names.group, error)) {
      Report(LineOf(kGroupKey), error);
    }
  }

  void CheckInterval(const std::string& value) {
    const unsigned line = LineOf("interval");
    // Digits only, since strtoull() would also take leading blanks and a sign, and would turn "-1"
    // into a huge number.
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
      Report(line, "interval " + Quote(value) + " is not a whole number of seconds");
      return;
    }
    // strtoull() sets errno on overflow but does not clear it on success, so an earlier ERANGE
    // would be mistaken for one of this value.
    errno = 0;
    const unsigned long long interval = std::strtoull(value.c_str(), nullptr, 10);
    // Also catches "000". An overflowing value cannot end up here, because strtoull() then returns
    // its maximum.
    if (interval == 0) {
      Report(line, "interval is 0");
    } else if (errno == ERANGE || interval > kMaxIntervalSeconds) {
      Report(line, "interval " + value + " is over 10 years");
    }
  }

  void CheckGroup(const std::string& group) {
    if (group.empty()) {
      Report(LineOf("name"), "the group name is empty");
    } else if (!IsValidUtf8(group)) {
      Report(LineOf("name"), "group name " + Quote(group) + " is not valid UTF-8");
    }
  }

  // The whole list is one value, so problems of all its entries carry the line of "path". A list
  // without entries never calls the lambda and leaves `any` false.
  void CheckPathList(const std::string& group, const std::string& list) {
    const unsigned line = LineOf("path");
    bool any = false;
    ForEachPathListEntry(list, [&](const std::string& entry, const std::string& module,
                                   const std::string& program) {
      CheckEntry(group, entry, module, program, line);
      any = true;
    });
    if (!any) Report(line, "the path list names no collector");
  }

  // One entry can give several problems. The collector is recorded before the entry's tab and
  // program are judged, so a later duplicate is noticed even when this entry is faulty.
  void CheckEntry(const std::string& group, const std::string& entry, const std::string& module,
                  const std::string& program, unsigned line) {
    const std::string name = group + "/" + module;
    if (module.empty()) Report(line, "entry " + Quote(entry) + " names no module");
    if (!IsValidUtf8(module)) Report(line, "module " + Quote(module) + " is not valid UTF-8");
    if (group == kHealthGroup && module == kHealthModule) {
      Report(line, "collector " + Quote(name) +
                       " is the name of the agent's own health record; it is not run");
    }
    // The NUL keeps group and module apart, as neither can hold one after LookUp() has cut the
    // values: "a/b" with "c" and "a" with "b/c" both print as "a/b/c" but stay two collectors.
    // emplace() leaves an existing place alone, so a third setting also points to the first.
    const auto [first, added] = collectors_.emplace(group + '\0' + module, Place{file_, line});
    if (!added) {
      Report(line, "collector " + Quote(name) + " is configured twice (first at " +
                       PlaceText(first->second.file, first->second.line) + ")");
    }
    if (entry.find('\t') != std::string::npos) {
      Report(line, "entry " + Quote(entry) + " holds a tab, which does not separate entries");
      // Returns here so that an entry with a tab gets no further message about its program.
      return;
    }
    if (program.empty()) {
      Report(line, "entry " + Quote(entry) + " names no program");
      return;
    }
    const std::string problem = ProgramProblem(program);
    if (!problem.empty()) Report(line, "program " + Quote(program) + " of " + name + " " + problem);
  }

  // Held by reference, like the two below: the caller's string, map and list must outlive this
  // object.
  const std::string& file_;
  std::map<std::string, Place>& collectors_;
  std::vector<ConfigProblem>& problems_;
  // Filled by Run() once the file is read; before that LineOf() finds nothing and gives 0.
  FileLines lines_;
};

}  // namespace

std::string ConfigProblem::ToString() const { return PlaceText(file, line) + ": " + message; }

std::vector<ConfigProblem> CheckConfiguration(const std::vector<std::string>& paths) {
  std::vector<ConfigProblem> problems;
  // Lives across all paths of the call, so the order of `paths` decides which place counts as the
  // first and which is reported.
  std::map<std::string, Place> collectors;
  for (const std::string& path : paths) {
    std::vector<std::string> files;
    std::string error;
    if (!ExpandConfigPath(path, files, error)) {
      problems.push_back({path, 0, "cannot be read: " + error});
      continue;
    }
    if (files.empty()) problems.push_back({path, 0, "holds no configuration file"});
    for (const std::string& file : files) {
      // An index, not an iterator, because the problems added next may move the vector's storage.
      const std::size_t first = problems.size();
      FileCheck(file, collectors, problems).Run();
      std::stable_sort(
          problems.begin() + first, problems.end(),
          [](const ConfigProblem& a, const ConfigProblem& b) { return a.line < b.line; });
    }
  }
  return problems;
}

int Check(const std::vector<std::string>& paths) {
  const std::vector<ConfigProblem> problems =
      CheckConfiguration(paths.empty() ? std::vector<std::string>{kDefaultConfigDir} : paths);
  for (const ConfigProblem& problem : problems) std::cout << problem.ToString() << "\n";
  // Flushed before the stream is tested, as a failed write of buffered text may show only then; a
  // lost report must not end in an ordinary exit status.
  std::cout.flush();
  if (!std::cout) throw ToolError(kExitOutput, "cannot write to standard output");
  return problems.empty() ? kExitOk : kExitConfig;
}

}  // namespace zorvcache
