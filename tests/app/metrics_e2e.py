#!/usr/bin/env python3
"""tolvane-soak's metrics file as a lab's monitoring reads it, with the real programs from Debian:
node_exporter's textfile collector serves the file (through a symbolic link in its directory, as
the README sets it up), a Prometheus server scrapes node_exporter, both on 127.0.0.1 with free
ports, and two devices' runs on the stand-in go on until Prometheus has seen them running, then
stop on SIGINT. Prometheus' HTTP API must then give, per device, the tests and resets of the run's
log, the run's end and its verdict; promtool must accept the file. Every process started here is
ended here.

Usage: metrics_e2e.py <path of tolvane-soak>
Exits 77 (skipped) when prometheus, node_exporter or promtool is not installed.
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from e2e_support import Failure, parse_log, wait_for  # noqa: E402

SKIP = 77
NODE_EXPORTER = ("prometheus-node-exporter", "node_exporter")
DEVICES = {1: "Rack DAC one", 4: 'Rack "two"'}
FINAL_LOG_RE = re.compile(r"\d{8} \d{6} to \d{8} \d{6} device (\d+)\.log")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(command, log_path, **kwargs):
    log = open(log_path, "wb")
    try:
        return subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True, **kwargs)
    finally:
        log.close()


def end(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def get(url):
    try:
        with urllib.request.urlopen(url, timeout=10) as answer:
            return answer.status, answer.read().decode()
    except OSError:
        return None, ""


def query(port, expression):
    """The instant vector of expression: [(labels, value)]."""
    status, body = get(f"http://127.0.0.1:{port}/api/v1/query?"
                       + urllib.parse.urlencode({"query": expression}))
    if status != 200:
        return []
    data = json.loads(body)
    if data.get("status") != "success":
        raise Failure(f"Prometheus refused {expression!r}: {body}")
    return [(r["metric"], float(r["value"][1])) for r in data["data"]["result"]]


def by_device(port, expression):
    return {int(labels["device"]): value for labels, value in query(port, expression)}


def body(soak, work):
    textfiles = os.path.join(work, "textfiles")
    metrics = os.path.join(work, "metrics")
    logs = os.path.join(work, "logs")
    for d in (textfiles, metrics, logs):
        os.mkdir(d)
    metrics_file = os.path.join(metrics, "device-1-4.prom")
    os.symlink(metrics_file, os.path.join(textfiles, "tolvane-soak.prom"))

    node_port, prom_port = free_port(), free_port()
    processes = []
    try:
        exporter = next(shutil.which(n) for n in NODE_EXPORTER if shutil.which(n))
        processes.append(start(
            [exporter, f"--web.listen-address=127.0.0.1:{node_port}",
             "--collector.disable-defaults", "--collector.textfile",
             f"--collector.textfile.directory={textfiles}"],
            os.path.join(work, "node_exporter.log")))
        config = os.path.join(work, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "scrape_configs:\n  - job_name: bench\n    static_configs:\n"
                    f"      - targets: ['127.0.0.1:{node_port}']\n")
        processes.append(start(
            ["prometheus", f"--config.file={config}",
             f"--storage.tsdb.path={os.path.join(work, 'tsdb')}",
             f"--web.listen-address=127.0.0.1:{prom_port}"],
            os.path.join(work, "prometheus.log")))
        for process, name in zip(processes, ("node_exporter", "prometheus")):
            if process.poll() is not None:
                raise Failure(f"{name} ended at once with {process.returncode}")
        wait_for("Prometheus to be ready",
                 lambda: get(f"http://127.0.0.1:{prom_port}/-/ready")[0] == 200, 120, 0.5)
        wait_for("Prometheus to scrape node_exporter",
                 lambda: query(prom_port, 'up{job="bench"} == 1'), 120, 0.5)

        # Stalls on both devices now and then; frames take no time, so tests come quickly and
        # the run goes on until it is stopped.
        sim = ";".join(["instant=1", "stall.every=230"]
                       + [f"device={i}:0x8068:{n}" for i, n in DEVICES.items()])
        env = {k: v for k, v in os.environ.items() if not k.startswith("PELDAQ_")}
        env["PELDAQ_SIM"] = sim
        soak_out = os.path.join(work, "tolvane-soak.out")
        run = start([soak, "--device", "1", "--device", "4", "--seed", "11", "--log-dir", logs,
                     "--metrics-file", metrics_file, "--json", os.path.join(work, "sum.json")],
                    soak_out, env=env, cwd=work)
        processes.append(run)
        try:
            # Live: both runs going, with completed tests, as Prometheus scraped them.
            wait_for("Prometheus to see both runs going with tests done",
                     lambda: (by_device(prom_port, "tolvane_soak_running") == {1: 1, 4: 1}
                              and all(v > 0 for v in by_device(
                                  prom_port, "tolvane_soak_tests_total").values())
                              and len(by_device(prom_port, "tolvane_soak_tests_total")) == 2),
                     180, 0.5)
            run.send_signal(signal.SIGINT)
            status = run.wait(300)
        finally:
            end(run)
        with open(soak_out) as f:
            output = f.read()
        if status != 0:
            raise Failure(f"tolvane-soak ended with {status}:\n{output[-3000:]}")

        # The run's logs are the reference.
        expected = {}
        for name in os.listdir(logs):
            match = FINAL_LOG_RE.fullmatch(name)
            if match:
                with open(os.path.join(logs, name), "rb") as f:
                    table = parse_log(f.read())
                expected[int(match[1])] = (sum(t for t, _ in table.values()),
                                           sum(r for _, r in table.values()))
        if sorted(expected) != sorted(DEVICES):
            raise Failure(f"final logs for devices {sorted(expected)} in {os.listdir(logs)}")
        if not any(resets for _, resets in expected.values()):
            raise Failure(f"no resets in the logs, so the check would show nothing: {expected}")

        def agrees():
            tests = by_device(prom_port, "tolvane_soak_tests_total")
            resets = by_device(prom_port, "tolvane_soak_resets_charged_total")
            running = by_device(prom_port, "tolvane_soak_running")
            verdict = query(prom_port, 'tolvane_soak_verdict{verdict="pass",devices="1,4"}')
            seen = {i: (tests.get(i), resets.get(i)) for i in DEVICES}
            agrees.seen = (seen, running, verdict)
            return (seen == {i: (float(t), float(r)) for i, (t, r) in expected.items()}
                    and running == {1: 0, 4: 0} and len(verdict) == 1)
        try:
            wait_for("Prometheus to report the logs' tests and resets", agrees, 120, 0.5)
        except Failure:
            raise Failure(f"Prometheus reports (tests, resets), running, verdict "
                          f"{agrees.seen}; the logs have {expected}") from None

        # The labels carry each device's product id and name.
        names = {int(l["device"]): (l["product_id"], l["name"])
                 for l, _ in query(prom_port, "tolvane_soak_tests_total")}
        if names != {i: ("0x8068", n) for i, n in DEVICES.items()}:
            raise Failure(f"labels {names}")
        checked = subprocess.run(["promtool", "check", "metrics"], stdin=open(metrics_file),
                                 capture_output=True, text=True, timeout=60)
        if checked.returncode != 0 or (checked.stdout + checked.stderr).strip():
            raise Failure(f"promtool check metrics: {checked.stdout}{checked.stderr}")
        leftovers = [n for n in os.listdir(metrics) if n != "device-1-4.prom"]
        if leftovers:
            raise Failure(f"files left beside the metrics file: {leftovers}")
    finally:
        for process in reversed(processes):
            end(process)


def main():
    missing = [name for name in ("prometheus", "promtool") if shutil.which(name) is None]
    if not any(shutil.which(n) for n in NODE_EXPORTER):
        missing.append("prometheus-node-exporter")
    if missing:
        print(f"SKIP: not installed: {', '.join(missing)} (Debian packages prometheus and "
              "prometheus-node-exporter; scripts/setup.sh installs them)")
        return SKIP
    work = tempfile.mkdtemp(prefix="tolvane-metrics-e2e-")
    try:
        body(os.path.abspath(sys.argv[1]), work)
    except Failure as failure:
        print(f"FAIL: {failure}")
        for name in ("tolvane-soak.out", "node_exporter.log", "prometheus.log"):
            path = os.path.join(work, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    print(f"--- {name} (end)\n{f.read()[-3000:]}")
        print(f"(work directory kept: {work})")
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
