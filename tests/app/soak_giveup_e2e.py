#!/usr/bin/env python3
"""tolvane-soak on a device whose stalled frame no chip reset releases (the stand-in in instant
mode, the second test's 20th frame stalled for good): after 1000 watchdog resets without the
worker moving on the run ends by itself with status 4 and says so; its final log holds the one
completed test and agrees with the record, the JSON summary and the JUnit report say the device
stopped answering as resets did not release it, and the events file counts all 1000 resets in a few lines.

Usage: soak_giveup_e2e.py <path of tolvane-soak>
"""

import json
import os
import sys
import tempfile

from soak_e2e_support import Case, Failure, NOT_ANSWERING, record_of, totals

RESETS_TO_GIVE_UP = 1000


def give_up(program, workdir):
    case = Case(program, workdir, "wedged",
                "instant=1;stall=none;stall.frames=120;resets=1000000")
    # Fast rates, whose short stall-check interval brings the 1000 resets soon; the guard is a
    # hang guard only.
    code = case.run("--rates", "4400000-4410000", "--json", "summary.json", "--junit",
                    "report.xml", timeout=900)
    case.expect(NOT_ANSWERING, code)
    # It names the resets that did not release it, not failed tests it never had.
    said = "stopped answering: 1000 watchdog or stop resets in a row did not release it"
    if "exit status 4" not in case.out() or said not in case.err() or \
            "tests in a row failed" in case.err():
        raise Failure(f"wedged: the text says\n{case.out()}\n{case.err()}")

    logs = case.final_logs()
    if list(logs) != [None]:
        raise Failure(f"wedged: logs {logs} among {case.files()}")
    table = case.log_agrees(logs[None])
    if totals(table)[0] != 1:
        raise Failure(f"wedged: the log's table {table}, expected the one completed test")
    resets = sum(1 for line in case.lines() if " PELDAQ_ResetChip " in line)
    if resets != RESETS_TO_GIVE_UP:
        raise Failure(f"wedged: {resets} chip resets in the record")

    device = case.summary()["devices"][0]
    if device["ended_by"] != "not answering" or device["tests"] != 1 or \
            device["cut_test_resets"] != RESETS_TO_GIVE_UP or not device["log_written"] or \
            os.path.basename(device["log"]) != logs[None]:
        raise Failure(f"wedged: the summary says {device}")
    suites = case.junit()
    failures = [message for cases, _ in suites.values() for kind, message in cases.values()
                if kind]
    if not any(said in (message or "") for message in failures):
        raise Failure(f"wedged: the JUnit report says {suites}")

    with open(device["events"], encoding="utf-8") as f:
        events = [json.loads(line) for line in f]
    lines = [e for e in events if e["event"] == "reset"]
    counted = sum(e.get("count", 1) for e in lines)
    names = [e["event"] for e in events]
    if counted != RESETS_TO_GIVE_UP or "not_answering" not in names or \
            names.index("not_answering") < max(i for i, n in enumerate(names) if n == "reset"):
        raise Failure(f"wedged: the events file counts {counted} resets: {names}")
    # One line a fold period (10 s) at most, beside the stall's first reset and its last fold.
    span = events[-1]["t"]
    if len(lines) > 3 + span / 10:
        raise Failure(f"wedged: {len(lines)} reset lines over {span} s")
    print(f"wedged: status 4 after {counted} resets in {len(lines)} lines of the events file "
          f"({os.path.getsize(device['events'])} bytes), the log with its one test")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix="tolvane-giveup-") as workdir:
        try:
            give_up(os.path.abspath(sys.argv[1]), workdir)
        except Failure as failure:
            print(f"FAIL: {failure}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
