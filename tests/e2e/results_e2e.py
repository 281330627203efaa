#!/usr/bin/env python3
"""The built program as a results viewer, on a virtual X display: "tolvane --results LOG..."
shows the "Results" window on those logs and nothing else. The device library is never loaded
(it is not mapped into the process, and the stand-in's record stays empty), no main window or
device selection dialog appears, and a log that is not one of ours does not end the program.

Usage: results_e2e.py <path of the tolvane program>
Exits 77 (skipped) when Xvfb or xdotool is not installed.
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from e2e_support import (Failure, display_env, run_e2e, start_xvfb, stop,  # noqa: E402
                         wait_for_window)

GOOD = b"Hz\tTests\tResets/100\r\n44100\t2\t0.5\r\n\x85\r\n4000000\t3\t1\r\n"
BAD = b"Hz\tTests\tResets/100\r\n44150\t1\t0\r\n"


def visible(env, title):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                           env=env, capture_output=True, text=True, timeout=30)
    return found.stdout.split()


def body(workdir):
    path = sys.argv[1]
    xvfb, display = start_xvfb(workdir)
    try:
        env = display_env(display)
        logs = []
        for name, data in (("good.log", GOOD), ("bad.log", BAD)):
            logs.append(os.path.join(workdir, name))
            with open(logs[-1], "wb") as f:
                f.write(data)
        record = os.path.join(workdir, "calls.rec")
        app_env = dict(env, QT_QPA_PLATFORM="xcb", PELDAQ_SIM=f"record={record}")
        with open(os.path.join(workdir, "tolvane.out"), "ab") as out:
            program = subprocess.Popen([path, "--results", *logs], cwd=workdir, env=app_env,
                                       stdout=out, stderr=subprocess.STDOUT,
                                       start_new_session=True)
        try:
            wait_for_window(env, program, "Results", "the results window")
            time.sleep(1.0)  # whatever else would open has had time to
            if program.poll() is not None:
                raise Failure(f"the program ended with {program.returncode} after a bad log")
            with open(f"/proc/{program.pid}/maps", encoding="latin-1") as f:
                if "libPELDAQ" in f.read():
                    raise Failure("the device library was loaded")
            for title in ("Tolvane", "USB Device Selection"):
                if visible(env, title):
                    raise Failure(f"a window \"{title}\" appeared")
            if os.path.exists(record):
                raise Failure("the stand-in was called")
        finally:
            stop(program)
    finally:
        stop(xvfb)


if __name__ == "__main__":
    sys.exit(run_e2e("tolvane-results-e2e-", body))
