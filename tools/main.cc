// SPDX-License-Identifier: Apache-2.0
// zorvcache: collects, schedules, decrypts and encodes with libzorvcacheclient.
//
//   zorvcache collect [--config PATH]... [--jobs N] [--timeout S] [--output SINK] ...
//   zorvcache run [--iterations N] [--for SECONDS] [--interval SECONDS] [--splay PCT] ...
//   zorvcache check [--config PATH]...
//   zorvcache status [--metrics-file PATH] [--json]
//   zorvcache decrypt [--key-file PATH | --fleet-key MASTER [--host ID]] [FILE|-]...
//   zorvcache encode-file PATH
//   zorvcache keygen [--fleet-key MASTER [--host ID]] PATH
#include <fcntl.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "commands/check.h"
#include "health/metrics_file.h"
#include "loop/scheduler.h"
#include "output/report_line.h"
#include "state/state_store.h"
#include "tool.h"

namespace zorvcache {

const char kExitStatusHelp[] =
    "Exit status:\n"
    "  0  success\n"
    "  1  a collector failed, or a record could not be written, was refused by the server or\n"
    "     could not be decrypted (the rest is printed; in an envelope it is left out); run\n"
    "     tells so when --iterations or --for ends it, not when SIGINT or SIGTERM stops it;\n"
    "     collect also when SIGINT or SIGTERM stopped it; status: a collector's last run\n"
    "     failed, delivery is behind, the metrics file is stale or holds a value out of\n"
    "     range or in the future\n"
    "  2  usage error: unknown option, missing or malformed argument (a --host refused, a\n"
    "     --cgroup that cannot take runs)\n"
    "  3  a configuration file named with --config is unreadable, incomplete or not a regular\n"
    "     file, no collector is configured, or --no-storage leaves none; check: the\n"
    "     configuration has a problem. A bad file of the defaults directory is named on\n"
    "     standard error and skipped, as the library skips it; the others still load\n"
    "  4  the key file is missing, unreadable, not a private regular file of this user or\n"
    "     root (a symbolic link is followed), or malformed; so is --fleet-key's master\n"
    "  5  the input file is unreadable or not a report; status: the metrics file is\n"
    "     unreadable, not a regular file, larger than 512 MiB or not one that run wrote\n"
    "  6  the output cannot be written (standard output is closed or full, or an --output\n"
    "     file cannot be written, or run's --metrics-file at start), or the key file to\n"
    "     make already exists\n"
    "  7  collect --output URL: the report did not reach the server within --retry-for, or\n"
    "     before SIGINT or SIGTERM ended the wait\n";

namespace {

// Serves as the prefix of messages and as the identity given to openlog, which may keep the
// pointer instead of copying the text; it therefore needs storage that lasts as long as the
// process.
constexpr char kProgram[] = "zorvcache";
// Read from a default-made DeliveryTimings, so the number in the help text of --max-backoff
// follows the default really in use. The cast drops a fraction of a second, if there is one.
constexpr std::chrono::seconds kDefaultMaxBackoff =
    std::chrono::duration_cast<std::chrono::seconds>(DeliveryTimings().backoff_max);
// Upper bound of --max-backoff: 24 hours become 86400 seconds, so 86400 is accepted and 86401 is a
// usage error.
constexpr std::chrono::seconds kMaxBackoffLimit = std::chrono::hours(24);

// Whole numbers of digits only: CLI11 would read "-5" into an unsigned value.
CLI::Validator WholeNumber(bool allow_zero, std::uint64_t most = UINT64_MAX) {
  // The lambda captures both limits by value because CLI11 calls it during the parse, long after
  // WholeNumber has returned. With WholeNumber(false, 1024), "0" gives "must be at least 1",
  // "1024" passes and "1025" is too large. The text is left as it was, and the empty description
  // adds nothing to the help.
  return CLI::Validator(
      [allow_zero, most](std::string& text) -> std::string {
        // Must come before strtoull, which skips leading blanks and takes a sign: it would turn
        // "-5" into 18446744073709551611. Empty text needs its own test, since it holds no wrong
        // character and would otherwise count as 0. "1.5", "+5" and "0x10" are refused here as
        // well.
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
          return "'" + text + "' is not a whole number of digits";
        }
        // strtoull sets errno on overflow but does not clear it on success, so a value left by an
        // earlier call would look like an overflow.
        errno = 0;
        // No end pointer is needed: the text is known to be digits from start to end.
        const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
        // Both tests are needed. For 18446744073709551616 strtoull returns the largest value and
        // sets ERANGE; with the default `most` of UINT64_MAX that result is not above the limit,
        // so errno alone shows the overflow.
        if (errno == ERANGE || value > most) {
          return "'" + text + "' is too large (at most " + std::to_string(most) + ")";
        }
        // Options where 0 has a meaning of its own, such as "no limit", pass allow_zero as true;
        // for counts such as --jobs a 0 stops here.
        if (!allow_zero && value == 0) return "must be at least 1";
        return std::string();
      },
      "");
}

void AddCollectorOptions(CLI::App& command, CollectorOptions& options, bool& verbose) {
  command
      .add_option("--config", options.configs,
                  "Load only this configuration file, or every file of this directory whose name "
                  "does not start with a dot (repeatable); a file named so that cannot be loaded "
                  "or is not a regular file is status 3. Without it every file of "
                  "/usr/zorv/etc.defaults/cache.client/ is loaded, and a bad file there is named "
                  "on standard error and skipped")
      ->type_name("PATH")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  command
      .add_option("--key-file", options.key_file,
                  "Encrypt with the key in PATH: a regular file of this user or root that "
                  "group and others cannot access (a symbolic link is followed and the file "
                  "it names is checked)")
      ->type_name("PATH");
  command.add_flag_function(
      "--no-storage", [&options](std::int64_t) { options.include_storage = false; },
      "Leave out the collectors of the \"storage\" group");
  command.add_flag("--decrypt", options.decrypt,
                   "Add \"decrypted\" to each record: the plaintext of each \"data\" element "
                   "(standard output only; bytes that are not UTF-8 show as U+FFFD)");
  command
      .add_option("--user", options.run_as.user,
                  "Run the collectors' programs as the system user NAME (its groups, HOME, "
                  "USER, LOGNAME and SHELL, PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:"
                  "/usr/bin:/sbin:/bin, working directory /, no capabilities, no_new_privs), "
                  "except those of a configuration file that sets user= (user=root: as "
                  "root). Without it and user=, programs run as zorvcache itself. An unknown "
                  "user is status 3; zorvcache not run as root may name only its own user")
      ->type_name("NAME");
  command
      .add_option("--group", options.run_as.group,
                  "With a user: run the programs with NAME as their group instead of the "
                  "user's own (a file's group= wins)")
      ->type_name("NAME");
  command.add_flag("--verbose", verbose, "Copy the library's log lines to standard error");
  command
      .add_option("--jobs", options.jobs,
                  "Run up to N collectors at once (default " + std::to_string(kDefaultJobs) +
                      "; 1 runs them one after another)")
      ->type_name("N")
      ->check(WholeNumber(false, 1024));
  command
      .add_option("--timeout", options.limits.timeout_seconds,
                  "Stop a collector's program (SIGTERM to its process group, then SIGKILL) "
                  "after SECONDS; its record is dropped (default 60; 0: no limit)")
      ->type_name("SECONDS")
      ->check(WholeNumber(true, UINT32_MAX));
  command
      .add_option("--grace", options.limits.grace_seconds,
                  "Seconds between SIGTERM and SIGKILL for a program stopped at its limit, or "
                  "by SIGINT or SIGTERM (default 5)")
      ->type_name("SECONDS")
      ->check(WholeNumber(true, UINT32_MAX));
  command
      .add_option("--max-output", options.limits.max_output_bytes,
                  "Stop a collector's program once it printed more than BYTES; its record is "
                  "dropped (default 67108864, 64 MiB; 0: no limit)")
      ->type_name("BYTES")
      ->check(WholeNumber(true));
  command
      .add_option("--cgroup", options.limits.cgroup,
                  "Where each collector's run gets a cgroup of its own, killed when the run "
                  "ends and then kept for a later run or removed (all at a clean stop): auto (the "
                  "default; under systemd with Delegate=yes, the unit's "
                  "cgroup; as root, a \"zorvcache\" cgroup below the agent's own), a cgroup v2 "
                  "directory (refused, status 2, where a trial start at the agent's start "
                  "cannot place a run in it), or none. Without a usable cgroup (auto says why "
                  "in one line at start), the processes a finished program "
                  "left in its process group, and the detached ones that come back to the agent "
                  "(a child subreaper), are ended (SIGTERM, --grace, SIGKILL). A clone3, clone "
                  "or close_range the kernel or a seccomp filter refuses is remembered for the "
                  "agent's life and said once (and in --metrics-file): later runs go without "
                  "cgroups, and with --memory-max or --pids-max fail rather than run without "
                  "their limit; any other failed step before exec fails only that start")
      ->type_name("auto|none|DIR")
      ->envname("ZORVCACHE_CGROUP");
  command
      .add_option("--memory-max", options.limits.memory_max_bytes,
                  "Limit each run's cgroup to BYTES of memory (memory.max); a run the kernel "
                  "stops there fails and its record is dropped (default 0: no limit; needs "
                  "cgroups with the memory controller)")
      ->type_name("BYTES")
      ->check(WholeNumber(true));
  command
      .add_option("--pids-max", options.limits.pids_max,
                  "Limit each run's cgroup to N processes (pids.max); a run that reaches it fails "
                  "and its record is dropped (default 0: no limit; needs cgroups with the pids "
                  "controller)")
      ->type_name("N")
      ->check(WholeNumber(true));
  command
      .add_option("--output", options.sink.output,
                  "Where records go: - (standard output, the default), a file (records appended "
                  "one per line, mode 0600 when made, reopened on SIGHUP; a regular file of the "
                  "user zorvcache runs as or a device such as /dev/null: a symbolic link, a "
                  "FIFO or another user's file is refused, never waited on) or an http:// or "
                  "https:// URL "
                  "(records posted in batches; the latest of each collector is kept while the "
                  "server is away)")
      ->type_name("SINK");
  command.add_option("--host-id", options.sink.host_id,
                     "The host's name in what is posted (default: /etc/machine-id, else the "
                     "host name)")
      ->type_name("TEXT");
  command.add_option("--ca-file", options.sink.ca_file,
                     "Check an https:// server against the certificates in PATH instead of the "
                     "system's bundle (package ca-certificates); either must be a readable file "
                     "at start, else exit status 3")
      ->type_name("PATH");
  command
      .add_option_function<std::uint64_t>(
          "--max-backoff",
          [&options](const std::uint64_t& seconds) {
            options.sink.timings.backoff_max = std::chrono::seconds(seconds);
          },
          "With a URL output: the longest wait between two attempts to deliver (default " +
              std::to_string(kDefaultMaxBackoff.count()) +
              "); each wait is drawn at random between 0 and a bound that doubles from 1 s up "
              "to this, and a server's Retry-After of up to an hour is obeyed")
      ->type_name("SECONDS")
      ->check(WholeNumber(false, kMaxBackoffLimit.count()));
  command
      .add_option("--token-file", options.sink.token_file,
                  "Send the first line of PATH as a bearer token (https:// only; the file "
                  "must be a regular file of this user or root that group and others cannot "
                  "access, as the key file; a symbolic link is followed and the file it "
                  "names is checked); a replaced file is read again before the next "
                  "request, and on SIGHUP")
      ->type_name("PATH");
  command
      .add_option("--client-cert", options.sink.client_cert_file,
                  "Present the PEM certificate in PATH (a chain may follow it) to an "
                  "https:// server that asks for one; needs --client-key. A server that "
                  "refuses it, or asks for one when none is given, is answered as a 401: the "
                  "records wait and go again at the longest backoff")
      ->type_name("PATH");
  command
      .add_option("--client-key", options.sink.client_key_file,
                  "The unencrypted PEM key of --client-cert, in a file checked as the token "
                  "file is. Certificate and key are read again when either is replaced "
                  "(before the next request, and on SIGHUP) and taken only together and when "
                  "they match; a replacement that fails the checks leaves the pair in use "
                  "and is named once")
      ->type_name("PATH");
  command
      .add_option("--compress", options.sink.compress,
                  "With a URL output: gzip compresses each request's body (Content-Encoding: "
                  "gzip); a server answering 415 gets them uncompressed from then on (default "
                  "none)")
      ->type_name("gzip|none")
      ->check(CLI::IsMember({"gzip", "none"}));
  command
      .add_option("--proxy", options.sink.proxy,
                  "With a URL output: reach the server through the HTTP or HTTPS proxy at URL "
                  "instead of the one https_proxy or http_proxy names (no_proxy still "
                  "applies); an https:// server is reached through a CONNECT tunnel, the "
                  "token and the records going only to the server, and an https:// proxy's "
                  "certificate is checked against the system's CAs")
      ->type_name("URL");
}

// Accepts fractions, unlike WholeNumber: "0.5" and "inf" pass, while "0", "-1" and "soon" are
// refused.
CLI::Validator PositiveSeconds() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        double value = 0;
        // Uses CLI11's own conversion, so that what passes here is read the same way when the
        // option is stored. The test is written as !(value > 0) and not as value <= 0 because
        // every comparison with NaN is false: "nan" is refused this way and would slip through the
        // other.
        if (!CLI::detail::lexical_cast(text, value) || !(value > 0)) {
          return "'" + text + "' is not a number of seconds above 0";
        }
        return std::string();
      },
      "");
}

