// SPDX-License-Identifier: Apache-2.0
// The loop a host daemon runs: take the collector due first, wait for it, run
// it, print its record if its output changed, schedule it again.
//
//   host_loop KEYFILE CONFIG... (stop it with Ctrl-C)
#include <json/writer.h>
#include <unistd.h>

#include <ctime>
#include <iostream>
#include <utility>

#include "zorvcacheclient/zorvcacheclient.h"
#include "zorvcore/zorvcore.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: host_loop KEYFILE CONFIG...\n";
    return 2;
  }
  TOLRACryptSetKeyFile(argv[1]);
  CollectorQueue queue;
  for (int i = 2; i < argc; ++i) {
    if (queue.readConfig(argv[i]) != 0) {
      std::cerr << "host_loop: cannot load " << argv[i] << "\n";
      return 3;
    }
  }
  if (queue.empty()) return 3;

  Json::StreamWriterBuilder compact;
  compact["indentation"] = "";
  for (;;) {
    DataCollector collector = queue.pop();  // the first one is due first
    const unsigned long now = static_cast<unsigned long>(std::time(nullptr));
    if (collector.getNextTime() > now) sleep(static_cast<unsigned>(collector.getNextTime() - now));

    Json::Value data(Json::arrayValue);
    bool unchanged = false;
    if (collector.collectData(data, unchanged) == 0 && !unchanged) {
      std::cout << Json::writeString(compact, MakeReportRecord(collector, std::move(data)))
                << std::endl;
    }
    collector.increaseNextTime(static_cast<unsigned long>(std::time(nullptr)));
    queue.push(collector);  // back in next-due-time order
  }
}
