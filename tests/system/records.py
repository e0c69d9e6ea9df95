#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# What tests/system/ci.sh reads in the records and the journal of the booted
# service. Each command prints what it found and exits 1 on a mismatch.
#
#   records.py flatten POSTS HOST      the records of every post (one JSON post a
#                                      line, as https_server.py keeps them), one a
#                                      line; every post names HOST
#   records.py check DECRYPTED GROUP EXPECTED_DIR OUTPUT...
#                                      every record (one a line, with "decrypted")
#                                      is of GROUP and decrypts to exactly one of
#                                      the outputs of its module: the files
#                                      EXPECTED_DIR/MODULE and MODULE@WHEN; or it
#                                      is the agent's health record
#                                      (zorvcache/health), whose summary names
#                                      collectors of GROUP only and counts its
#                                      failing ones right; each OUTPUT named
#                                      (MODULE, MODULE@WHEN, or health:FAILING,
#                                      a health record naming exactly the failing
#                                      modules FAILING, joined by commas, or
#                                      none) has a record
#   records.py runs METRICS GROUP      the collectors of a metrics file that
#                                      run --metrics-file wrote, one a line:
#                                      MODULE RUNS FAILED_RUNS, sorted; every
#                                      collector named is of GROUP
#   records.py journal JOURNAL NEEDLE  every MESSAGE of JOURNAL (journalctl -o json)
#                                      is text without terminal control, and one
#                                      holds NEEDLE
import json
import os
import re
import sys

SUCCEEDED = ("changed", "unchanged")


def fail(message):
    print("records.py: " + message, file=sys.stderr)
    sys.exit(1)


def lines_of(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def flatten(posts_path, host):
    posts = lines_of(posts_path)
    if not posts:
        fail(posts_path + ": no post arrived")
    for post in posts:
        if post.get("host") != host:
            fail("a post names host %r, not %r" % (post.get("host"), host))
        if not isinstance(post.get("records"), list) or not post["records"]:
            fail("a post holds no records: " + json.dumps(post)[:200])
        for record in post["records"]:
            print(json.dumps(record))


def health_of(record, group):
    """What a health record counts as: health:FAILING (FAILING the failing
    modules, joined by commas, or none)."""
    try:
        summary = json.loads(record["decrypted"][0])
        collectors = summary["collectors"]
        failing = sorted(c["module_name"] for c in collectors
                         if c["last_result"] is not None and c["last_result"] not in SUCCEEDED)
        groups = {c["group_name"] for c in collectors}
    except (ValueError, KeyError, IndexError, TypeError) as error:
        fail("a health record that is no summary (%s): %r" % (error, record.get("decrypted")))
    if groups - {group}:
        fail("the health record names collectors of %s, not of %s alone" % (sorted(groups), group))
    if summary.get("failing") != len(failing):
        fail("the health record counts %r failing and names %s" % (summary.get("failing"), failing))
    return "health:" + (",".join(failing) or "none")


def check(decrypted_path, group, expected_dir, required):
    outputs = {}  # module: {output name: text}
    for name in os.listdir(expected_dir):
        with open(os.path.join(expected_dir, name), encoding="utf-8") as f:
            outputs.setdefault(name.split("@")[0], {})[name] = f.read()
    counts = {}
    for record in lines_of(decrypted_path):
        module = record.get("module_name")
        where = "%s/%s" % (record.get("group_name"), module)
        if where == "zorvcache/health":
            name = health_of(record, group)
            counts[name] = counts.get(name, 0) + 1
            continue
        if record.get("group_name") != group:
            fail("a record of %s, not of group %s" % (where, group))
        if module not in outputs:
            fail("a record of %s, which is not configured" % where)
        matches = [name for name, text in outputs[module].items()
                   if record.get("decrypted") == [text]]
        if not matches:
            fail("%s decrypts to %r; its program printed %r"
                 % (where, record.get("decrypted"), list(outputs[module].values())))
        counts[matches[0]] = counts.get(matches[0], 0) + 1
    missing = [m for m in required if m not in counts]
    if missing:
        fail("no record of %s among %s" % (", ".join(missing), counts))
    print(" ".join("%s:%d" % item for item in sorted(counts.items())))


# A sample line of the text format: NAME{LABELS} VALUE, and each label of it.
SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)",?')


def runs(metrics_path, group):
    counted = {}  # module: [runs, failed runs]
    with open(metrics_path, encoding="utf-8") as f:
        for line in f:
            match = SAMPLE.match(line.rstrip("\n"))
            if line.startswith("#") or not match or match.group(1) != "zorvcache_collector_runs_total":
                continue
            labels = dict(LABEL.findall(match.group(2) or ""))
            if labels.get("group") != group:
                fail("%s names a collector of group %r" % (metrics_path, labels.get("group")))
            figures = counted.setdefault(labels.get("module"), [0, 0])
            figures[0] += int(float(match.group(3)))
            if labels.get("result") not in SUCCEEDED:
                figures[1] += int(float(match.group(3)))
    if not counted:
        fail(metrics_path + " counts no collector's runs")
    for module, (all_runs, failed) in sorted(counted.items()):
        print(module, all_runs, failed)


def journal(journal_path, needle):
    messages = [entry.get("MESSAGE") for entry in lines_of(journal_path)]
    if not messages:
        fail(journal_path + ": the unit has no journal lines")
    for message in messages:
        if not isinstance(message, str):
            fail("a journal line is not text (%d bytes: %r)"
                 % (len(message), bytes(message)[:60]) if isinstance(message, list)
                 else "a journal line is not text: %r" % (message,))
        if "\r" in message or "\x1b" in message:
            fail("a journal line holds terminal control: %r" % message)
    if not any(needle in message for message in messages):
        fail("no journal line holds %r" % needle)
    print("%d journal lines, all text" % len(messages))


def main():
    command, args = sys.argv[1], sys.argv[2:]
    if command == "flatten" and len(args) == 2:
        flatten(*args)
    elif command == "check" and len(args) >= 3:
        check(args[0], args[1], args[2], args[3:])
    elif command == "runs" and len(args) == 2:
        runs(*args)
    elif command == "journal" and len(args) == 2:
        journal(*args)
    else:
        fail("usage: see the head of this file")


if __name__ == "__main__":
    main()