// CLI11 has its own exit codes for each kind of parse error; all of them are
// usage errors here.
int ReportUsageError(const CLI::App& app, const CLI::ParseError& error,
                     const std::string& first_argument) {
  // Builds the command whose help fits the mistake. Called without an argument, get_subcommands
  // lists those met in the parse, so an error in an option of collect points to "zorvcache collect
  // --help".
  std::string command = kProgram;
  for (const CLI::App* sub : app.get_subcommands()) command += " " + sub->get_name();
  // No subcommand was recognised and the first word is not an option, so it was meant as a
  // command: "zorvcache colect" is told that 'colect' is unknown. An empty first argument or one
  // like "--foo" gets CLI11's own message below.
  if (app.get_subcommands().empty() && !first_argument.empty() && first_argument[0] != '-') {
    std::cerr << kProgram << ": unknown command '" << first_argument << "' (see: " << command
              << " --help)\n";
    return kExitUsage;
  }
  std::cerr << kProgram << ": " << error.what() << " (see: " << command << " --help)\n";
  return kExitUsage;
}

// Makes sure descriptors 0, 1 and 2 are open before anything else opens a
// file. A closed one would be taken by the next open (a configuration file, a
// collector's pipe, the system log's socket), and what the tool writes to
// standard output or error would go there. Closed standard input and error
// are opened on /dev/null; a closed standard output is refused, since the
// output is what the command is for. Returns false, with a message when one
// can be given, when the command must not go on.
bool OpenStandardDescriptors() {
  bool output_closed = false;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower descriptors are open, so this open takes `fd`. Never one that
    // waits: a FIFO put at /dev/null would hang the command before it starts.
    const int opened = ::open("/dev/null", (fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) |
                                               O_NONBLOCK | O_NOCTTY);
    if (opened != fd) {
      if (opened >= 0) ::close(opened);
      return false;
    }
    output_closed = output_closed || fd == STDOUT_FILENO;
  }
  if (output_closed) {
    std::cerr << kProgram
              << ": standard output is closed; redirect it, to /dev/null to drop the output\n";
    return false;
  }
  return true;
}

}  // namespace
}  // namespace zorvcache

