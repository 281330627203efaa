#!/usr/bin/env python3
"""What tolvane-soak's files say when the run is hard on them, against the stand-in in instant
mode (the helpers of soak_e2e_support.py):

  stall    a device stalled with --no-auto-reset, which only --max-stall-seconds ends: the stall
           is recorded in the events file, counted in the summary, JSON and JUnit, and the
           threshold fails the run
  kill     the program ended at once (as by SIGKILL) at each step of its stop: the run's table is
           in exactly one log, and a final log always has its events file beside it
  full     the log directory's disk full for a while (a small tmpfs mounted by the test; skipped
           where mounting is not permitted): the events file keeps whole lines, every reset in
           order, says that its writes failed, and the program tells it on standard error and in
           the JSON summary

Usage: soak_files_e2e.py <path of tolvane-soak> <group>...
"""

import json
import os
import subprocess
import sys
import time

import soak_e2e_support as cli
from soak_e2e_support import Case, Failure, THRESHOLD, FINAL_LOG_RE, PROVISIONAL_LOG_RE

STEPS = ["provisional_stopped", "final_table_written", "provisional_holds_final",
         "events_renamed", "log_placed", "events_closed"]
EVENTS = ".events.jsonl"


def events_of(case, path):
    """The events of a file, which must be whole lines of JSON in the order of "t", with resets
    numbered 1, 2, 3, ..."""
    with open(path, "rb") as f:
        data = f.read()
    if data and not data.endswith(b"\n"):
        raise Failure(f"{case.name}: the events file ends in a cut line: {data[-200:]!r}")
    events = []
    for number, line in enumerate(data.splitlines(), 1):
        try:
            events.append(json.loads(line))
        except ValueError:
            raise Failure(f"{case.name}: line {number} of the events file is cut or fused: "
                          f"{line[:300]!r}") from None
    t, resets = 0.0, 0
    for event in events:
        if event["t"] < t:
            raise Failure(f"{case.name}: \"t\" goes back at {event}")
        t = event["t"]
        if event["event"] == "reset":
            # A line of folded resets is numbered as its first and stands for "count".
            if event["reset"] != resets + 1:
                raise Failure(f"{case.name}: reset {resets + 1} is numbered {event['reset']}")
            resets += event.get("count", 1)
    return events


def stall(program, workdir):
    case = Case(program, workdir, "stall", "instant=1;stall=none;stall.frames=250")
    code = case.run("--no-auto-reset", "--max-stall-seconds", "1.5", "--tests", "2000",
                    "--json", "summary.json", "--junit", "report.xml")
    case.expect(THRESHOLD, code)
    device = case.summary()["devices"][0]
    if device["ended_by"] != "stall" or device["stalls"] != 1 or \
            not 1.5 <= device["longest_stall_s"] == device["stall_s"] or \
            device["thresholds"]["max_stall_seconds"]["held"] is not False:
        raise Failure(f"stall: the summary says {device}")
    if "longest stall in seconds at most 1.5: exceeded" not in case.out() or \
            "threshold max_stall_seconds 1.5: exceeded" not in case.err():
        raise Failure(f"stall: the text says\n{case.out()}\n{case.err()}")
    events = events_of(case, device["events"])
    began = [e for e in events if e["event"] == "stall"]
    ended = [e for e in events if e["event"] == "stall_end"]
    # Without auto reset only the stop resets, to release the worker at the end.
    if len(began) != 1 or len(ended) != 1 or began[0]["test"] != 3 or \
            began[0]["frame"] != 50 or ended[0]["ended"] != "stop" or \
            abs(ended[0]["length_s"] - device["stall_s"]) > 0.002 or \
            any(e["by"] != "stop" for e in events if e["event"] == "reset"):
        raise Failure(f"stall: the events say {events}")
    stop = [e for e in events if e["event"] == "stop"][0]
    if stop["stalls"] != 1 or stop["why"] != "stall":
        raise Failure(f"stall: the stop event says {stop}")
    properties = next(iter(case.junit().values()))[1]
    if properties.get("stalls") != "1":
        raise Failure(f"stall: the JUnit properties say {properties}")
    # The log holds the tests before the stall and agrees with the record.
    logs = case.final_logs()
    table = case.log_agrees(logs[None])
    if sum(tests for tests, _ in table.values()) != 2:
        raise Failure(f"stall: the log's table {table}")
    print(f"stall: ended after {device['stall_s']:.2f} s without a reset, exit 1")


