// SPDX-License-Identifier: Apache-2.0
// zorv_soak RUNS: runs collectors RUNS times in all, alternating whole batches
// and one-at-a-time scheduling, over programs that print normally, print
// nothing, write 10 MB, exit non-zero, die by a signal, close their output early
// and linger, are missing, and print zero bytes. Exits non-zero when, after the
// first round, resident memory grew beyond a small bound, or when descriptors
// or children are not as at the start.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "support/private_tmp.h"
#include "zorvcacheclient/collector_queue.h"
#include "zorvcacheclient/data_collector.h"
#include "zorvcore/zorvcore.h"

namespace {

constexpr long kRssGrowthLimitKb = 8 * 1024;
constexpr char kGroup[] = "soak";
// The debug dump of one of the soak's collectors: this prefix and the module.
constexpr char kDumpPrefix[] = "/tmp/qelclientdata.soak.";

// The library's log lines are counted by format instead of reaching the
// system log.
std::map<std::string, unsigned long> logged;

long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

int OpenFds() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count - 1;
}

bool HasChildren() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

std::string Script(const std::string& dir, const std::string& name, const std::string& body) {
  const std::string path = dir + "/" + name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace

extern "C" {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void vsyslog(int, const char* format, va_list) { ++logged[format]; }
void syslog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsyslog(priority, format, args);
  va_end(args);
}
void __syslog_chk(int priority, int, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsyslog(priority, format, args);
  va_end(args);
}
#pragma GCC diagnostic pop
}

int main(int argc, char** argv) {
  const unsigned long runs = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  if (!zorvtest::EnterPrivateTmp()) {
    std::printf("soak: on the shared /tmp (%s)\n", zorvtest::PrivateTmpProblem().c_str());
  }
  char folder[] = "/tmp/zorvsoak.XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 2;
  const std::string dir = folder;
  const std::string key = dir + "/soak.key";
  if (TOLRACryptWriteNewKeyFile(key.c_str()) != 0) return 2;
  TOLRACryptSetKeyFile(key.c_str());

  const struct {
    const char* module;
    std::string body;  // empty: the program is missing
  } kinds[] = {
      {"normal", "echo \"cpu 42\"; echo \"mem 7\""},
      {"nothing", "exit 0"},
      {"tenmb", "head -c 10485760 /dev/zero | tr '\\000' a"},
      {"nonzero", "echo partial; exit 3"},
      {"signal", "echo dying; kill -9 $$"},
      {"closes", "echo early; exec >&-; sleep 0.05"},
      {"missing", ""},
      {"zeros", "printf 'a\\000b\\000c'"},
  };
  CollectorQueue queue;
  for (const auto& kind : kinds) {
    const std::string path =
        kind.body.empty() ? dir + "/does-not-exist" : Script(dir, kind.module, kind.body);
    queue.push(DataCollector(kGroup, kind.module, path, 0));
  }
  const std::size_t per_round = queue.size();

  // The core keeps one descriptor from its first program start to the end of
  // the process (the one a stop wakes every stream through): it is made first.
  if (FILE* warm_up = TOLRAPopen("/bin/true", "r", static_cast<char*>(nullptr))) {
    TOLRAPclose(warm_up);
  }
  const int fds_at_start = OpenFds();
  const long rss_at_start = ResidentKb();
  long rss_after_first_round = -1;
  long rss_peak = 0;
  unsigned long done = 0;
  unsigned long batches = 0;
  unsigned long singles = 0;
  unsigned long reported = 0;
  for (unsigned long round = 0; done < runs; ++round) {
    if (round % 2 == 0) {
      Json::Value out(Json::arrayValue);
      queue.collectData(out, true);
      reported += out.size();
      done += per_round;
      ++batches;
    } else {
      for (std::size_t i = 0; i < per_round && done < runs; ++i, ++done) {
        DataCollector collector = queue.pop();
        Json::Value out(Json::arrayValue);
        bool unchanged = false;
        if (collector.collectData(out, unchanged) == 0 && !unchanged) ++reported;
        collector.increaseNextTime(static_cast<unsigned long>(::time(nullptr)));
        queue.push(collector);
        ++singles;
      }
      queue.clearCollectorMD5();
    }
    const long rss = ResidentKb();
    if (rss > rss_peak) rss_peak = rss;
    if (round == 1) rss_after_first_round = rss;
  }
  const long rss_end = ResidentKb();
  const int fds_at_end = OpenFds();
  const bool children = HasChildren();

  std::printf("runs %lu (batches %lu, single runs %lu), records reported %lu\n", done, batches,
              singles, reported);
  std::printf(
      "resident memory: %ld kB at the start, %ld kB after the first rounds, %ld kB at the end, "
      "peak %ld kB\n",
      rss_at_start, rss_after_first_round, rss_end, rss_peak);
  std::printf("descriptors: %d at the start, %d at the end; children left: %s\n", fds_at_start,
              fds_at_end, children ? "yes" : "no");
  for (const auto& line : logged) {
    std::string format = line.first;
    while (!format.empty() && format.back() == '\n') format.pop_back();
    std::printf("  logged %6lu x \"%s\"\n", line.second, format.c_str());
  }
  ::unlink(key.c_str());
  for (const auto& kind : kinds) {
    ::unlink((dir + "/" + kind.module).c_str());
    // Dumps exist when a debug marker was present meanwhile; they are only
    // ours to remove on our own /tmp.
    if (zorvtest::HavePrivateTmp()) ::unlink((std::string(kDumpPrefix) + kind.module).c_str());
  }
  ::rmdir(dir.c_str());

  bool good = true;
  if (rss_after_first_round >= 0 && rss_end - rss_after_first_round > kRssGrowthLimitKb) {
    std::fprintf(stderr, "soak: resident memory grew by %ld kB\n", rss_end - rss_after_first_round);
    good = false;
  }
  if (fds_at_end != fds_at_start) {
    std::fprintf(stderr, "soak: descriptors went from %d to %d\n", fds_at_start, fds_at_end);
    good = false;
  }
  if (children) {
    std::fprintf(stderr, "soak: a child was left behind\n");
    good = false;
  }
  return good ? 0 : 1;
}