namespace {

int Main(int argc, char** argv) {
  using namespace zorvcache;
  CLI::App app{
      "Runs collector programs through libzorvcacheclient and prints their encrypted "
      "JSON report records; decrypts reports, encodes files, makes keys.",
      kProgram};
  app.set_version_flag("--version", std::string(kProgram) + " " ZORVCACHE_VERSION);
  app.require_subcommand(1);
  app.footer(kExitStatusHelp);

  bool verbose = false;
  CollectOptions collect;
  CLI::App* collect_command = app.add_subcommand(
      "collect",
      "Run every collector once and print the report of the changed ones, a JSON array. A "
      "collector that cannot be started is named at once and is not waited for. SIGINT and "
      "SIGTERM stop every running collector within the grace period, whatever the limits; the "
      "report then holds the runs that ended, with exit status 1");
  AddCollectorOptions(*collect_command, collect.collectors, verbose);
  collect_command->add_flag("--pretty", collect.pretty, "Indent the report");
  collect_command
      ->add_option("--retry-for", collect.retry_for_seconds,
                   "With --output: try to deliver the report for at most SECONDS (default 60); "
                   "SIGINT or SIGTERM end the wait after one last attempt of at most 5 s; exit "
                   "status 7 when the report did not reach its server, 6 when a file could not "
                   "be written")
      ->type_name("SECONDS")
      ->check(WholeNumber(true, UINT32_MAX));
  collect_command
      ->add_option("--state-dir", collect.state_dir,
                   "Keep in DIR (made 0700 if missing; one agent at a time) what the output "
                   "confirmed of each collector, so that the report holds only what changed "
                   "since the last delivered one, and the records the output did not confirm, "
                   "sent again at the next collect. Needs --output (a file or a URL); a store "
                   "kept for another output or key starts afresh. A damaged or unsafe store is "
                   "named, set aside and replaced")
      ->type_name("DIR");
  collect_command
      ->add_option("--state-max-bytes", collect.state_max_bytes,
                   "With --state-dir: keep the store under BYTES (default 64 MiB); the oldest "
                   "waiting records beyond it are kept in memory only")
      ->type_name("BYTES")
      ->check(WholeNumber(false));

  RunOptions run;
  CLI::App* run_command = app.add_subcommand(
      "run",
      "Run the collectors as they fall due and send each changed record to the output (one "
      "JSON line each on standard output by default). Each collector's first run falls at a "
      "point within its first interval, the same on every start of this host (--splay 0 runs "
      "every collector at once); its runs then start an interval apart, from the start's "
      "point of the second on, a run that lasts past "
      "its next due time skipping it. A failed run is reported on standard error and the loop goes "
      "on (a collector that cannot be started is tried again at its next due time); when "
      "--iterations or --for ends the loop, the exit status is then 1. SIGINT and SIGTERM "
      "stop it and every running collector within the grace period, whatever the limits, "
      "with exit status 0. SIGHUP loads the configuration again and reopens a file output: "
      "a collector whose group, module, "
      "program and interval stayed keeps its due time and is reported only when its output "
      "changes, a new or changed one is reported at its first run (splayed as at a start); "
      "a reload waits for no run (one still out when its collector is removed or changed ends "
      "under its old settings); reloads are at least a second apart, the SIGHUPs between them "
      "one reload. The soft limit on open files is raised to the hard one, and --jobs and "
      "--max-jobs are cut, with one line, to what it allows");
  AddCollectorOptions(*run_command, run.collectors, verbose);
  run_command
      ->add_option("--max-jobs", run.max_jobs,
                   "Run up to N collectors at once while every one of the --jobs workers is busy, "
                   "one of them for over a second, and collectors are late, so that a hung "
                   "collector holds up only itself "
                   "(default " +
                       std::to_string(kDefaultMaxJobsFactor) +
                       " x --jobs; at least --jobs; --max-jobs equal to --jobs never runs more)")
      ->type_name("N")
      ->check(WholeNumber(false, kMaxMaxJobs));
  run_command
      ->add_option("--iterations", run.iterations,
                   "Stop once N collector runs have ended (a run out for over a second holds "
                   "no place among them); runs still out then are stopped as SIGTERM stops "
                   "them, within the grace period")
      ->type_name("N")
      ->check(WholeNumber(false));
  run_command
      ->add_option("--for", run.for_seconds,
                   "Stop once SECONDS have passed (fractions allowed), the runs still out "
                   "stopped as SIGTERM stops them, within the grace period; 1e9 (about 31 "
                   "years) or more, inf included, sets no bound")
      ->type_name("SECONDS")
      ->check(PositiveSeconds());
  run_command
      ->add_option_function<std::uint64_t>(
          "--interval",
          [&run](const std::uint64_t& seconds) {
            run.set_interval = true;
            run.interval = seconds;
          },
          "Give \"basic\" collectors this interval and \"storage\" ones twice it (at most ten "
          "years)")
      ->type_name("SECONDS")
      ->check(WholeNumber(true, kMaxIntervalSeconds));
  run_command
      ->add_option("--splay", run.splay_percent,
                   "Spread the first runs over the first PERCENT % of each collector's interval "
                   "(default 100; 0: every collector runs at start)")
      ->type_name("PERCENT")
      ->check(WholeNumber(true, kMaxSplayPercent));
  run_command
      ->add_option("--metrics-file", run.metrics_file,
                   "Write the figures of every collector and of the agent to PATH in the "
                   "Prometheus text format (for a node exporter's textfile collector, e.g. "
                   "/var/lib/prometheus/node-exporter/zorvcache.prom), replacing it whole every "
                   "--metrics-interval and once more at the end; a file that cannot be written "
                   "at start or is a symbolic link (refused, never followed) is exit status 6, "
                   "later failures are reported on standard error")
      ->type_name("PATH");
  run_command
      ->add_option("--state-dir", run.state_dir,
                   "Keep in DIR (made 0700 if missing; one agent at a time) what the output "
                   "confirmed of each collector, its next due time and its latest record the "
                   "output did not confirm, written at most once a second and all at SIGTERM. "
                   "At a start, an unchanged output is not sent again, a collector keeps its "
                   "schedule (one new or changed, in group, module, program or interval, runs "
                   "as at a first start) and the records that waited are sent at once. Needs "
                   "--output (a file or a URL); a store kept for another output or key starts "
                   "afresh. A damaged or unsafe store is named, set aside and replaced")
      ->type_name("DIR");
  run_command
      ->add_option("--state-max-bytes", run.state_max_bytes,
                   "With --state-dir: keep the store under BYTES (default 64 MiB); the oldest "
                   "waiting records beyond it are kept in memory only")
      ->type_name("BYTES")
      ->check(WholeNumber(false));
  // Parsed in the order given, so that the last of the two counts.
  run_command
      ->add_flag_function(
          "--health-record", [&run](std::int64_t) { run.health_record = true; },
          "Send the agent's own record too, group \"zorvcache\", module \"health\", encrypted "
          "and delivered like every record: its data is JSON text naming each collector with its "
          "last result, consecutive failures and last success time. Made when a collector first "
          "runs, turns from success to failure or back, or fails for another cause (at most once "
          "a second), and at least once an hour. On by default where --output is an http:// or "
          "https:// URL; this flag sends it to standard output or a file as well. A configured "
          "collector of that name is not run")
      ->trigger_on_parse();
  run_command
      ->add_flag_function(
          "--no-health-record", [&run](std::int64_t) { run.health_record = false; },
          "Send no health record, to a server either (the last of --health-record and "
          "--no-health-record given counts)")
      ->trigger_on_parse();
  run_command
      ->add_option("--metrics-interval", run.metrics_interval,
                   "Seconds between two writes of the metrics file (default " +
                       std::to_string(kDefaultMetricsInterval) + ")")
      ->type_name("SECONDS")
      ->check(WholeNumber(false, 86400));

  std::vector<std::string> check_paths;
  CLI::App* check_command = app.add_subcommand(
      "check",
      "Check configuration files without running anything: print each problem as FILE:LINE: "
      "message and exit with status 3 if there is one, print nothing and exit 0 if not. "
      "Problems are what the loader would refuse or take otherwise than meant: a file that is "
      "not regular, a missing key, a key set twice (the last one counts), a double quote at one "
      "end of a value only (it stays in the value), a line without \"=\" (it is ignored), "
      "intervals, names and programs that cannot work");
  std::string check_state_dir;
  check_command
      ->add_option("--state-dir", check_state_dir,
                   "Also tell what the store of this state directory holds (collectors, "
                   "waiting records, last commit, output) or what is wrong with it (status 3), "
                   "read without changing it")
      ->type_name("DIR");
  check_command
      ->add_option("--config", check_paths,
                   "Check this file, or every file of this directory (repeatable); without it "
                   "/usr/zorv/etc.defaults/cache.client/")
      ->type_name("PATH")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);

