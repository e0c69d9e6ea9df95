#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""zorvcache run --metrics-file against real Prometheus components.

One run of good, failing, crashing, hung, slow and unstartable collectors,
each run once (interval of an hour, no splay); then:
- the figures in the file match what happened: runs by result, consecutive
  failures, output bytes, durations within the run's real wall time;
- the file was rewritten during the run (a busy worker seen in it), its mode
  is 0644 and no temporary file is left;
- promtool check metrics (package prometheus) accepts it;
- prometheus-node-exporter serves it from its textfile directory on a port of
  127.0.0.1, and prometheus_client (python3-prometheus-client) parses the
  scrape to the same figures, with no textfile scrape error;
- delivery to a real server on 127.0.0.1, which refuses its first request
  with 503, shows one retried request, delivered ones and nothing waiting;
- a run cut by SIGTERM counts as stopped, not as timed out;
- a metrics file that cannot be written at start is exit status 6.

  zorvcache_metrics_test.py ZORVCACHE_BINARY
"""
import math
import os
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import urllib.request

from prometheus_client.parser import text_string_to_metric_families

from support.record_server import RecordServer
from support.tool_test import check, outcome, tool_program

PATIENCE = 60  # seconds: guards against a hang, not a speed goal
TIMEOUT = 4
GRACE = 1
GOOD_BYTES = 5000
SLOW_SECONDS = 2

# module: (script body, result of its one run)
COLLECTORS = {
    "good": ("head -c %d /dev/zero | tr '\\0' x" % GOOD_BYTES, "changed"),
    "slow": ("sleep %d\necho slow" % SLOW_SECONDS, "changed"),
    "failing": ("echo half\nexit 3", "exit_status"),
    "crashing": ("echo half\nkill -SEGV $$", "signal"),
    "hung": ("echo start\nexec sleep 1000", "timeout"),
    "gone": (None, "cannot_start"),
    # A label value the format must escape: a double quote and a backslash.
    'odd"name\\x': ("echo odd", "changed"),
}
RESULTS = ["changed", "unchanged", "cannot_start", "exit_status", "timeout", "output_limit",
           "signal", "stopped", "memory_limit", "process_limit", "other"]


def parse(text):
    """{(name, frozenset(labels)): value} of every sample."""
    samples = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            samples[(sample.name, frozenset(sample.labels.items()))] = sample.value
    return samples


def value(samples, name, **labels):
    return samples.get((name, frozenset(labels.items())))


def make_setup(work, binary):
    key = os.path.join(work, "key")
    subprocess.run([binary, "keygen", key], check=True, timeout=PATIENCE)
    entries = []
    for number, (module, (body, _)) in enumerate(COLLECTORS.items()):
        program = os.path.join(work, "program%d" % number)
        if body is not None:
            with open(program, "w") as script:
                script.write("#!/bin/sh\n" + body + "\n")
            os.chmod(program, 0o755)
        entries.append("%s:%s" % (module, program))
    config = os.path.join(work, "config")
    with open(config, "w") as out:
        out.write('name="basic"\ninterval=3600\npath="%s"\n' % ",".join(entries))
    return key, config


def run_agent(binary, key, config, metrics_dir, metrics, output):
    """Runs every collector once; returns (status, stderr, start, end, busy_seen)."""
    command = [binary, "run", "--config", config, "--key-file", key, "--splay", "0",
               "--iterations", str(len(COLLECTORS)), "--jobs", str(len(COLLECTORS)),
               "--timeout", str(TIMEOUT), "--grace", str(GRACE), "--output", output, "--max-backoff", "1",
               "--metrics-file", metrics, "--metrics-interval", "1"]
    start = time.time()
    with open(os.path.join(metrics_dir, "..", "stderr"), "w+") as err:
        agent = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=err)
        busy_seen = False
        give_up = time.monotonic() + PATIENCE
        while agent.poll() is None and time.monotonic() < give_up:
            try:
                with open(metrics) as current:
                    samples = parse(current.read())
                busy_seen = busy_seen or (value(samples, "zorvcache_workers_busy") or 0) >= 1
            except FileNotFoundError:
                pass
            time.sleep(0.1)
        if agent.poll() is None:
            agent.kill()
        status = agent.wait(timeout=PATIENCE)
        end = time.time()
        err.seek(0)
        return status, err.read(), start, end, busy_seen


def check_figures(samples, start, end, where):
    for module, (_, result) in COLLECTORS.items():
        labels = {"group": "basic", "module": module}
        for counted in RESULTS:
            expected = 1 if counted == result else 0
            got = value(samples, "zorvcache_collector_runs_total", result=counted, **labels)
            check(got == expected, "%s: %s runs with result %s: %r, not %d"
                  % (where, module, counted, got, expected))
        check(value(samples, "zorvcache_collector_last_result", result=result, **labels) == 1,
              "%s: %s's last result is not %s" % (where, module, result))
        succeeded = result in ("changed", "unchanged")
        check(value(samples, "zorvcache_collector_consecutive_failures", **labels)
              == (0 if succeeded else 1), "%s: %s's consecutive failures" % (where, module))
        ran = value(samples, "zorvcache_collector_last_run_timestamp_seconds", **labels)
        check(ran is not None and math.floor(start) <= ran <= math.ceil(end),
              "%s: %s's last run at %r, not within the run (%f, %f)" % (where, module, ran,
                                                                       start, end))
        success = value(samples, "zorvcache_collector_last_success_timestamp_seconds", **labels)
        check(success == (ran if succeeded else 0),
              "%s: %s's last success at %r" % (where, module, success))
        duration = value(samples, "zorvcache_collector_last_duration_seconds", **labels)
        check(duration is not None and 0 <= duration <= end - start,
              "%s: %s took %r s, beyond the run's %f s" % (where, module, duration, end - start))
    floors = {"hung": TIMEOUT, "slow": SLOW_SECONDS}
    for module, floor in floors.items():
        duration = value(samples, "zorvcache_collector_last_duration_seconds", group="basic",
                         module=module)
        check(duration is not None and duration >= floor,
              "%s: %s took %r s, less than %d s" % (where, module, duration, floor))
    hung = value(samples, "zorvcache_collector_last_duration_seconds", group="basic",
                 module="hung")
    check(hung is not None and hung <= TIMEOUT + GRACE + 1,
          "%s: the hung collector was cut after %r s" % (where, hung))
    check(value(samples, "zorvcache_collector_last_output_bytes", group="basic", module="good")
          == GOOD_BYTES, "%s: the good collector's output bytes" % where)
    check(value(samples, "zorvcache_workers_busy") == 0, "%s: a worker busy at the end" % where)
    check(value(samples, "zorvcache_delivers_to_server") == 1, "%s: no server output" % where)
    check(value(samples, "zorvcache_records_waiting") == 0, "%s: records still wait" % where)
    check(value(samples, "zorvcache_delivery_requests_total", result="retried") == 1,
          "%s: retried requests" % where)
    check(value(samples, "zorvcache_delivery_requests_total", result="dropped") == 0,
          "%s: dropped requests" % where)
    check((value(samples, "zorvcache_delivery_requests_total", result="delivered") or 0) >= 1,
          "%s: no delivered request" % where)
    delivered = value(samples, "zorvcache_last_delivery_timestamp_seconds")
    check(delivered is not None and math.floor(start) <= delivered <= math.ceil(end),
          "%s: last delivery at %r" % (where, delivered))
    check(value(samples, "zorvcache_build_info", version=os.environ.get("ZORVCACHE_VERSION",
                                                                        "7.0.0")) == 1,
          "%s: no build_info with the version" % where)
    # The test runs the agent with ZORVCACHE_CGROUP=none.
    check(value(samples, "zorvcache_containment", mode="fallback", reason="cgroup_none") == 1,
          "%s: the containment is not said as fallback by --cgroup none" % where)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def scrape_through_node_exporter(textfile_dir):
    """The node exporter's scrape of `textfile_dir`, or None."""
    for _ in range(3):  # another program may take the port between probe and bind
        port = free_port()
        exporter = subprocess.Popen(
            ["prometheus-node-exporter", "--web.listen-address=127.0.0.1:%d" % port,
             "--collector.disable-defaults", "--collector.textfile",
             "--collector.textfile.directory=" + textfile_dir],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            give_up = time.monotonic() + PATIENCE
            while exporter.poll() is None and time.monotonic() < give_up:
                try:
                    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port,
                                                timeout=10) as answer:
                        return answer.read().decode()
                except OSError:
                    time.sleep(0.1)
        finally:
            exporter.terminate()
            try:
                exporter.wait(timeout=PATIENCE)
            except subprocess.TimeoutExpired:
                exporter.kill()
                exporter.wait()
    return None