def kill(program, workdir):
    for step in STEPS:
        case = Case(program, workdir, f"kill-{step}", "instant=1;stall=none;stall.frames=150")
        case.env["TOLVANE_TEST_KILL_AT"] = step
        code = case.run("--tests", "3")
        if code != 137:
            raise Failure(f"kill at {step}: exit status {code}, not the kill's\n{case.err()}")
        names = [n for n in case.files() if not n.startswith(".")]
        logs = [n for n in names if n.endswith(".log")]
        events = [n for n in names if n.endswith(EVENTS)]
        if len(logs) != 1 or len(events) != 1:
            raise Failure(f"kill at {step}: left {names}: not one log and one events file")
        table = case.log_agrees(logs[0])
        if sum(tests for tests, _ in table.values()) != 3:
            raise Failure(f"kill at {step}: the log {logs[0]} holds {table}")
        final = FINAL_LOG_RE.fullmatch(logs[0])
        if final and events[0] != logs[0][:-len(".log")] + EVENTS:
            raise Failure(f"kill at {step}: the final log {logs[0]} beside {events[0]}")
        if not final and not PROVISIONAL_LOG_RE.fullmatch(logs[0]):
            raise Failure(f"kill at {step}: {logs[0]} is no log of the run")
        kinds = [e["event"] for e in events_of(case, os.path.join(case.dir, events[0]))]
        if ("stop" in kinds) != (step == "events_closed"):
            raise Failure(f"kill at {step}: the events file has {kinds}")
        print(f"kill at {step}: {logs[0]} and {events[0]}")


def full(program, workdir):
    if os.geteuid() != 0:
        print("full: skipped (mounting a small disk needs root)")
        return
    case = Case(program, workdir, "full", "instant=1;stall=none;stall.every=7")
    disk = os.path.join(case.dir, "logs")
    os.mkdir(disk)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", disk],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        print(f"full: skipped (no tmpfs can be mounted here: {mounted.stderr.strip()})")
        return
    try:
        case.start("--duration", "8s", "--log-dir", disk, "--json", "summary.json")
        cli.wait_for("the events file", lambda: any(
            n.endswith(EVENTS) and os.path.getsize(os.path.join(disk, n)) > 2000
            for n in os.listdir(disk)), 60, 0.05)
        # The disk fills up, and stays full for two seconds.
        filler = os.path.join(disk, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while os.write(fd, b"\0" * 4096) > 0:
                pass
        except OSError:
            pass
        finally:
            os.close(fd)
        time.sleep(2)
        os.remove(filler)
        case.expect(cli.OK, case.wait())
        device = case.summary()["devices"][0]
        if device.get("events_failures", 0) < 1 or device.get("events_unwritten") != 0 or \
                "No space left on device" not in device.get("events_error", ""):
            raise Failure(f"full: the summary says {device}")
        if "the events file could not be written" not in case.err():
            raise Failure(f"full: standard error says\n{case.err()}")
        events = events_of(case, device["events"])
        resets = sum(e.get("count", 1) for e in events if e["event"] == "reset")
        recorded = sum(1 for line in case.lines() if " PELDAQ_ResetChip " in line)
        if resets != recorded or not any(e["event"] == "events_write_failed" for e in events):
            raise Failure(f"full: {resets} resets in the events file, {recorded} in the record")
        print(f"full: {device['events_failures']} failed writes, all {resets} resets in order")
    finally:
        case.kill()
        subprocess.run(["umount", "-l", disk], capture_output=True)


GROUPS = {"stall": [stall], "kill": [kill], "full": [full]}


def main():
    if len(sys.argv) < 3 or any(group not in GROUPS for group in sys.argv[2:]):
        print(__doc__)
        return 2
    program = os.path.abspath(sys.argv[1])
    workdir = cli.tempfile.mkdtemp(prefix="tolvane-soak-files-e2e-")
    try:
        for group in sys.argv[2:]:
            for case in GROUPS[group]:
                case(program, workdir)
    except Failure as failure:
        print("FAILED:", failure)
        return 1
    finally:
        cli.shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
