#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""zorvcache status on metrics files that real runs wrote, healthy and not.

A run of good collectors and a run with a failing one write real files; the
stale and behind cases are those files with the write time, or what waits
for the server, moved back. Each case checks the exit status, the lines of
the table and the JSON.

  zorvcache_status_test.py ZORVCACHE_BINARY
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import time

from support.tool_test import check, outcome, tool_program

PATIENCE = 60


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
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
