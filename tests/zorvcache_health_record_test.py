#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""run --health-record: the agent's own record, decrypted and compared.

Good, failing, hung and unstartable collectors run once each, with a
configured collector that takes the health record's name (zorvcache/health):
- check names that collector as a problem (status 3);
- run leaves it out (its program never runs) and writes records to a file;
- the last zorvcache/health record decrypts (zorvcache decrypt, the real key)
  to JSON that names every collector with its last result, consecutive
  failures and last success time, the failing ones counted;
- without --health-record no such record is made.

  zorvcache_health_record_test.py ZORVCACHE_BINARY
"""
import json
import os
import subprocess
import sys
import tempfile
import time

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


def health_records(path):
    records = []
    with open(path) as lines:
        for line in lines:
            record = json.loads(line)
            if record.get("group_name") == "zorvcache" and record.get("module_name") == "health":
                records.append(record)
    return records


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

        for with_record in (True, False):
            output = os.path.join(work, "records-%s.jsonl" % with_record)
            command = [binary, "run", "--config", configs, "--key-file", key, "--splay", "0",
                       "--iterations", str(len(COLLECTORS)), "--jobs", str(len(COLLECTORS)),
                       "--timeout", "1", "--grace", "1", "--output", output]
            if with_record:
                command.append("--health-record")
            start = time.time()
            ran = subprocess.run(command, capture_output=True, text=True, timeout=PATIENCE)
            end = time.time()
            check(ran.returncode == 1, "run: status %d: %s" % (ran.returncode, ran.stderr))
            check(not os.path.exists(marker), "the collector named zorvcache/health was run")
            records = health_records(output)
            if not with_record:
                check(records == [], "a health record without --health-record")
                continue
            check(len(records) >= 1, "no health record in %s" % output)
            if not records:
                continue
            with open(os.path.join(work, "last.json"), "w") as last:
                json.dump(records[-1], last)
            decrypted = subprocess.run([binary, "decrypt", "--key-file", key,
                                        os.path.join(work, "last.json")],
                                       capture_output=True, text=True, timeout=PATIENCE)
            check(decrypted.returncode == 0, "decrypt: %s" % decrypted.stderr)
            try:
                summary = json.loads(json.loads(decrypted.stdout)["decrypted"][0])
            except (ValueError, KeyError, IndexError) as error:
                check(False, "the record does not decrypt to JSON: %s %s" % (error,
                                                                             decrypted.stdout))
                continue
            named = {(c["group_name"], c["module_name"]): c for c in summary["collectors"]}
            check(("zorvcache", "health") not in named, "the namesake is in the summary")
            for module, (_, result) in COLLECTORS.items():
                entry = named.get(("basic", module))
                check(entry is not None, "the summary does not name basic/%s" % module)
                if entry is None:
                    continue
                check(entry["last_result"] == result,
                      "basic/%s: last result %r, not %s" % (module, entry["last_result"], result))
                succeeded = result == "changed"
                check(entry["consecutive_failures"] == (0 if succeeded else 1),
                      "basic/%s: consecutive failures %r" % (module,
                                                             entry["consecutive_failures"]))
                success = entry["last_success"]
                check((int(start) <= success <= end + 1) if succeeded else success == 0,
                      "basic/%s: last success %r" % (module, success))
            check(summary["failing"] == 3, "failing: %r, not 3" % summary["failing"])
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
