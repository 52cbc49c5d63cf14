#!/usr/bin/env python3
"""fleet_alerts_test.py EXAMPLES [WDOG_STATUS]: the shipped rules and
alertmanager route, end to end. Debian's node_exporter, Prometheus and alertmanager run on
loopback ports with their data in a temporary directory; the example
launcher (EXAMPLES/wdog-launch) is run as the watchdog runs it, with the
cause of each start in its environment, and counts starts in the textfile
directory (through WDOG_STATUS, the built wdog-status, put beside it). A crash loop and a hang loop must each stay quiet at 3 starts
and reach a webhook of this test's own within RECEIVER_BOUND_S of the 4th.

The real watchdog is not needed for this path, and its timings (about 20 s a
vanish, 65 s a hang) would make four starts take minutes: the test runs the
launcher itself, a few seconds apart, with the cause the watchdog would give.
Prometheus scrapes and evaluates every second here; the route's own waits
are the shipped ones."""

import ctypes
import datetime
import http.server
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

SKIP = 77
# group_wait (10 s in alertmanager.yml), a scrape and an evaluation (1 s
# each here), and room for a machine loaded twice over.
RECEIVER_BOUND_S = 30
# Deadlines, each from the step's start: the servers' start-up, Prometheus
# counting the first 3 starts; ctest's timeout (240 s) stays above their sum.
READY_DEADLINE_S = 60
COUNTED_DEADLINE_S = 30
BINARIES = {
    "prometheus": "prometheus",
    "prometheus-node-exporter": "prometheus-node-exporter",
    "prometheus-alertmanager": "prometheus-alertmanager",
}


def end_with_parent():
    """In a child before its exec: SIGKILL when this test ends, also by a
    signal it cannot catch (ctest's timeout)."""
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def say(*words):
    print("fleet:", *words, flush=True)


def free_port(taken):
    """A free loopback port in a high range, not one of taken."""
    for _ in range(200):
        port = random.randint(20000, 60999)
        if port in taken:
            continue
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                continue
        taken.add(port)
        return port
    raise RuntimeError("no free port found")


def wait_for(what, since, deadline_s, check, pause_s=0.2):
    """check()'s first true value, or an AssertionError once deadline_s
    have passed since the monotonic time since."""
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > since + deadline_s:
            raise AssertionError(f"not within {deadline_s} s: {what}")
        time.sleep(pause_s)


def fetch(url, data=None):
    try:
        with urllib.request.urlopen(url, data=data, timeout=5) as reply:
            return reply.read().decode()
    except OSError:
        return None


def last_evaluation(port, group):
    """When the last completed evaluation of the rule group began (seconds
    since 1970), 0 before the first."""
    reply = fetch(f"http://127.0.0.1:{port}/api/v1/rules")
    for entry in json.loads(reply)["data"]["groups"] if reply else []:
        if entry["name"] == group:
            # RFC 3339 with nanoseconds: fromisoformat takes microseconds.
            stamp = re.sub(r"(\.\d{6})\d*", r"\1", entry["lastEvaluation"]).replace("Z", "+00:00")
            return datetime.datetime.fromisoformat(stamp).timestamp()
    return 0


class Receiver(http.server.ThreadingHTTPServer):
    """Alertmanager's webhook: each notification with the time it came."""

    def __init__(self, port):
        self.notifications = []
        self.lock = threading.Lock()
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                with receiver.lock:
                    receiver.notifications.append((time.monotonic(), json.loads(body)))
                self.send_response(200)
                self.end_headers()

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", port), Handler)

    def firing(self, program):
        """The first notification of a firing alert for program: (when, alert, notification)."""
        with self.lock:
            for when, note in self.notifications:
                for alert in note.get("alerts", []):
                    labels = alert.get("labels", {})
                    if (alert.get("status") == "firing" and labels.get("program") == program
                            and labels.get("alertname") == "WdogProgramRestartsOften"):
                        return when, alert, note
        return None