  DecryptOptions decrypt;
  CLI::App* decrypt_command = app.add_subcommand(
      "decrypt",
      "Print a report with \"decrypted\" added to each record. The input is a report (a JSON "
      "array of records), a single record, or records one per line as run prints them (blank "
      "lines allowed); each record is a JSON object with a \"data\" array. An envelope as an "
      "http:// or https:// output posts it ({\"host\", \"sent_time\", \"records\"}, alone or "
      "one per line among records, as a receiver stores them) is printed with each of its "
      "records decrypted; one that does not decrypt is named with its host and left out. "
      "Several files are read in turn. Bytes of the plaintext that are not UTF-8 show as "
      "U+FFFD, one for each maximal ill-formed subpart");
  decrypt_command
      ->add_option("file", decrypt.inputs, "The reports; - or nothing reads standard input")
      ->type_name("FILE|-")
      ->expected(0, -1);
  CLI::Option* decrypt_key =
      decrypt_command->add_option("--key-file", decrypt.key_file, "Decrypt with the key in PATH")
          ->type_name("PATH");
  CLI::Option* decrypt_fleet_key =
      decrypt_command
          ->add_option("--fleet-key", decrypt.fleet_key,
                       "Decrypt each envelope's records with the key of the host it names, "
                       "derived from the fleet's master key in MASTER (see keygen --fleet-key); "
                       "MASTER is checked as every key file")
          ->type_name("MASTER")
          ->excludes(decrypt_key);
  decrypt_command
      ->add_option_function<std::string>(
          "--host", [&decrypt](const std::string& host) { decrypt.host = host; },
          "With --fleet-key: decrypt the records that are in no envelope with the key of host "
          "ID (without it they are named and not decrypted)")
      ->type_name("ID")
      ->needs(decrypt_fleet_key);
  decrypt_command->add_flag("--pretty", decrypt.pretty, "Indent the output");

