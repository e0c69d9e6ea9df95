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
ROUNDS = 24  # crash rounds of collect; every fourth is a clean one
RUN_ROUNDS = 16  # of run, each up to 2.5 s
# A kill falls at a random moment within this share of how long the last
# whole collect took, so that most rounds are killed on any machine.
KILL_SHARE = 1.2


def digest(record):
    return hashlib.md5(json.dumps(record["data"], separators=(",", ":")).encode()).hexdigest()


def records_of(bodies):
    return [record for body in bodies for record in json.loads(body)["records"]]


class Setup:
    """Collectors m0.. of group "basic" (`interval`), each program printing its
    MODULE.txt, or the time for the `dated` ones, and noting each run in
    MODULE.runs; with `ticker`, a collector "tick" of interval 1 beside them,
    whose runs tell that time went on."""

    def __init__(self, binary, work, count, interval=3600, ticker=False, dated=()):
        self.binary = binary
        self.work = work
        self.key = os.path.join(work, "key")
        subprocess.run([binary, "keygen", self.key], check=True, timeout=PATIENCE,
                       capture_output=True)
        self.modules = ["m%d" % i for i in range(count)]
        self.config = os.path.join(work, "config")
        os.mkdir(self.config)
        self.write_group("basic", interval, self.modules, dated)
        if ticker:
            self.write_group("tick", 1, ["tick"], ["tick"])
        self.state = os.path.join(work, "state")

    def write_group(self, group, interval, modules, dated=()):
        entries = []
        for module in modules:
            program = os.path.join(self.work, module)
            self.set_output(module, "first")
            show = "date +%%s%%N" if module in dated else "cat %s.txt" % program
            with open(program, "w") as script:
                script.write("#!/bin/sh\necho run >> %s.runs\n[ -e %s.fail ] && kill -KILL $$\n"
                             "%s\n" % (program, program, show))
            os.chmod(program, 0o755)
            entries.append("%s:%s" % (module, program))
        with open(os.path.join(self.config, group), "w") as out:
            out.write('name="%s"\ninterval=%d\npath="%s"\n' % (group, interval,
                                                               ",".join(entries)))

    def runs(self, module):
        """How many runs of `module` started so far."""
        try:
            with open(os.path.join(self.work, module + ".runs")) as runs:
                return len(runs.readlines())
        except FileNotFoundError:
            return 0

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

    def start_run(self, url, state=None):
        """`run --state-dir` to `url`, every collector new to it due at once;
        its standard error goes to a file (see Agent)."""
        return Agent([self.binary, "run", "--config", self.config, "--key-file", self.key,
                      "--state-dir", state or self.state, "--output", url, "--splay", "0"],
                     self.work)


class Agent:
    """A run of the tool in the background, its standard error in a file."""

    def __init__(self, command, work):
        self.errors = tempfile.NamedTemporaryFile(mode="w+", dir=work, suffix=".stderr")
        self.child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=self.errors)

    def stop(self, how=signal.SIGTERM):
        """Sends `how`; returns the exit status and what was said."""
        if self.child.poll() is None:
            self.child.send_signal(how)
        status = self.child.wait(timeout=PATIENCE)
        self.errors.seek(0)
        said = self.errors.read()
        self.errors.close()
        return status, said


def wait_for(condition, what):
    """Waits until `condition()` holds, for PATIENCE seconds at most."""
    end = time.monotonic() + PATIENCE
    while not condition():
        if time.monotonic() > end:
            check(False, "timed out waiting for " + what)
            return False
        time.sleep(0.02)
    return True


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


def taken_modules(server, since, modules):
    """The modules of `modules` whose records the server took (200) since `since`."""
    return sorted(module for module in sent_modules(server, since) if module in modules)


def set_next_due(setup, module, due):
    connection = sqlite3.connect(os.path.join(setup.state, "state.db"))
    connection.execute("UPDATE collectors SET next_due = ? WHERE module_name = ?", (due, module))
    connection.commit()
    connection.close()


def stored_next_due(setup, module):
    connection = sqlite3.connect("file:%s?mode=ro" % os.path.join(setup.state, "state.db"),
                                 uri=True)
    try:
        return connection.execute("SELECT next_due FROM collectors WHERE module_name = ?",
                                  (module,)).fetchone()[0]
    finally:
        connection.close()


