// SPDX-License-Identifier: Apache-2.0
// The splitting of a configuration file's path list into collectors, checked
// against a plain reference splitter.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "zorvcacheclient/collector_queue.h"

namespace {

// Entries separated by runs of commas and spaces, as the loader promises.
std::vector<std::string> ReferenceModules(const std::string& list) {
  std::vector<std::string> modules;
  std::string entry;
  for (size_t i = 0; i <= list.size(); ++i) {
    const bool end = i == list.size() || list[i] == ',' || list[i] == ' ';
    if (!end) {
      entry += list[i];
      continue;
    }
    if (!entry.empty()) modules.push_back(entry.substr(0, entry.find(':')));
    entry.clear();
  }
  return modules;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One line: no newline, no zero byte, no surrounding blanks or quotes for the
  // lookup to strip; the loader's values are at most 1023 bytes.
  std::string list;
  for (size_t i = 0; i < size && list.size() < 1023; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c != '\n' && c != '\0' && c != '\r' && c != '\t' && c != '\v' && c != '\f') list += c;
  }
  while (!list.empty() && list.back() == ' ') list.pop_back();
  while (!list.empty() && list.front() == ' ') list.erase(0, 1);
  if (list.size() >= 2 && list.front() == '"' && list.back() == '"') return 0;
  const std::string text = "interval=7\nname=g\npath=" + list + "\n";
  const zorvfuzz::MemoryFile file(reinterpret_cast<const uint8_t*>(text.data()), text.size());

  CollectorQueue queue;
  if (queue.readConfig(file.path()) != 0) zorvfuzz::Fail("a valid file was refused");
  std::vector<std::string> modules;
  while (!queue.empty()) {
    const DataCollector collector = queue.pop();
    if (collector.getInterval() != 7 || collector.getGroupName() != "g") zorvfuzz::Fail("fields");
    modules.push_back(collector.getModuleName());
  }
  if (modules != ReferenceModules(list)) zorvfuzz::Fail("entries differ from the reference");
  return 0;
}
