// SPDX-License-Identifier: Apache-2.0
// Runs one batch over CONFIG with the key KEY and checks that the report holds
// one record per collector whose decrypted data is the collector's output.
//
//   consumer KEY CONFIG MODULE=EXPECTED_OUTPUT...
#include <json/value.h>

#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "zorvcacheclient/zorvcacheclient.h"
#include "zorvcore/zorvcore.h"

// Splits the arguments into a map from module to expected output, runs one collection, then
// decrypts the first data entry of each record and compares it with the map. Returns 2 for
// malformed arguments, 1 for a failed load or a mismatch, 0 otherwise.
int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: consumer KEY CONFIG MODULE=EXPECTED_OUTPUT...\n";
    return 2;
  }
  TOLRACryptSetKeyFile(argv[1]);
  CollectorQueue queue;
  if (queue.readConfig(argv[2]) != 0) {
    std::cerr << "consumer: cannot load " << argv[2] << "\n";
    return 1;
  }
  std::map<std::string, std::string> expected;
  for (int i = 3; i < argc; ++i) {
    // The first '=' splits, so "m=a=b" expects "a=b" plus a newline from module m.
    const char* equals = std::strchr(argv[i], '=');
    if (equals == nullptr) return 2;
    expected[std::string(argv[i], static_cast<std::size_t>(equals - argv[i]))] =
        std::string(equals + 1) + "\n";
  }
  Json::Value report(Json::arrayValue);
  queue.collectData(report, true);
  // Compared before the loop, where expected[module] would add an entry for an unknown name.
  if (report.size() != expected.size()) {
    std::cerr << "consumer: " << report.size() << " records, expected " << expected.size() << "\n";
    return 1;
  }
  for (const Json::Value& record : report) {
    const std::string encrypted = record["data"][0].asString();
    // The extra byte keeps the buffer non-empty even for an empty string.
    std::vector<char> plain(encrypted.size() + 1);
    const int64_t written = TOLRACryptSzDecrypt(encrypted.c_str(), plain.data(), plain.size());
    const std::string module = record["module_name"].asString();
    // The count includes a terminating byte: 6 written means 5 characters of text.
    const std::string text =
        written > 0 ? std::string(plain.data(), static_cast<std::size_t>(written - 1)) : "";
    if (written <= 0 || expected[module] != text) {
      std::cerr << "consumer: record " << module << " decrypts to '" << text << "'\n";
      return 1;
    }
  }
  std::cout << "consumer: " << report.size() << " records checked\n";
  return 0;
}
