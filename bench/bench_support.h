// SPDX-License-Identifier: Apache-2.0
// Shared pieces of the benchmark programs: failing loudly, medians, this
// process's CPU time and a private folder with a fresh encryption key.
#ifndef ZORV_BENCH_BENCH_SUPPORT_H_
#define ZORV_BENCH_BENCH_SUPPORT_H_

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zorvcore/zorvcore.h"

namespace zorvbench {

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "zorv bench: %s\n", what.c_str());
  std::exit(1);
}

inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// CPU seconds (user + system) this process has used, children not included.
inline double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A private folder holding a fresh encryption key and the wrapper scripts.
class Workspace {
 public:
  Workspace() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/collect_bench.XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) Fail("mkdtemp: " + std::string(std::strerror(errno)));
    path_ = pattern;
    const std::string key = path_ + "/key";
    if (TOLRACryptWriteNewKeyFile(key.c_str()) != 0 || TOLRACryptSetKeyFile(key.c_str()) != 0) {
      Fail("cannot make a key in " + path_);
    }
  }
  ~Workspace() {
    for (const std::string& file : files_) unlink(file.c_str());
    unlink((path_ + "/key").c_str());
    rmdir(path_.c_str());
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  // A script that runs `producer` with a byte count, since collectors take no arguments.
  std::string ProducerScript(const std::string& producer, std::size_t bytes) {
    const std::string name = path_ + "/producer_" + std::to_string(bytes) + ".sh";
    const std::string body = "#!/bin/sh\nexec '" + producer + "' " + std::to_string(bytes) + "\n";
    FILE* file = std::fopen(name.c_str(), "w");
    if (file == nullptr || std::fwrite(body.data(), 1, body.size(), file) != body.size() ||
        std::fclose(file) != 0 || chmod(name.c_str(), 0700) != 0) {
      Fail("cannot write " + name);
    }
    files_.push_back(name);
    return name;
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

}  // namespace zorvbench

#endif  // ZORV_BENCH_BENCH_SUPPORT_H_
