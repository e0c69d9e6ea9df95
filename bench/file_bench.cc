// SPDX-License-Identifier: Apache-2.0
// Times EncodeFileBase64 on one file.
//
//   file_bench [--repeat N] [--reuse | --touch] [--output PATH] FILE
//
// Encodes FILE N times (default 1) and prints to standard error the file's
// size, the median time of one call and its throughput. Each call gets a fresh
// string, whose memory the call's appends must fault in; with --reuse every
// call gets the same string, emptied by the call itself, as a host that
// encodes file after file would pass it, and one untimed call first gives that
// string its memory. --touch encodes nothing and times only the filling of a
// fresh string as long as the file's text: the floor of any call into a fresh
// string. --output writes the text of the last call to PATH
// ("-" for standard output), so that a script can time the whole process next
// to other tools and compare their texts. Then the whole process's peak
// resident memory, minor page faults and user and system CPU time, from
// getrusage. Exits 1 when an encoding fails.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "zorvcacheclient/file.h"

namespace {

using zorvbench::Median;

constexpr double kMiB = 1024.0 * 1024.0;

double Seconds(const struct timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "file_bench: %s\n", what.c_str());
  std::exit(1);
}

void WriteText(const std::string& text, const std::string& path) {
  FILE* stream = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
  if (stream == nullptr) Fail("cannot open " + path + ": " + std::strerror(errno));
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  if (!written || (stream == stdout ? std::fflush(stream) : std::fclose(stream)) != 0)
    Fail("cannot write " + path + ": " + std::strerror(errno));
}

struct Options {
  int repeat = 1;
  bool reuse = false;
  bool touch = false;
  std::string output;
  std::string file;
};

Options Parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--reuse") {
      options.reuse = true;
    } else if (arg == "--touch") {
      options.touch = true;
    } else if ((arg == "--repeat" || arg == "--output") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--output") {
        options.output = value;
      } else {
        options.repeat = std::atoi(value.c_str());
        if (options.repeat < 1) Fail("--repeat needs a positive count");
      }
    } else if (options.file.empty() && arg.compare(0, 2, "--") != 0) {
      options.file = arg;
    } else {
      Fail("usage: file_bench [--repeat N] [--reuse | --touch] [--output PATH] FILE");
    }
  }
  if (options.file.empty())
    Fail("usage: file_bench [--repeat N] [--reuse | --touch] [--output PATH] FILE");
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = Parse(argc, argv);
  std::vector<double> seconds;
  std::string kept;  // the string of --reuse
  unsigned long size = 0;
  unsigned long mtime = 0;
  if (options.touch) {
    struct stat status {};
    if (::stat(options.file.c_str(), &status) != 0) Fail("cannot stat " + options.file);
    size = static_cast<unsigned long>(status.st_size);
  } else if (options.reuse && !EncodeFileBase64(options.file.c_str(), kept, mtime, size)) {
    Fail("encoding " + options.file + " failed (see the system log)");
  }
  for (int round = 0; round < options.repeat; ++round) {
    std::string fresh;
    std::string& out = options.reuse ? kept : fresh;
    const auto start = std::chrono::steady_clock::now();
    if (options.touch) {
      fresh.resize((size + 2) / 3 * 4);
    } else if (!EncodeFileBase64(options.file.c_str(), out, mtime, size)) {
      Fail("encoding " + options.file + " failed (see the system log)");
    }
    const auto end = std::chrono::steady_clock::now();
    seconds.push_back(std::chrono::duration<double>(end - start).count());
    if (round + 1 == options.repeat && !options.output.empty()) WriteText(out, options.output);
  }
  const double median = Median(seconds);
  const char* what = options.touch   ? "touches of fresh memory for the text"
                     : options.reuse ? "calls into one reused string"
                                     : "calls into a fresh string";
  std::fprintf(stderr, "file_bench: %lu bytes, %d %s, median %.4f s, %.0f MiB/s\n", size,
               options.repeat, what, median,
               median > 0 ? static_cast<double>(size) / kMiB / median : 0.0);
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::fprintf(stderr,
               "file_bench: process peak %.1f MiB, %ld minor faults, user %.3f s, system %.3f s\n",
               static_cast<double>(usage.ru_maxrss) / 1024.0, usage.ru_minflt,
               Seconds(usage.ru_utime), Seconds(usage.ru_stime));
  return 0;
}