  StatusOptions status_options;
  CLI::App* status_command = app.add_subcommand(
      "status",
      "Print what run's metrics file says, at a glance: each collector with its last result, "
      "since when it has been succeeding or failing, and its consecutive failures; where "
      "records go and whether delivery is behind (a record waiting more than 300 s); when the "
      "file was written. Exit status 0 when every collector's last run succeeded (changed or "
      "unchanged; one not run yet counts as none failed), delivery is not behind, the file is "
      "fresh (written within two of its intervals and 60 s) and every value read is in its "
      "range (a time at most 60 s ahead of the clock); 1 otherwise, each value out of range "
      "named. The file is read only when it is a regular file of at most 512 MiB; 5 when it "
      "cannot be read, is none or is not one that run wrote. Label values are shown with their "
      "control characters escaped, and a file that others may write, or that belongs to a "
      "user other than you or root, is warned about");
  status_command
      ->add_option(
          "--metrics-file", status_options.metrics_file,
          std::string("The file run --metrics-file writes (default ") + kDefaultMetricsFile + ")")
      ->type_name("PATH");
  status_command->add_flag("--json", status_options.json,
                           "Print the same as one JSON object, for scripts");
  std::string status_state_dir;
  status_command
      ->add_option("--state-dir", status_state_dir,
                   "Also tell in one line what the store of run's state directory holds "
                   "(collectors, waiting records, last commit, output) or what is wrong with it "
                   "(then status 1 at least), read without changing it, before the rest; with "
                   "--json on standard error, so that the output stays JSON")
      ->type_name("DIR");