class Servers:
    """The three servers, each a child of this test, ended by pid."""

    def __init__(self, work):
        self.work = work
        self.children = []

    def start(self, name, args):
        log = open(os.path.join(self.work, name + ".log"), "wb")
        child = subprocess.Popen([name] + args, stdout=log, stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL, preexec_fn=end_with_parent)
        self.children.append((name, child))
        return child

    def log_tail(self):
        for name, _ in self.children:
            with open(os.path.join(self.work, name + ".log"), errors="replace") as log:
                lines = log.read().splitlines()[-15:]
            print(f"--- {name}.log, last lines", *lines, sep="\n")

    def stop(self):
        for _, child in self.children:
            if child.poll() is None:
                child.send_signal(signal.SIGTERM)
        for _, child in self.children:
            try:
                child.wait(timeout=10)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()


class Launcher:
    """A copy of the example launcher whose program exits at once, counting
    its starts for program into the textfile directory."""

    def __init__(self, examples, work, metrics, program):
        self.program = program
        self.path = os.path.join(work, "launch-" + program)
        shutil.copy(os.path.join(examples, "wdog-launch"), self.path)
        with open(self.path + ".conf", "w") as conf:
            conf.write(f"PROGRAM=/bin/true\nMETRICS={metrics}\nMETRICS_NAME={program}\n")
        self.starts = 0

    def start(self, reason):
        self.starts += 1
        env = dict(os.environ, WDOG_REASON=reason, WDOG_STARTS=str(self.starts),
                   WDOG_HEARTBEAT_AGE="0")
        subprocess.run([self.path], env=env, check=True, stdin=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=30)


