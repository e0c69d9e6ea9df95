#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""zorvcache status on metrics files that real runs wrote, healthy and not,
and on files that no run wrote.

A run of good collectors and a run with a failing one write real files; the
stale and behind cases are those files with the write time, or what waits
for the server, moved back. Each case checks the exit status, the lines of
the table and the JSON. Then status meets what may stand at its path
instead: FIFOs, devices, huge files, values out of range or in the future,
terminal escapes in labels, a file that others may write. Each of those
runs under a bound of time (and, outside the sanitizer build, of memory), so
that a status that blocks or reads without end fails instead of hanging.

  zorvcache_status_test.py ZORVCACHE_BINARY
"""
import json
import os
import re
import resource
import stat
import subprocess
import sys
import tempfile
import time

from support.tool_test import check, outcome, tool_program

PATIENCE = 60
# What status may take on a file it must refuse at once.
REFUSAL_PATIENCE = 20
# The most status reads, and the memory a status reading without end may
# reach before it fails (the sanitizer's runtime needs its own address space).
MAX_FILE_BYTES = 512 << 20
MEMORY_BOUND = None if os.environ.get("ZORV_SANITIZE") == "1" else 2 << 30
FUTURE_SLACK = 60


def write_collectors(work, name, bodies):
    entries = []
    for module, body in bodies.items():
        program = os.path.join(work, "%s-%s" % (name, module))
        with open(program, "w") as script:
            script.write("#!/bin/sh\n" + body + "\n")
        os.chmod(program, 0o755)
        entries.append("%s:%s" % (module, program))
    config = os.path.join(work, name + ".conf")
    with open(config, "w") as out:
        out.write('name="basic"\ninterval=3600\npath="%s"\n' % ",".join(entries))
    return config


def real_file(binary, work, key, name, bodies):
    config = write_collectors(work, name, bodies)
    metrics = os.path.join(work, name + ".prom")
    subprocess.run([binary, "run", "--config", config, "--key-file", key, "--splay", "0",
                    "--iterations", str(len(bodies)), "--output", os.devnull,
                    "--metrics-file", metrics], capture_output=True, timeout=PATIENCE)
    with open(metrics) as text:
        return text.read()


def changed(text, name, new_value):
    """`text` with the sample `name` (no labels) set to `new_value`."""
    result, count = re.subn(r"^%s \S+$" % name, "%s %s" % (name, new_value), text, flags=re.M)
    check(count == 1, "the file has no sample %s" % name)
    return result


def status(binary, path, *options, patience=PATIENCE):
    """status of `path` under a bound of time and memory; None when it ran out
    of time (the child is then killed)."""
    def bounded():
        if MEMORY_BOUND is not None:
            resource.setrlimit(resource.RLIMIT_AS, (MEMORY_BOUND, MEMORY_BOUND))
    try:
        return subprocess.run([binary, "status", *options, "--metrics-file", path],
                              capture_output=True, timeout=patience, preexec_fn=bounded)
    except subprocess.TimeoutExpired:
        return None


def refused_files(binary, work):
    """What cannot be a metrics file is refused at once with status 5, named."""
    fifo = os.path.join(work, "fifo.prom")
    os.mkfifo(fifo)
    random_link = os.path.join(work, "random.prom")
    os.symlink("/dev/urandom", random_link)
    huge = os.path.join(work, "huge.prom")
    with open(huge, "wb") as out:
        out.truncate(MAX_FILE_BYTES + 1)  # sparse: no disk, and no need to read it
    one_line = os.path.join(work, "one-line.prom")
    with open(one_line, "wb") as out:
        out.write(b"zorvcache_build_info " + b"1" * (1 << 20))
    # name, path, what standard error says besides the path
    cases = [
        ("FIFO without a writer", fifo, r"is a FIFO, not a regular file"),
        ("/dev/zero", "/dev/zero", r"is a character device, not a regular file"),
        ("link to /dev/urandom", random_link, r"is a character device, not a regular file"),
        ("directory", work, r"cannot be read: Is a directory"),
        ("larger than the bound", huge, r"is larger than 512 MiB"),
        ("a line of 1 MiB", one_line, r"has a line longer than 65536 bytes"),
    ]
    for name, path, reason in cases:
        for options in ([], ["--json"]):
            result = status(binary, path, *options, patience=REFUSAL_PATIENCE)
            what = "%s %s" % (name, " ".join(options))
            if result is None:
                check(False, "%s: still running after %d s" % (what, REFUSAL_PATIENCE))
                continue
            stderr = result.stderr.decode(errors="replace")
            check(result.returncode == 5, "%s: status %d, not 5: %s"
                  % (what, result.returncode, stderr))
            check(path in stderr and re.search(reason, stderr) is not None,
                  "%s: standard error does not name %s and %r: %s" % (what, path, reason, stderr))
            check(result.stdout == b"", "%s: printed %r" % (what, result.stdout[:200]))


def control_characters(stdout):
    """The control characters in `stdout` but the newlines: none may reach a
    terminal."""
    return re.findall(rb"[\x00-\x09\x0b-\x1f\x7f]|\xc2[\x80-\x9f]", stdout)


def untrusted_contents(binary, work, healthy):
    """Values out of range or in the future are unhealthy and named; label
    values are shown with their control characters escaped; a file that
    others may write is warned about."""
    now = int(time.time())
    written = "zorvcache_metrics_timestamp_seconds"
    interval = "zorvcache_metrics_interval_seconds"
    since = r'zorvcache_collector_state_since_timestamp_seconds{group="basic",module="one"}'
    failures = r'zorvcache_collector_consecutive_failures{group="basic",module="one"}'
    year = 365 * 24 * 3600

    def with_value(sample, value):
        result, count = re.subn(r"^%s \S+$" % re.escape(sample), "%s %s" % (sample, value),
                                healthy, flags=re.M)
        check(count == 1, "the file has no sample %s" % sample)
        return result

    def with_labels(old, new):
        check(old in healthy, "the file has no %s" % old)
        return healthy.replace(old, new)

    out_of_range = r"^OUT OF RANGE: %s is %s, not a whole number from %s to %s$"
    in_future = r"^OUT OF RANGE: %s is \d+, \d+ s in the future$"
    # name, file text (or what makes it, when its time must be near the run's),
    # mode, status, lines the table holds, what the JSON holds
    cases = [
        ("written NaN", with_value(written, "NaN"), 0o644, 1,
         [out_of_range % (written, "NaN", 0, 253402300799), r"^written at no valid time ",
          r"^UNHEALTHY: 1 values out of range$"], lambda j: j["written"] == 0),
        ("written 1e300", with_value(written, "1e300"), 0o644, 1,
         [out_of_range % (written, "1e300", 0, 253402300799)], None),
        ("written -inf", with_value(written, "-inf"), 0o644, 1,
         [out_of_range % (written, "-inf", 0, 253402300799)], None),
        ("interval 4.7e18", with_value(interval, "4.7e18"), 0o644, 1,
         [out_of_range % (interval, r"4\.7e18", 1, 4294967295)], None),
        ("interval 2^63", with_value(interval, "9223372036854775808"), 0o644, 1,
         [out_of_range % (interval, "9223372036854775808", 1, 4294967295)], None),
        ("failures +Inf", with_value(failures, "+Inf"), 0o644, 1,
         [out_of_range % (re.escape("zorvcache_collector_consecutive_failures of basic/one"),
                          r"\+Inf", 0, 9223372036854775807)], None),
        ("written a year ahead", with_value(written, now + year), 0o644, 1,
         [in_future % written, r"^UNHEALTHY: 1 values out of range$"], None),
        ("since a year ahead", with_value(since, now + year), 0o644, 1,
         [in_future % re.escape("zorvcache_collector_state_since_timestamp_seconds of "
                                "basic/one")], None),
        ("written within the slack ahead",
         lambda: with_value(written, int(time.time()) + FUTURE_SLACK // 2), 0o644, 0, [r"^written \d+ s from now ", r"^healthy$"], lambda j: j["healthy"]),
        ("escapes in labels",
         with_labels('module="one"', 'module="o\x1b[2Jne"').replace(
             'version="', 'version="\x1b]0;owned\x07\u009b'), 0o644, 0,
         [r"^basic/o\\x1b\[2Jne\s+changed\s",
          r" by zorvcache \\x1b\]0;owned\\x07\\xc2\\x9b"],
         lambda j: "o\x1b[2Jne" in [c["module_name"] for c in j["collectors"]]
         and j["version"].startswith("\x1b]0;owned\x07\u009b")),
        ("writable by others", healthy, 0o666, 0,
         [r"^WARNING: the metrics file .* is writable by others \(mode 0666\): ", r"^healthy$"],
         lambda j: j["healthy"] and len(j["warnings"]) == 1),
    ]
    if os.geteuid() == 0:
        cases.append(("another user's", healthy, 0o644, 0,
                      [r"^WARNING: the metrics file .* belongs to user 65534, neither you nor "
                       r"root: ", r"^healthy$"],
                      lambda j: j["healthy"] and len(j["warnings"]) == 1))
    path = os.path.join(work, "untrusted.prom")
    for name, text, mode, expected, lines, json_check in cases:
        if os.path.exists(path):
            os.unlink(path)
        with open(path, "w") as out:
            out.write(text() if callable(text) else text)
        os.chmod(path, mode)
        if name == "another user's":
            os.chown(path, 65534, 65534)
        table = status(binary, path)
        if table is None:
            check(False, "%s: still running after %d s" % (name, PATIENCE))
            continue
        stdout = table.stdout.decode(errors="replace")
        check(table.returncode == expected, "%s: status %d, not %d: %s%s"
              % (name, table.returncode, expected, stdout, table.stderr.decode(errors="replace")))
        check(b"runtime error" not in table.stderr, "%s: %s" % (name, table.stderr))
        check(not control_characters(table.stdout), "%s: the table holds control characters %r"
              % (name, control_characters(table.stdout)))
        for line in lines:
            check(re.search(line, stdout, flags=re.M) is not None,
                  "%s: no line %r in:\n%s" % (name, line, stdout))
        if mode == 0o644 and os.stat(path).st_uid == os.geteuid():
            check("WARNING" not in stdout, "%s: a warning for a file of ours:\n%s"
                  % (name, stdout))
        as_json = status(binary, path, "--json")
        if as_json is None:
            check(False, "%s --json: still running after %d s" % (name, PATIENCE))
            continue
        check(as_json.returncode == expected, "%s --json: status %d" % (name, as_json.returncode))
        try:
            report = json.loads(as_json.stdout)
            check(report["healthy"] == (expected == 0), "%s --json: %s" % (name, as_json.stdout))
            check(len(report["out_of_range"]) == (1 if expected else 0),
                  "%s --json: out_of_range %s" % (name, report["out_of_range"]))
            if json_check is not None:
                check(json_check(report), "%s --json: %s" % (name, as_json.stdout))
        except (ValueError, KeyError) as error:
            check(False, "%s --json: %s in %s" % (name, error, as_json.stdout))


def main():
    with tempfile.TemporaryDirectory() as work:
        binary = tool_program(sys.argv[1], work)
        key = os.path.join(work, "key")
        subprocess.run([binary, "keygen", key], check=True, timeout=PATIENCE)
        healthy = real_file(binary, work, key, "healthy", {"one": "echo 1", "two": "echo 2"})
        failing = real_file(binary, work, key, "failing",
                            {"one": "echo 1", "broken": "echo half\nexit 4"})
        now = int(time.time())
        stale = changed(healthy, "zorvcache_metrics_timestamp_seconds", now - 3600)
        behind = changed(changed(changed(healthy, "zorvcache_delivers_to_server", 1),
                                 "zorvcache_records_waiting", 2),
                         "zorvcache_delivery_oldest_waiting_timestamp_seconds", now - 1000)
        waiting_briefly = changed(
            changed(changed(healthy, "zorvcache_delivers_to_server", 1),
                    "zorvcache_records_waiting", 2),
            "zorvcache_delivery_oldest_waiting_timestamp_seconds", now - 5)
        other = "# TYPE node_load1 gauge\nnode_load1 0.5\n"
        # name, file text (None: no file), status, lines the table holds, JSON checks
        cases = [
            ("healthy", healthy, 0, [r"^basic/one\s+changed\s", r"^basic/two\s+changed\s",
                                     r"^healthy$"],
             lambda j: j["healthy"] and not j["stale"] and not j["delivery"]["behind"]),
            ("failing", failing, 1, [r"^basic/broken\s+exit_status\s.*\s1$",
                                     r"^basic/one\s+changed\s.*\s0$",
                                     r"^UNHEALTHY: 1 collectors failing$"],
             lambda j: not j["healthy"] and [c["module_name"] for c in j["collectors"]
                                             if c["failing"]] == ["broken"]),
            ("stale", stale, 1, [r"STALE", r"^UNHEALTHY$"],
             lambda j: not j["healthy"] and j["stale"]),
            ("behind", behind, 1, [r"^delivery: 2 records waiting.*BEHIND", r"^UNHEALTHY$"],
             lambda j: not j["healthy"] and j["delivery"]["behind"]
             and j["delivery"]["records_waiting"] == 2),
            ("waiting briefly", waiting_briefly, 0, [r"^delivery: 2 records waiting", r"^healthy$"],
             lambda j: j["healthy"] and not j["delivery"]["behind"]),
            ("not ours", other, 5, [], None),
            ("missing", None, 5, [], None),
        ]
        for name, text, status, lines, json_check in cases:
            path = os.path.join(work, "case.prom")
            if os.path.exists(path):
                os.unlink(path)
            if text is not None:
                with open(path, "w") as out:
                    out.write(text)
            table = subprocess.run([binary, "status", "--metrics-file", path],
                                   capture_output=True, text=True, timeout=PATIENCE)
            check(table.returncode == status, "%s: status %d, not %d: %s%s"
                  % (name, table.returncode, status, table.stdout, table.stderr))
            for line in lines:
                check(re.search(line, table.stdout, flags=re.M) is not None,
                      "%s: no line %r in:\n%s" % (name, line, table.stdout))
            if status == 5:
                check(path in table.stderr, "%s: the error does not name the file" % name)
            if json_check is None:
                continue
            as_json = subprocess.run([binary, "status", "--json", "--metrics-file", path],
                                     capture_output=True, text=True, timeout=PATIENCE)
            check(as_json.returncode == status, "%s --json: status %d" % (name, as_json.returncode))
            try:
                check(json_check(json.loads(as_json.stdout)), "%s --json: %s" % (name,
                                                                                as_json.stdout))
            except (ValueError, KeyError) as error:
                check(False, "%s --json: %s in %s" % (name, error, as_json.stdout))
        refused_files(binary, work)
        untrusted_contents(binary, work, healthy)
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
