#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""The agent's own health record, decrypted and compared.

Good, failing, hung and unstartable collectors run once each, with a
configured collector that takes the health record's name (zorvcache/health):
- check names that collector as a problem (status 3);
- run leaves it out (its program never runs);
- to a real HTTP server on 127.0.0.1 the health record goes without a flag,
  to a file or standard output only with --health-record, and
  --no-health-record stops it for any output (the last of the two counts);
  the records of the collectors arrive in every case;
- the last zorvcache/health record decrypts (zorvcache decrypt, the real key)
  to JSON that names every collector with its last result, consecutive
  failures and last success time, the failing ones counted.

  zorvcache_health_record_test.py ZORVCACHE_BINARY
"""
import json
import os
import subprocess
import sys
import tempfile
import time

from support.record_server import RecordServer
from support.tool_test import check, outcome, tool_program

PATIENCE = 60

# module: (script body, last result)
COLLECTORS = {
    "good": ("echo good", "changed"),
    "failing": ("echo half\nexit 3", "exit_status"),
    "hung": ("exec sleep 1000", "timeout"),
    "gone": (None, "cannot_start"),
}


def setup(work):
    configs = os.path.join(work, "configs")
    os.mkdir(configs)
    entries = []
    for module, (body, _) in COLLECTORS.items():
        program = os.path.join(work, module)
        if body is not None:
            with open(program, "w") as script:
                script.write("#!/bin/sh\n" + body + "\n")
            os.chmod(program, 0o755)
        entries.append("%s:%s" % (module, program))
    with open(os.path.join(configs, "basic"), "w") as out:
        out.write('name="basic"\ninterval=3600\npath="%s"\n' % ",".join(entries))
    marker = os.path.join(work, "namesake-ran")
    namesake = os.path.join(work, "namesake")
    with open(namesake, "w") as script:
        script.write("#!/bin/sh\ntouch %s\necho namesake\n" % marker)
    os.chmod(namesake, 0o755)
    with open(os.path.join(configs, "namesake"), "w") as out:
        out.write('name="zorvcache"\ninterval=3600\npath="health:%s"\n' % namesake)
    return configs, marker


# name: (output, flags, whether a health record comes)
CASES = {
    "server": ("server", [], True),
    "server, --no-health-record": ("server", ["--no-health-record"], False),
    "server, --no-health-record --health-record": (
        "server", ["--no-health-record", "--health-record"], True),
    "file": ("file", [], False),
    "file, --health-record": ("file", ["--health-record"], True),
    "standard output": ("stdout", [], False),
    "standard output, --health-record --no-health-record": (
        "stdout", ["--health-record", "--no-health-record"], False),
}


def lines_of(text):
    return [json.loads(line) for line in text.splitlines() if line.strip()]


def is_health(record):
    return record.get("group_name") == "zorvcache" and record.get("module_name") == "health"


def run_case(binary, key, configs, work, number, output, flags):
    """Runs every collector once to `output`; returns (status, stderr, records, start, end)."""
    command = [binary, "run", "--config", configs, "--key-file", key, "--splay", "0",
               "--iterations", str(len(COLLECTORS)), "--jobs", str(len(COLLECTORS)),
               "--timeout", "1", "--grace", "1"] + flags
    path = os.path.join(work, "records-%d.jsonl" % number)
    server = RecordServer() if output == "server" else None
    if server:
        command += ["--output", server.url, "--max-backoff", "1"]
    elif output == "file":
        command += ["--output", path]
    try:
        start = time.time()
        ran = subprocess.run(command, capture_output=True, text=True, timeout=PATIENCE)
        end = time.time()
    finally:
        if server:
            server.stop()
    if server:
        records = server.records()
    elif output == "file":
        with open(path) as written:
            records = lines_of(written.read())
    else:
        records = lines_of(ran.stdout)
    return ran.returncode, ran.stderr, records, start, end


def check_summary(binary, key, work, record, start, end, where):
    """The record decrypts to the summary of the one run of every collector."""
    with open(os.path.join(work, "last.json"), "w") as last:
        json.dump(record, last)
    decrypted = subprocess.run([binary, "decrypt", "--key-file", key,
                                os.path.join(work, "last.json")],
                               capture_output=True, text=True, timeout=PATIENCE)
    check(decrypted.returncode == 0, "%s: decrypt: %s" % (where, decrypted.stderr))
    try:
        summary = json.loads(json.loads(decrypted.stdout)["decrypted"][0])
    except (ValueError, KeyError, IndexError) as error:
        check(False, "%s: the record does not decrypt to JSON: %s %s"
              % (where, error, decrypted.stdout))
        return
    named = {(c["group_name"], c["module_name"]): c for c in summary["collectors"]}
    check(("zorvcache", "health") not in named, "%s: the namesake is in the summary" % where)
    for module, (_, result) in COLLECTORS.items():
        entry = named.get(("basic", module))
        check(entry is not None, "%s: the summary does not name basic/%s" % (where, module))
        if entry is None:
            continue
        check(entry["last_result"] == result,
              "%s: basic/%s: last result %r, not %s" % (where, module, entry["last_result"],
                                                        result))
        succeeded = result == "changed"
        check(entry["consecutive_failures"] == (0 if succeeded else 1),
              "%s: basic/%s: consecutive failures %r" % (where, module,
                                                         entry["consecutive_failures"]))
        success = entry["last_success"]
        check((int(start) <= success <= end + 1) if succeeded else success == 0,
              "%s: basic/%s: last success %r" % (where, module, success))
    check(summary["failing"] == 3, "%s: failing: %r, not 3" % (where, summary["failing"]))


def main():
    with tempfile.TemporaryDirectory() as work:
        binary = tool_program(sys.argv[1], work)
        key = os.path.join(work, "key")
        subprocess.run([binary, "keygen", key], check=True, timeout=PATIENCE)
        configs, marker = setup(work)

        checked = subprocess.run([binary, "check", "--config", configs], capture_output=True,
                                 text=True, timeout=PATIENCE)
        check(checked.returncode == 3 and "zorvcache/health" in checked.stdout + checked.stderr,
              "check of the namesake: status %d, %s%s" % (checked.returncode, checked.stdout,
                                                         checked.stderr))

        for number, (name, (output, flags, with_record)) in enumerate(CASES.items()):
            status, err, records, start, end = run_case(binary, key, configs, work, number,
                                                        output, flags)
            check(status == 1, "%s: run: status %d: %s" % (name, status, err))
            check(not os.path.exists(marker), "%s: the collector named zorvcache/health was run"
                  % name)
            # The collectors' records arrived: what is not there was not sent.
            modules = {r.get("module_name") for r in records if r.get("group_name") == "basic"}
            check(modules == {"good", "failing"},
                  "%s: records of basic/%s, not of good and failing" % (name, sorted(modules)))
            health = [r for r in records if is_health(r)]
            if not with_record:
                check(health == [], "%s: %d health records" % (name, len(health)))
                continue
            check(len(health) >= 1, "%s: no health record" % name)
            if health:
                check_summary(binary, key, work, health[-1], start, end, name)
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
