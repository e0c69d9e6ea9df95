// SPDX-License-Identifier: Apache-2.0
// zorvcache check: the configuration's problems on standard output.
#include "commands/check.h"

#include <iostream>

#include "common/exit_status.h"
#include "config/config_files.h"
#include "config/configuration.h"

namespace zorvcache {

int Check(const std::vector<std::string>& paths) {
  const std::vector<ConfigProblem> problems =
      CheckConfiguration(paths.empty() ? std::vector<std::string>{kDefaultConfigDir} : paths);
  for (const ConfigProblem& problem : problems) std::cout << problem.ToString() << "\n";
  std::cout.flush();
  if (!std::cout) throw ToolError(kExitOutput, "cannot write to standard output");
  return problems.empty() ? kExitOk : kExitConfig;
}

}  // namespace zorvcache
