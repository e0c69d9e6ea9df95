#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""collect --state-dir against a real server on 127.0.0.1: what a restart
sends, stores that cannot be trusted, a second agent, and a crash harness.

The harness changes collectors' outputs, starts collect --output URL and
kills it with SIGKILL at a random moment, round after round (the seed is
printed; ZORV_STATE_SEED repeats one), with the server sometimes away. After
each round it checks, from the server's log and the store read with Python's
sqlite3: every digest the store holds as confirmed is one the server took;
no record the store held as confirmed is sent again; and, after each clean
round (some collectors failing), nothing that waited in the store was lost.

  zorvcache_state_test.py ZORVCACHE_BINARY
"""
import fcntl
import hashlib
import json
import os
import random
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

from support.record_server import RecordServer
from support.tool_test import check, outcome, tool_program

PATIENCE = 60
ROUNDS = 24  # crash rounds; every fourth is a clean one
# A kill falls at a random moment within this share of how long the last
# whole collect took, so that most rounds are killed on any machine.
KILL_SHARE = 1.2


def digest(record):
    return hashlib.md5(json.dumps(record["data"], separators=(",", ":")).encode()).hexdigest()


def records_of(bodies):
    return [record for body in bodies for record in json.loads(body)["records"]]


class Setup:
    def __init__(self, binary, work, count):
        self.binary = binary
        self.work = work
        self.key = os.path.join(work, "key")
        subprocess.run([binary, "keygen", self.key], check=True, timeout=PATIENCE,
                       capture_output=True)
        self.modules = ["m%d" % i for i in range(count)]
        entries = []
        for module in self.modules:
            program = os.path.join(work, module)
            self.set_output(module, "first")
            with open(program, "w") as script:
                script.write("#!/bin/sh\n[ -e %s.fail ] && kill -KILL $$\ncat %s.txt\n"
                             % (program, program))
            os.chmod(program, 0o755)
            entries.append("%s:%s" % (module, program))
        self.config = os.path.join(work, "collectors.conf")
        with open(self.config, "w") as out:
            out.write('name="basic"\ninterval=3600\npath="%s"\n' % ",".join(entries))
        self.state = os.path.join(work, "state")

    def set_output(self, module, text):
        with open(os.path.join(self.work, module + ".txt"), "w") as out:
            out.write(text + "\n")

    def set_failing(self, module, failing):
        path = os.path.join(self.work, module + ".fail")
        if failing:
            open(path, "w").close()
        elif os.path.exists(path):
            os.unlink(path)

    def command(self, url, key=None, state=None):
        return [self.binary, "collect", "--config", self.config, "--key-file", key or self.key,
                "--state-dir", state or self.state, "--output", url, "--retry-for", "1"]

    def collect(self, url, **options):
        return subprocess.run(self.command(url, **options), capture_output=True, text=True,
                              timeout=PATIENCE)


def sent_modules(server, since):
    with server.lock:
        bodies = [body for _, status, body in server.answered[since:] if status == 200]
    return sorted(record["module_name"] for record in records_of(bodies))


def answered_count(server):
    with server.lock:
        return len(server.answered)


def restarts(setup):
    """What a restart sends: nothing unchanged, a change, everything for a new
    key or destination; a waiting record goes even when its collector fails."""
    with RecordServer() as server, RecordServer() as other:
        first = setup.collect(server.url)
        check(first.returncode == 0, "the first collect failed: %s" % first.stderr)
        check(sent_modules(server, 0) == sorted(setup.modules), "the first collect sent %s"
              % sent_modules(server, 0))
        cases = [
            # (name, what to do before, the command's options, modules sent, a line said)
            ("unchanged", lambda: None, {}, [], None),
            ("one changed", lambda: setup.set_output("m1", "second"), {}, ["m1"], None),
            ("another destination", lambda: None, {"url": other.url}, sorted(setup.modules),
             "another output"),
            ("another key", lambda: subprocess.run(
                [setup.binary, "keygen", os.path.join(setup.work, "key2")], check=True,
                capture_output=True, timeout=PATIENCE),
             {"key": os.path.join(setup.work, "key2")}, sorted(setup.modules), "another key"),
        ]
        url = server.url
        for name, before, options, expected, said in cases:
            before()
            target = server if options.get("url", url) == server.url else other
            mark = answered_count(target)
            result = setup.collect(options.pop("url", url), **options)
            url = target.url
            check(result.returncode == 0, "%s: status %d: %s" % (name, result.returncode,
                                                                  result.stderr))
            check(sent_modules(target, mark) == expected, "%s: sent %s, not %s"
                  % (name, sent_modules(target, mark), expected))
            if said is not None:
                check(result.stderr.count(said) == 1, "%s: not said once: %r" % (name,
                                                                                 result.stderr))
            # Later cases use the key and destination of this one.
            if "key" in options:
                setup.key = options["key"]
        # A record that waited through an absent server goes at the next
        # collect although its collector now fails.
        with other.lock:
            other.answers = [503] * 50
        setup.set_output("m0", "while away")
        result = setup.collect(other.url)
        check(result.returncode == 7, "a collect to an absent server: %d" % result.returncode)
        with other.lock:
            other.answers = []
        setup.set_failing("m0", True)
        mark = answered_count(other)
        result = setup.collect(other.url)
        check(sent_modules(other, mark) == ["m0"], "the waiting record was not sent: %s"
              % sent_modules(other, mark))
        setup.set_failing("m0", False)
        mark = answered_count(other)
        result = setup.collect(other.url)
        check(sent_modules(other, mark) == [], "the confirmed waiting record was sent again")


def damaged_stores(setup):
    """Each store that cannot be trusted is named once and collect goes on."""
    def truncate(db):
        os.truncate(db, 1536)

    def garbage(db):
        with open(db, "wb") as out:
            out.write(b"garbage!" * 512)

    def newer(db):
        connection = sqlite3.connect(db)
        connection.execute("PRAGMA user_version=7")
        connection.commit()
        connection.close()

    def link(db):
        os.rename(db, db + ".target")
        os.symlink(db + ".target", db)

    def owner(db):
        os.chown(db, 65534, 65534)

    cases = [("truncated", truncate, "damaged"), ("garbage", garbage, "damaged"),
             ("newer schema", newer, "newer schema"), ("symbolic link", link, "symbolic link"),
             ("mode 0666", lambda db: os.chmod(db, 0o666), "writable by group or others")]
    if os.geteuid() == 0:
        cases.append(("wrong owner", owner, "belongs to user 65534"))
    with RecordServer() as server:
        for name, spoil, said in cases:
            state = tempfile.mkdtemp(dir=setup.work)
            setup.collect(server.url, state=state)
            db = os.path.join(state, "state.db")
            connection = sqlite3.connect(db)
            connection.execute("PRAGMA wal_checkpoint(TRUNCATE)")
            connection.close()
            spoil(db)
            mark = answered_count(server)
            result = setup.collect(server.url, state=state)
            check(result.returncode == 0, "%s: status %d: %s" % (name, result.returncode,
                                                                  result.stderr))
            lines = [line for line in result.stderr.splitlines() if line.startswith("zorvcache: state ")]
            check(len(lines) == 1 and said in lines[0], "%s: not named once: %r"
                  % (name, result.stderr))
            check(sent_modules(server, mark) == sorted(setup.modules),
                  "%s: the fresh store did not send everything" % name)
            again = setup.collect(server.url, state=state)
            check(again.returncode == 0 and again.stderr == "",
                  "%s: the fresh store is not used: %r" % (name, again.stderr))
        if os.geteuid() != 0:
            state = tempfile.mkdtemp(dir=setup.work)
            os.chmod(state, 0o500)
            result = setup.collect(server.url, state=state)
            check(result.returncode == 0 and result.stderr.count("without a store") == 1,
                  "read-only directory: %d %r" % (result.returncode, result.stderr))


def refusals(setup):
    """A second agent on the same DIR, an unsafe DIR and standard output are refused."""
    state = tempfile.mkdtemp(dir=setup.work)
    with RecordServer() as server:
        with open(os.path.join(state, "lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            result = setup.collect(server.url, state=state)
        check(result.returncode == 2 and "in use by another agent" in result.stderr,
              "a second agent: %d %r" % (result.returncode, result.stderr))
        check(server.posts == 0, "the refused agent sent records")
        os.chmod(state, 0o777)
        result = setup.collect(server.url, state=state)
        check(result.returncode == 2 and "writable by group or others" in result.stderr,
              "an open directory: %d %r" % (result.returncode, result.stderr))
    result = subprocess.run([setup.binary, "collect", "--config", setup.config, "--key-file",
                             setup.key, "--state-dir", state], capture_output=True, text=True,
                            timeout=PATIENCE)
    check(result.returncode == 2 and "needs --output" in result.stderr,
          "standard output: %d %r" % (result.returncode, result.stderr))


def store_rows(path):
    """{module: (confirmed digest, waiting record or None)} read from the store."""
    connection = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    try:
        rows = connection.execute(
            "SELECT module_name, confirmed_digest, waiting_record FROM collectors").fetchall()
    finally:
        connection.close()
    return {module: (confirmed, waiting) for module, confirmed, waiting in rows}


def crashes(binary, work, seed):
    rng = random.Random(seed)
    setup = Setup(binary, work, 12)
    db = os.path.join(setup.state, "state.db")
    counter = 0
    kills = 0
    duration = 0.5  # of the last collect that ended by itself
    with RecordServer() as server:
        taken = set()  # digests of records the server answered 200
        confirmed_before = {}
        waiting_before = {}
        for round_number in range(ROUNDS):
            clean = round_number % 4 == 3
            for module in setup.modules:
                setup.set_failing(module, clean and rng.random() < 0.5)
                if rng.random() < 0.4:
                    counter += 1
                    setup.set_output(module, "value %d" % counter)
            away = not clean and rng.random() < 0.3
            with server.lock:
                server.answers = [503] * 20 if away else []
            mark = answered_count(server)
            began = time.monotonic()
            child = subprocess.Popen(setup.command(server.url), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
            if clean:
                _, errors = child.communicate(timeout=PATIENCE)
                duration = time.monotonic() - began
                # 1: some collectors failed, as the round made them.
                check(child.returncode in (0, 1), "round %d: clean collect: %d %r"
                      % (round_number, child.returncode, errors))
            else:
                try:
                    child.wait(timeout=rng.uniform(0, KILL_SHARE * duration))
                    duration = time.monotonic() - began
                except subprocess.TimeoutExpired:
                    child.send_signal(signal.SIGKILL)
                    kills += 1
                child.communicate(timeout=PATIENCE)
            with server.lock:
                answered = list(server.answered[mark:])
                server.answers = []
            received = [(status, record) for _, status, body in answered
                        for record in json.loads(body)["records"]]
            for status, record in received:
                module = record["module_name"]
                check(digest(record) != confirmed_before.get(module),
                      "round %d: %s sent again although the store held it as confirmed"
                      % (round_number, module))
                if status == 200:
                    taken.add(digest(record))
            rows = store_rows(db)
            for module, (confirmed, waiting) in rows.items():
                check(confirmed == "" or confirmed in taken,
                      "round %d: %s confirmed a digest the server never took"
                      % (round_number, module))
            if clean:
                sent = {record["module_name"]: record for status, record in received
                        if status == 200}
                for module, text in waiting_before.items():
                    if text is None:
                        continue
                    check(module in sent, "round %d: the waiting record of %s was lost"
                          % (round_number, module))
                for module, (confirmed, waiting) in rows.items():
                    if module in sent:
                        check(confirmed == digest(sent[module]),
                              "round %d: the store did not keep the confirmation of %s"
                              % (round_number, module))
                    check(waiting is None, "round %d: %s still waits after a clean round"
                          % (round_number, module))
            confirmed_before = {module: row[0] for module, row in rows.items()}
            waiting_before = {module: row[1] for module, row in rows.items()}
    check(kills > 0, "no round was killed")
    print("crash harness: %d rounds, %d killed, %d records taken" % (ROUNDS, kills, len(taken)))


def main():
    binary = sys.argv[1]
    seed = int(os.environ.get("ZORV_STATE_SEED", str(random.SystemRandom().randrange(1 << 30))))
    print("seed %d (ZORV_STATE_SEED repeats it)" % seed)
    with tempfile.TemporaryDirectory() as work:
        program = tool_program(binary, work)
        for name, test in (("restarts", restarts), ("damaged", damaged_stores),
                           ("refusals", refusals)):
            part = os.path.join(work, name)
            os.mkdir(part)
            test(Setup(program, part, 3))
        part = os.path.join(work, "crashes")
        os.mkdir(part)
        crashes(program, part, seed)
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
