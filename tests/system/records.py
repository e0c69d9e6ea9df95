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
#                                      EXPECTED_DIR/MODULE and MODULE@WHEN; each
#                                      OUTPUT named (MODULE or MODULE@WHEN) has
#                                      a record
#   records.py journal JOURNAL NEEDLE  every MESSAGE of JOURNAL (journalctl -o json)
#                                      is text without terminal control, and one
#                                      holds NEEDLE
import json
import os
import sys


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


def check(decrypted_path, group, expected_dir, required):
    outputs = {}  # module: {output name: text}
    for name in os.listdir(expected_dir):
        with open(os.path.join(expected_dir, name), encoding="utf-8") as f:
            outputs.setdefault(name.split("@")[0], {})[name] = f.read()
    counts = {}
    for record in lines_of(decrypted_path):
        module = record.get("module_name")
        where = "%s/%s" % (record.get("group_name"), module)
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
    elif command == "journal" and len(args) == 2:
        journal(*args)
    else:
        fail("usage: see the head of this file")


if __name__ == "__main__":
    main()
