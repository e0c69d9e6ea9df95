// SPDX-License-Identifier: Apache-2.0
#include "common/machine_id.h"

#include <cctype>
#include <cstddef>
#include <fstream>

namespace zorvcache {

namespace {

// Reads the first line of a file as the machine ID, without the white space at either end; a file
// that cannot be read or is empty gives an empty string.
bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::string ReadMachineId(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  if (!file || !std::getline(file, line)) return std::string();
  std::size_t begin = 0;
  std::size_t end = line.size();
  while (begin < end && IsBlank(line[begin])) ++begin;
  while (end > begin && IsBlank(line[end - 1])) --end;
  // A line of nothing but blanks leaves begin equal to end and gives an empty string.
  return line.substr(begin, end - begin);
}

}  // namespace zorvcache
