#!/usr/bin/env python3
"""tolvane-soak as a script or a service runs it, against the stand-in device library in instant
mode, each case in a fresh working directory with the stand-in's record of every device call.

What a log must say is worked out from the record alone, per device: a test opens a stream, and
completes when its 100th frame has returned; the chip resets recorded from the previous test's
stream close (or from the start, so resets issued before the first stream opened belong to the
first test) up to this test's close are charged to it. A test whose stream did not open, or one
of whose frames failed with no reset recorded since before the frame before it (a reset counted
during one frame may take effect only in the next), failed: it is counted nowhere and its resets
are charged to no rate.

Groups (one per ctest case, so that they run side by side and time out alone):
  runs     --tests with the log against the record, --duration (and its plain progress lines),
           --seed, thresholds held and exceeded (per band too), --play-once, --list
  verdicts --sequential accepting, rejecting and undecided at the limit, read back from the
           JUnit report with a real consumer of the format
  exits    every exit status: bad usage, no device or library, a device that goes away, a log
           directory or a final log that cannot be written, reports that cannot be written,
           output destinations a rename must not replace (a device node in a mount namespace
           of its own, where permitted) and outputs that would overwrite each other or a log
  signals  SIGINT, SIGTERM and SIGHUP during a run with and without a limit, a second signal
           during a stuck stop, a run interrupted before any test completed with a threshold
           given, --play-once interrupted, a run killed outright, a closed standard output
  devices  two devices at once, with stalls on one only; --device all

Every JSON summary a case produces is validated against docs/tolvane-soak.schema.json.

Usage: soak_cli_e2e.py <path of tolvane-soak> <group>...
"""

import os
import shutil
import sys
import tempfile
import time

# The helpers the groups share, also under this module's name for the scripts that import them
# from here.
from soak_e2e_support import *  # noqa: F401,F403
from soak_cli_devices import all_devices, batch_seeds, terminal_block, two_devices
from soak_cli_exits import (device_node_kept, library_named, log_dir_refused, no_device,
                            not_answering, outputs_refused, usage)
from soak_cli_runs import (duration, labels_and_rates, list_devices, play_once, seed, tests_limit,
                           thresholds, verdicts)
from soak_cli_signals import (closed_output, interrupted_before_limit, interrupted_without_tests,
                              killed_leaves_no_summary, play_once_interrupted,
                              second_signal_during_stop, signal_during_run)


GROUPS = {
    "runs": [tests_limit, duration, seed, labels_and_rates, thresholds, play_once, list_devices],
    "verdicts": [verdicts],
    "exits": [usage, no_device, library_named, not_answering, log_dir_refused, outputs_refused,
              device_node_kept],
    "signals": [signal_during_run, second_signal_during_stop, interrupted_without_tests,
                interrupted_before_limit, killed_leaves_no_summary, closed_output,
                play_once_interrupted],
    "devices": [two_devices, batch_seeds, all_devices, terminal_block],
}


def main():
    if len(sys.argv) < 3 or any(group not in GROUPS for group in sys.argv[2:]):
        print(__doc__)
        return 2
    program = os.path.abspath(sys.argv[1])
    workdir = tempfile.mkdtemp(prefix="tolvane-soak-e2e-")
    started = time.monotonic()
    try:
        for group in sys.argv[2:]:
            for case in GROUPS[group]:
                case(program, workdir)
    except Failure as failure:
        print("FAILED:", failure)
        return 1
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    print(f"done in {time.monotonic() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