def run_due_times(binary, work):
    """A collector keeps its schedule across a restart of run, unless it fell
    due meanwhile or changed."""
    def wait_until_due(setup):
        due = stored_next_due(setup, "m0")
        wait_for(lambda: time.time() > due + 1, "the due time of m0 to pass")

    def rewrite_interval(interval):
        return lambda setup: setup.write_group("basic", interval, setup.modules)

    cases = [
        # (name, interval, what happens while stopped, whether it runs at the restart)
        ("interval 3600, restarted at once", 3600, lambda setup: None, False),
        ("interval 2, restarted once it fell due", 2, wait_until_due, True),
        ("interval 3600, due in the past in the store", 3600,
         lambda setup: set_next_due(setup, "m0", 1), True),
        ("interval 3600 changed to 3601", 3600, rewrite_interval(3601), True),
    ]
    with RecordServer() as server:
        for number, (name, interval, between, runs_again) in enumerate(cases):
            part = os.path.join(work, "due%d" % number)
            os.mkdir(part)
            setup = Setup(binary, part, 1, interval=interval, ticker=True)
            mark = answered_count(server)
            agent = setup.start_run(server.url)
            # m0's record at the server: its run was noted in the store before
            # it was sent, so a stop now cannot cut it.
            wait_for(lambda: setup.runs("m0") == 1 and setup.runs("tick") >= 1 and
                     taken_modules(server, mark, {"m0"}) == ["m0"], "%s: the first runs" % name)
            status, said = agent.stop()
            check(status == 0, "%s: the first run ended with %d: %r" % (name, status, said))
            between(setup)
            ran, ticks = setup.runs("m0"), setup.runs("tick")
            agent = setup.start_run(server.url)
            # Three more runs of the ticker: two seconds after the start, by
            # when a collector due at the start has long begun.
            wait_for(lambda: setup.runs("tick") >= ticks + 3, "%s: the ticker" % name)
            status, said = agent.stop()
            check(status == 0, "%s: the restart ended with %d: %r" % (name, status, said))
            check((setup.runs("m0") > ran) == runs_again, "%s: m0 ran %d times after the "
                  "restart" % (name, setup.runs("m0") - ran))


def run_restarts(binary, work):
    """What a restart of run sends: nothing unchanged, a change, and what
    waited for an absent server, at once."""
    setup = Setup(binary, work, 3, interval=1)
    modules = set(setup.modules)
    with RecordServer() as server:
        agent = setup.start_run(server.url)
        wait_for(lambda: taken_modules(server, 0, modules) == sorted(modules), "the first records")
        status, said = agent.stop()
        check(status == 0, "the first run ended with %d: %r" % (status, said))
        for name, changed in (("unchanged", []), ("one changed while stopped", ["m1"])):
            for module in changed:
                setup.set_output(module, "second")
            mark = answered_count(server)
            before = {module: setup.runs(module) for module in modules}
            agent = setup.start_run(server.url)
            # Two runs of each: the second one a second after the first.
            wait_for(lambda: all(setup.runs(m) >= before[m] + 2 for m in modules),
                     "%s: two runs of each" % name)
            if changed:
                wait_for(lambda: taken_modules(server, mark, modules) == changed,
                         "%s: the change" % name)
            status, said = agent.stop()
            check(status == 0, "%s: ended with %d: %r" % (name, status, said))
            check(taken_modules(server, mark, modules) == changed, "%s: sent %s, not %s"
                  % (name, taken_modules(server, mark, modules), changed))

    # Records made while the server was away wait in the store through a stop
    # and go at the next start, although their collectors are not due.
    part = os.path.join(work, "away")
    os.mkdir(part)
    setup = Setup(binary, part, 3, interval=3600, ticker=True)
    modules = set(setup.modules)
    with RecordServer(answers=[503] * 5000) as server:
        agent = setup.start_run(server.url)
        wait_for(lambda: all(setup.runs(m) == 1 for m in modules) and server.posts > 0,
                 "the runs while the server is away")
        status, said = agent.stop()
        check(status == 0 and "records wait for the output in the store" in said,
              "the stop while the server is away: %d %r" % (status, said))
        with server.lock:
            server.answers = []
        mark = answered_count(server)
        agent = setup.start_run(server.url)
        wait_for(lambda: taken_modules(server, mark, modules) == sorted(modules),
                 "the waiting records after the restart")
        status, said = agent.stop()
        check(status == 0, "the restart ended with %d: %r" % (status, said))
        check(all(setup.runs(m) == 1 for m in modules), "the collectors ran again")
        rows = store_rows(os.path.join(setup.state, "state.db"))
        check(all(rows[m][1] is None for m in modules), "records still wait: %s" % rows)
    # status tells what the store holds, and what is wrong with a damaged one.
    for name, spoil, said in (("healthy", lambda db: None, "4 collectors"),
                              ("garbage", lambda db: open(db, "wb").write(b"garbage!" * 512),
                               "damaged")):
        spoil(os.path.join(setup.state, "state.db"))
        result = subprocess.run([setup.binary, "status", "--metrics-file",
                                 os.path.join(part, "absent.prom"), "--state-dir", setup.state],
                                capture_output=True, text=True, timeout=PATIENCE)
        lines = [line for line in result.stdout.splitlines() if line.startswith("state ")]
        check(len(lines) == 1 and said in lines[0], "status of a %s store: %r"
              % (name, result.stdout))
    result = subprocess.run([setup.binary, "run", "--config", setup.config, "--key-file",
                             setup.key, "--state-dir", setup.state], capture_output=True,
                            text=True, timeout=PATIENCE)
    check(result.returncode == 2 and "needs --output" in result.stderr,
          "run to standard output: %d %r" % (result.returncode, result.stderr))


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
    if not os.path.exists(path):
        return {}  # killed before it made its store
    connection = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    try:
        rows = connection.execute(
            "SELECT module_name, confirmed_digest, waiting_record FROM collectors").fetchall()
    finally:
        connection.close()
    return {module: (confirmed, waiting) for module, confirmed, waiting in rows}