def main():
    examples = sys.argv[1]
    status = sys.argv[2] if len(sys.argv) > 2 else None
    missing = [package for binary, package in BINARIES.items() if not shutil.which(binary)]
    if missing:
        print("SKIPPED: not installed: " + ", ".join(missing))
        return SKIP
    work = tempfile.mkdtemp(prefix="wdog-fleet-")
    servers = Servers(work)
    receiver = None
    try:
        os.chmod(work, 0o755)
        metrics = os.path.join(work, "textfiles")
        os.mkdir(metrics, 0o755)
        if status:
            os.symlink(os.path.abspath(status), os.path.join(work, "wdog-status"))
        ports = set()
        exporter_port, manager_port, server_port, hook_port = (free_port(ports) for _ in range(4))

        receiver = Receiver(hook_port)
        threading.Thread(target=receiver.serve_forever, daemon=True).start()

        with open(os.path.join(examples, "alertmanager.yml")) as shipped:
            route = shipped.read()
        hook = "http://alerts.example.org:5001/wdog"
        assert hook in route, "alertmanager.yml no longer sends to " + hook
        with open(os.path.join(work, "alertmanager.yml"), "w") as conf:
            conf.write(route.replace(hook, f"http://127.0.0.1:{hook_port}/wdog"))
        shutil.copy(os.path.join(examples, "wdog-rules.yml"), work)
        with open(os.path.join(work, "prometheus.yml"), "w") as conf:
            conf.write(f"""global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files: [wdog-rules.yml]
alerting:
  alertmanagers:
    - static_configs: [{{targets: ["127.0.0.1:{manager_port}"]}}]
scrape_configs:
  - job_name: node
    static_configs: [{{targets: ["127.0.0.1:{exporter_port}"]}}]
""")

        servers.start("prometheus-node-exporter", [
            f"--web.listen-address=127.0.0.1:{exporter_port}", "--collector.disable-defaults",
            "--collector.textfile", f"--collector.textfile.directory={metrics}"])
        servers.start("prometheus-alertmanager", [
            f"--config.file={work}/alertmanager.yml", f"--storage.path={work}/alertmanager",
            f"--web.listen-address=127.0.0.1:{manager_port}", "--cluster.listen-address="])
        servers.start("prometheus", [
            f"--config.file={work}/prometheus.yml", f"--storage.tsdb.path={work}/prometheus",
            f"--web.listen-address=127.0.0.1:{server_port}"])

        api = f"http://127.0.0.1:{server_port}/api/v1/query?query="

        def query(expr):
            reply = fetch(api + urllib.parse.quote(expr))
            return json.loads(reply)["data"]["result"] if reply else None

        started = time.monotonic()
        wait_for("alertmanager ready", started, READY_DEADLINE_S,
                 lambda: fetch(f"http://127.0.0.1:{manager_port}/-/ready") is not None)
        wait_for("Prometheus scraping node_exporter", started, READY_DEADLINE_S,
                 lambda: query('up{job="node"} == 1'))
        wait_for("Prometheus sending to alertmanager", started, READY_DEADLINE_S,
                 lambda: "activeAlertmanagers\":[{" in (fetch(
                     f"http://127.0.0.1:{server_port}/api/v1/alertmanagers") or ""))
        say(f"servers ready in {time.monotonic() - started:.1f} s")

        tag = "%04x" % random.getrandbits(16)
        loops = {
            "crash loop": (Launcher(examples, work, metrics, f"wdt-crash-{tag}"), "vanished"),
            "hang loop": (Launcher(examples, work, metrics, f"wdt-hang-{tag}"), "hung"),
        }
        # Three starts each: the first at start-up, then two by the loop's
        # cause, paced so that scrapes fall between them.
        for launcher, reason in loops.values():
            launcher.start("absent")
        for _ in range(2):
            time.sleep(1.5)
            for launcher, reason in loops.values():
                launcher.start(reason)
        third = time.monotonic()
        for loop, (launcher, _) in loops.items():
            recorded = f'instance_program:wdog_starts:last_hour{{program="{launcher.program}"}} == 3'
            wait_for(f"{loop}: Prometheus counting 3 starts", third, COUNTED_DEADLINE_S,
                     lambda: query(recorded))
        # An evaluation of the whole group begun after that saw 3 as well.
        counted = time.time()
        wait_for("an evaluation of the rules after counting 3", third, COUNTED_DEADLINE_S,
                 lambda: last_evaluation(server_port, "wdog") > counted)
        for loop, (launcher, _) in loops.items():
            alerts = query(f'ALERTS{{program="{launcher.program}"}}')
            assert alerts == [], f"{loop}: an alert at 3 starts: {alerts}"
            assert receiver.firing(launcher.program) is None, f"{loop}: notified at 3 starts"

        fourth = {}
        for loop, (launcher, reason) in loops.items():
            launcher.start(reason)
            fourth[loop] = time.monotonic()
        for loop, (launcher, _) in loops.items():
            when, alert, note = wait_for(f"{loop}: a notification", fourth[loop], RECEIVER_BOUND_S * 2,
                                   lambda: receiver.firing(launcher.program))
            took = when - fourth[loop]
            summary = alert["annotations"].get("summary", "")
            say(f"{loop}: at the receiver {took:.1f} s after the 4th start: {summary}")
            assert f"{launcher.program} on 127.0.0.1:{exporter_port} started 4 times" in summary, summary
            groups = {"alertname": "WdogProgramRestartsOften", "program": launcher.program,
                      "instance": f"127.0.0.1:{exporter_port}"}
            assert note.get("groupLabels") == groups, f"{loop}: grouped by {note.get('groupLabels')}"
            assert took <= RECEIVER_BOUND_S, f"{loop}: {took:.1f} s, more than {RECEIVER_BOUND_S} s"
        # A launcher that writes the causes: the starts by cause, as recorded.
        for loop, (launcher, reason) in loops.items():
            by_cause = {row["metric"].get("reason"): float(row["value"][1]) for row in query(
                f'instance_program_reason:wdog_starts:last_hour{{program="{launcher.program}"}} > 0')}
            if None not in by_cause:
                assert by_cause == {"absent": 1, reason: 3}, f"{loop}: by cause {by_cause}"
        say(f"whole run {time.monotonic() - started:.1f} s")
        return 0
    except (AssertionError, RuntimeError, OSError, subprocess.SubprocessError) as fault:
        print(f"FAILED: {fault}")
        servers.log_tail()
        return 1
    finally:
        if receiver:
            receiver.shutdown()
            receiver.server_close()
        servers.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    sys.exit(main())