  EncodeFileOptions encode;
  CLI::App* encode_command = app.add_subcommand(
      "encode-file",
      "Print a JSON object with the path, size, mtime and Base64 \"data\" of a whole file");
  encode_command->add_option("path", encode.path, "The file")->type_name("PATH")->required();
  encode_command->add_flag("--pretty", encode.pretty, "Indent the output");

  KeygenOptions keygen;
  CLI::App* keygen_command = app.add_subcommand(
      "keygen",
      "Write a new random key to PATH with mode 0600; an existing PATH is never replaced. With "
      "--fleet-key, write instead the key of one host of a fleet: HKDF-SHA256 of the master "
      "key with the salt \"zorvcache fleet key v1\" and the host id as info, 64 bytes, so "
      "that a receiver holding only the master decrypts every host's records (decrypt "
      "--fleet-key); the master itself never goes on a host");
  keygen_command->add_option("path", keygen.path, "The key file to make")
      ->type_name("PATH")
      ->required();
  CLI::Option* keygen_fleet_key =
      keygen_command
          ->add_option("--fleet-key", keygen.fleet_key,
                       "Derive the key from the fleet's master key in MASTER (a key file made "
                       "by keygen, checked as every key file)")
          ->type_name("MASTER");
  keygen_command
      ->add_option_function<std::string>(
          "--host", [&keygen](const std::string& host) { keygen.host = host; },
          "With --fleet-key: the host's id, exactly as its agent posts it as \"host\" (default: "
          "what the agent posts without --host-id: /etc/machine-id, else the host name); "
          "empty, over 1024 bytes or holding a control character is refused")
      ->type_name("ID")
      ->needs(keygen_fleet_key);