def crashes(binary, work, seed, agent="collect"):
    """The crash harness, for collect or for run (`agent`). run's collectors
    run every second, half of them printing the time (a new record each
    second); a killed round of run ends at a random moment, a clean one with
    SIGTERM once every record that waited has been taken."""
    rng = random.Random(seed)
    if agent == "run":
        setup = Setup(binary, work, 12, interval=1, dated=["m%d" % i for i in range(0, 12, 2)])
    else:
        setup = Setup(binary, work, 12)
    rounds = RUN_ROUNDS if agent == "run" else ROUNDS
    db = os.path.join(setup.state, "state.db")
    counter = 0
    kills = 0
    duration = 0.5  # of the last collect that ended by itself
    with RecordServer() as server:
        taken = set()  # digests of records the server answered 200
        confirmed_before = {}
        waiting_before = {}
        for round_number in range(rounds):
            clean = round_number % 4 == 3
            for module in setup.modules:
                setup.set_failing(module, agent == "collect" and clean and rng.random() < 0.5)
                if rng.random() < 0.4:
                    counter += 1
                    setup.set_output(module, "value %d" % counter)
            away = not clean and rng.random() < 0.3
            with server.lock:
                server.answers = [503] * 20 if away else []
            mark = answered_count(server)
            began = time.monotonic()
            if agent == "run":
                waited = {module for module, text in waiting_before.items() if text is not None}
                ran = {module: setup.runs(module) for module in setup.modules}
                running = setup.start_run(server.url)
                if clean:
                    wait_for(lambda: waited <= set(taken_modules(server, mark, waited)) and
                             all(setup.runs(m) > ran[m] for m in setup.modules),
                             "round %d: the records that waited, a run of each"
                             % round_number)
                    status, errors = running.stop()
                    check(status == 0, "round %d: run stopped with %d: %r"
                          % (round_number, status, errors))
                else:
                    # The random moment of the kill, not a wait for an event.
                    time.sleep(rng.uniform(0.1, 2.5))
                    running.stop(signal.SIGKILL)
                    kills += 1
            elif clean:
                child = subprocess.Popen(setup.command(server.url), stdout=subprocess.DEVNULL,
                                         stderr=subprocess.PIPE, text=True)
                _, errors = child.communicate(timeout=PATIENCE)
                duration = time.monotonic() - began
                # 1: some collectors failed, as the round made them.
                check(child.returncode in (0, 1), "round %d: clean collect: %d %r"
                      % (round_number, child.returncode, errors))
            else:
                child = subprocess.Popen(setup.command(server.url), stdout=subprocess.DEVNULL,
                                         stderr=subprocess.PIPE, text=True)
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
            received = [(status, record) for status, record in received
                        if record["module_name"] in setup.modules]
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
    print("crash harness of %s: %d rounds, %d killed, %d records taken"
          % (agent, rounds, kills, len(taken)))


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
        for name, test in (("run due times", run_due_times), ("run restarts", run_restarts)):
            part = os.path.join(work, name.replace(" ", "-"))
            os.mkdir(part)
            test(program, part)
        for agent in ("collect", "run"):
            part = os.path.join(work, "crashes-" + agent)
            os.mkdir(part)
            crashes(program, part, seed, agent)
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