def check_stop(binary, key, work):
    """SIGTERM during a hung run: the run counts as stopped and run exits 0."""
    program = os.path.join(work, "hangs")
    with open(program, "w") as script:
        script.write("#!/bin/sh\nexec sleep 1000\n")
    os.chmod(program, 0o755)
    config = os.path.join(work, "stop.conf")
    with open(config, "w") as out:
        out.write('name="basic"\ninterval=3600\npath="hangs:%s"\n' % program)
    metrics = os.path.join(work, "stop.prom")
    agent = subprocess.Popen(
        [binary, "run", "--config", config, "--key-file", key, "--splay", "0", "--timeout", "60",
         "--grace", "1", "--output", os.devnull, "--metrics-file", metrics,
         "--metrics-interval", "1"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        give_up = time.monotonic() + PATIENCE
        busy = False
        while not busy and agent.poll() is None and time.monotonic() < give_up:
            try:
                with open(metrics) as current:
                    busy = value(parse(current.read()), "zorvcache_workers_busy") == 1
            except FileNotFoundError:
                pass
            if not busy:
                time.sleep(0.1)
        check(busy, "the hung run never showed as a busy worker")
        agent.send_signal(signal.SIGTERM)
        status = agent.wait(timeout=PATIENCE)
    finally:
        if agent.poll() is None:
            agent.kill()
            agent.wait()
    check(status == 0, "run stopped by SIGTERM: status %d" % status)
    with open(metrics) as final:
        samples = parse(final.read())
    for result, expected in (("stopped", 1), ("timeout", 0)):
        got = value(samples, "zorvcache_collector_runs_total", group="basic", module="hangs",
                    result=result)
        check(got == expected, "stop: runs with result %s: %r, not %d" % (result, got, expected))


def main():
    with tempfile.TemporaryDirectory() as work:
        binary = tool_program(sys.argv[1], work)
        key, config = make_setup(work, binary)
        textfile_dir = os.path.join(work, "textfile")
        os.mkdir(textfile_dir)
        metrics = os.path.join(textfile_dir, "zorvcache.prom")
        # It refuses the first request with 503, so that one request is retried.
        server = RecordServer(answers=[503])
        try:
            status, err, start, end, busy_seen = run_agent(binary, key, config, textfile_dir,
                                                           metrics, server.url)
        finally:
            server.stop()
        check(server.posts >= 2, "the server got %d requests" % server.posts)
        check(status == 1, "run ended with status %d, not 1 (failed collectors): %s"
              % (status, err))
        check(busy_seen, "no write of the file during the run showed a busy worker")
        mode = stat.S_IMODE(os.stat(metrics).st_mode)
        check(mode == 0o644, "the file's mode is %o" % mode)
        check(os.listdir(textfile_dir) == ["zorvcache.prom"],
              "the directory holds %r" % os.listdir(textfile_dir))
        with open(metrics) as written:
            text = written.read()
        check_figures(parse(text), start, end, "file")

        lint = subprocess.run(["promtool", "check", "metrics"], input=text, text=True,
                              capture_output=True, timeout=PATIENCE)
        check(lint.returncode == 0, "promtool check metrics: %s%s" % (lint.stdout, lint.stderr))

        scraped = scrape_through_node_exporter(textfile_dir)
        check(scraped is not None, "the node exporter never answered")
        if scraped is not None:
            samples = parse(scraped)
            check(value(samples, "node_textfile_scrape_error") == 0,
                  "the node exporter could not read the file")
            check_figures(samples, start, end, "scrape")

        check_stop(binary, key, work)

        unwritable = os.path.join(work, "missing", "zorvcache.prom")
        refused = subprocess.run(
            [binary, "run", "--config", config, "--key-file", key, "--iterations", "1",
             "--metrics-file", unwritable], capture_output=True, text=True, timeout=PATIENCE)
        check(refused.returncode == 6 and unwritable in refused.stderr,
              "an unwritable metrics file: status %d, %s" % (refused.returncode, refused.stderr))
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
