#!/usr/bin/env python3
"""The provisional log of the built program survives SIGKILL at any moment, on a virtual X display.

Each round starts the program in a directory of its own on the stand-in library in instant mode,
with one stall in every test that the watchdog releases ("Auto Reset" ticked), starts a run and
waits for the provisional log to appear. Most rounds then kill the program with SIGKILL after a
random time (the provisional log is replaced every 2 s or so, so the kills fall before, between
and during its replacements). The provisional log must then be there and be a whole log: every
byte in the log format, and its table the one the stand-in's record gives for the run's first N
completed tests, N being the tests the log counts (a log cut short would miss its last rates).

The other rounds stop the run with Alt+T instead: then only the final log may remain, with no
provisional log and no temporary file beside it, and SIGTERM on the idle program ends it with
status 0 and changes nothing.

Usage: provisional_e2e.py <path of the tolvane program> [seed]
Exits 77 (skipped) when Xvfb or xdotool is not installed.
"""

import os
import random
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from e2e_support import (FINAL_LOG_RE, PROVISIONAL_LOG_RE, Failure, completed_tests,  # noqa: E402
                         display_env, log_agrees_with_record, parse_log, run_e2e, start_program,
                         start_xvfb, stop, table_of, wait_for)
from signal_e2e import STALL_EVERY_TEST  # noqa: E402

KILLED_ROUNDS = 24
STOPPED_ROUNDS = 3
LONGEST_WAIT = 4.0  # s after the provisional log appeared; two or so of its replacements


def provisional_log(program):
    names = program.logs(PROVISIONAL_LOG_RE)
    return names[0] if len(names) == 1 else None


def tests_in_provisional_log(program):
    name = provisional_log(program)
    return name is not None and sum(t for t, _ in parse_log(program.read(name)).values()) > 0


def killed_round(program, wait):
    # The log is taken at the start, holding no tests until the first one completes.
    wait_for("the provisional log with a test", lambda: tests_in_provisional_log(program), 60,
             0.02)
    time.sleep(wait)
    program.kill()
    names = program.logs(PROVISIONAL_LOG_RE)
    if len(names) != 1:
        raise Failure(f"after SIGKILL: expected one provisional log, found {program.files()}")
    finals = program.logs(FINAL_LOG_RE)
    if finals:
        raise Failure(f"a final log without a stop: {finals}")
    table = parse_log(program.read(names[0]))
    counted = sum(t for t, _ in table.values())
    done = completed_tests(program.lines())
    if counted == 0 or counted > len(done):
        raise Failure(f"the provisional log counts {counted} tests, the record completed "
                      f"{len(done)}")
    want = table_of(done[:counted])
    if table != want:
        raise Failure(f"the provisional log's table {sorted(table.items())} is not the record's "
                      f"first {counted} tests {sorted(want.items())}")
    leftovers = [name for name in program.files() if name != names[0]]
    return counted, len(done), leftovers


def stopped_round(program, wait):
    wait_for("the provisional log", lambda: provisional_log(program), 60, 0.02)
    time.sleep(wait)
    program.stop_run()
    wait_for("the final log", lambda: program.logs(FINAL_LOG_RE), 60, 0.05)
    # The provisional log goes once the final one is on disk, a moment later on a busy machine;
    # whatever else is there stays.
    wait_for("the stop to end", lambda: not program.logs(PROVISIONAL_LOG_RE), 10, 0.05)
    files = program.files()
    finals = program.logs(FINAL_LOG_RE)
    if files != finals:
        raise Failure(f"after a stop: expected the final log alone, found {files}")
    table = log_agrees_with_record(program, finals[0], "after a stop")
    program.send(signal.SIGTERM)
    code = program.wait_exit("SIGTERM while idle")
    if code != 0:
        raise Failure(f"SIGTERM while idle: the program ended with {code}")
    if program.files() != files:
        raise Failure(f"SIGTERM while idle changed the files: {files} became {program.files()}")
    return sum(t for t, _ in table.values())


def run(path, workdir, seed):
    rng = random.Random(seed)
    rounds = ["kill"] * KILLED_ROUNDS + ["stop"] * STOPPED_ROUNDS
    rng.shuffle(rounds)
    xvfb, display = start_xvfb(workdir)
    try:
        env = display_env(display)
        kept = []
        for number, kind in enumerate(rounds, 1):
            wait = rng.uniform(0.0, LONGEST_WAIT)
            program = start_program(path, env, workdir, f"round{number}", STALL_EVERY_TEST)
            try:
                program.start_run(auto_reset=True)
                if kind == "kill":
                    counted, done, leftovers = killed_round(program, wait)
                    kept.append(counted)
                    note = f"; also left: {leftovers}" if leftovers else ""
                    print(f"round {number}: killed {wait:.2f} s after the provisional log "
                          f"appeared; it is whole and holds {counted} of {done} tests{note}")
                else:
                    tests = stopped_round(program, wait)
                    print(f"round {number}: stopped {wait:.2f} s after the provisional log "
                          f"appeared; the final log alone remains, {tests} tests; SIGTERM "
                          f"while idle ends it with status 0")
            except Failure as failure:
                raise Failure(f"round {number} ({kind} after {wait:.2f} s): {failure}") from None
            finally:
                program.kill()
        # Replacements, not just the first write, must have been caught by some kills.
        if max(kept) <= min(kept):
            raise Failure(f"every killed round found the same provisional log ({kept[0]} tests)")
    finally:
        stop(xvfb)


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__)
        return 2
    seed = int(sys.argv[2]) if len(sys.argv) == 3 else random.randrange(1 << 32)

    def body(workdir):
        print(f"seed {seed} (rerun the same rounds with: provisional_e2e.py <program> {seed})")
        run(os.path.abspath(sys.argv[1]), workdir, seed)

    return run_e2e("tolvane-provisional-", body, timed=True)


if __name__ == "__main__":
    sys.exit(main())