  for (CLI::App* command : app.get_subcommands({})) command->footer(kExitStatusHelp);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(error);
    return ReportUsageError(app, error, argc > 1 ? argv[1] : "");
  }
  // The plaintext is for an administrator's eyes, never for a file or a server.
  for (const CollectorOptions* options : {&collect.collectors, &run.collectors}) {
    if (options->decrypt && options->sink.output != "-") {
      std::cerr << kProgram << ": --decrypt works only with --output - (standard output)\n";
      return kExitUsage;
    }
  }

  // The library logs through syslog and never opens the log; like any host,
  // the tool opens it with its own identity.
  openlog(kProgram, LOG_PID | (verbose ? LOG_PERROR : 0), LOG_USER);
  SetVerbose(verbose);
  int status = kExitOk;
  try {
    if (*collect_command) status = Collect(collect);
    if (*run_command) status = Run(run);
    if (*check_command) {
      status = Check(check_paths);
      if (!check_state_dir.empty()) {
        const StateReport report = StateStore::Inspect(check_state_dir);
        std::cout << report.line << std::endl;
        if (!report.healthy) status = kExitConfig;
      }
    }
    if (*decrypt_command) status = Decrypt(decrypt);
    if (*status_command) {
      // First, so that it is said also when the metrics file cannot be read.
      bool state_healthy = true;
      if (!status_state_dir.empty()) {
        const StateReport report = StateStore::Inspect(status_state_dir);
        (status_options.json ? std::cerr : std::cout) << report.line << std::endl;
        state_healthy = report.healthy;
      }
      status = Status(status_options);
      if (!state_healthy && status == kExitOk) status = kExitPartial;
    }
    if (*encode_command) status = EncodeFile(encode);
    if (*keygen_command) status = Keygen(keygen);
  } catch (const ToolError& error) {
    std::cerr << kProgram << ": " << error.what() << "\n";
    status = error.status();
  } catch (const std::exception& error) {
    std::cerr << kProgram << ": " << error.what() << "\n";
    status = kExitPartial;
  }
  closelog();
  return status;
}

}  // namespace

// Keeps to what must happen before the command line is built: SIGPIPE is ignored before the first
// write, and the standard descriptors are filled before anything can open a file and take their
// numbers.
int main(int argc, char** argv) {
  // A pipe whose reader is gone is an output that cannot be written (status
  // 6), reported as such, not a reason to die. Collectors are started with
  // every signal at its default, so they still end on SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  // A refused start ends with the status for output that cannot be written, even when the
  // descriptor that could not be opened was standard input or error.
  if (!zorvcache::OpenStandardDescriptors()) return zorvcache::kExitOutput;
  // Only memory exhaustion while setting up the command line can get here.
  try {
    return Main(argc, argv);
  } catch (const std::exception& error) {
    // Exceptions of the commands are handled in Main; this catches what is thrown while the
    // options are being registered or checked, so that the process ends with a message and a
    // status instead of std::terminate.
    std::cerr << zorvcache::kProgram << ": " << error.what() << "\n";
  }
  return zorvcache::kExitPartial;
}
