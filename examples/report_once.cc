// Loads the configuration files named on the command line, runs every
// collector once and prints the JSON report.
//
//   report_once KEYFILE CONFIG...
#include <json/writer.h>

#include <iostream>

#include "zorvcacheclient/zorvcacheclient.h"
#include "zorvcore/zorvcore.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: report_once KEYFILE CONFIG...\n";
    return 2;
  }
  TOLRACryptSetKeyFile(argv[1]);
  CollectorQueue queue;
  for (int i = 2; i < argc; ++i) {
    if (queue.readConfig(argv[i]) != 0) {
      std::cerr << "report_once: cannot read configuration " << argv[i] << "\n";
      return 1;
    }
  }
  Json::Value report(Json::arrayValue);
  queue.collectData(report, true);
  std::cout << report.toStyledString();
  return report.size() == queue.size() ? 0 : 1;
}
