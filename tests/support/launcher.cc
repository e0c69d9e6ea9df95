// SPDX-License-Identifier: Apache-2.0
#include "support/launcher.h"

#include <sstream>

namespace zorvtest {
namespace {

// The build's CMAKE_CROSSCOMPILING_EMULATOR, its words joined by spaces;
// empty in a native build.
constexpr char kLauncher[] = ZORV_TEST_LAUNCHER;

}  // namespace

std::vector<std::string> CommandLine(const std::string& program,
                                     const std::vector<std::string>& args) {
  std::vector<std::string> words;
  std::istringstream launcher(kLauncher);
  for (std::string word; launcher >> word;) words.push_back(word);
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

}  // namespace zorvtest
