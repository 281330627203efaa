"""The devices group of soak_cli_e2e.py: two devices at once, with stalls on one only; batches
of seeds; the terminal's progress block; --device all.
"""

import os
import re
import shutil
import signal
import subprocess
import time

from soak_e2e_support import (Case, Failure, OK, check_summary_device, record_of, start_event,
                              totals)


# ----- several devices -----

def two_devices(program, workdir):
    """Random stalls, drawn per device by the stand-in: the case takes the first stand-in seed
    under which device 0 stalls and device 1 does not, and checks that each log holds its own
    device's counts."""
    for sim_seed in range(1, 60):
        name = f"two-{sim_seed}"
        case = Case(program, workdir, name, "device=0:0x8068:A;device=1:0x8068:B;instant=1;"
                    f"stall=random;chance=0.002;seed={sim_seed}")
        case.expect(OK, case.run("--device", "0", "--device", "1", "--tests", "10", "--seed",
                                 "7", "--json", "summary.json"))
        lines = case.lines()
        stalled = [sum(1 for line in lines if re.fullmatch(rf"\d+ stall \S+ {i}", line))
                   for i in (0, 1)]
        logs = case.final_logs()
        if sorted(logs) != [0, 1]:
            raise Failure(f"{name}: logs {logs}")
        summary = case.summary()
        tables = []
        for i in (0, 1):
            table = case.log_agrees(logs[i], index=i)
            device = next(d for d in summary["devices"] if d["index"] == i)
            check_summary_device(case, device, table, logs[i])
            tables.append(table)
        if stalled[0] == 0 or stalled[1] != 0:
            shutil.rmtree(case.dir)
            continue
        resets = [totals(t)[1] for t in tables]
        if resets[0] < stalled[0] or resets[1] != 0 or totals(tables[1])[0] != 10:
            raise Failure(f"{name}: {stalled} stalls, resets in the logs {resets}")
        print(f"two devices: stand-in seed {sim_seed}: device 0 stalled {stalled[0]} times "
              f"({resets[0]} resets), device 1 never; each log agrees with its own record")
        return
    raise Failure("no stand-in seed up to 59 stalled device 0 alone; the case shows nothing")


def batch_seeds(program, workdir):
    """In a batch each device draws from its own seed, derived from the batch's by the rule in
    --help and recorded per device; --same-rates gives every device the batch's seed, and so the
    same rates."""
    def batch(name, *args):
        case = Case(program, workdir, name, "device=0:0x8068:A;device=3:0x8068:B;instant=1;"
                    "stall=none")
        case.expect(OK, case.run("--device", "0", "--device", "3", "--tests", "12", "--seed", "7",
                                 "--json", "summary.json", *args))
        summary = case.summary()
        seeds = {d["index"]: d["seed"] for d in summary["devices"]}
        starts = {d["index"]: start_event(case, d)["seed"] for d in summary["devices"]}
        opens = {i: record_of(case.lines(), i)[3] for i in (0, 3)}
        return summary, seeds, starts, opens

    summary, seeds, starts, opens = batch("seeds-own")
    want = {i: (7 + i * 2654435769) % 2**32 for i in (0, 3)}
    if summary["seed"] != 7 or seeds != want or starts != want or summary["same_rates"]:
        raise Failure(f"seeds: batch {summary['seed']}, devices {seeds}, start events {starts}")
    if opens[0][1:] == opens[3][1:]:
        raise Failure(f"seeds: both devices stepped through the same rates {opens[0][:5]}")
    _, same, starts, opens = batch("seeds-same", "--same-rates")
    if same != {0: 7, 3: 7} or starts != same or opens[0] != opens[3]:
        raise Failure(f"seeds: --same-rates gave seeds {same}, rates {opens[0][:4]} and "
                      f"{opens[3][:4]}")
    print(f"seeds: devices 0 and 3 of a batch seeded 7 ran with {want[0]} and {want[3]}; with "
          f"--same-rates both with 7 and the same rates")


def terminal_block(program, workdir):
    """Four devices on an 80-column terminal: a block of one line per device, each fitting the
    width, redrawn in place; streams that do not move show for how long."""
    import fcntl
    import pty
    import select
    import struct
    import termios
    case = Case(program, workdir, "terminal", ";".join(
        f"device={i}:0x8068:Board {i} with a name long enough to matter" for i in range(4)) +
        ";instant=1;stall=none;stall.frames=50;resets=100")
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    with open(case.err_path, "wb") as err:
        case.process = subprocess.Popen(
            [program, "--device", "all", "--no-auto-reset"], cwd=case.dir, env=case.env,
            stdout=slave, stderr=err, start_new_session=True)
    os.close(slave)
    out = b""
    signalled = False
    try:
        deadline = time.monotonic() + 240  # a hang guard only
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 1)
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # the program has ended and closed the terminal
                    break
                if not chunk:
                    break
                out += chunk
            if not signalled and all(f"{i}: " in out.decode(errors="replace") for i in range(4)) \
                    and b"stalled for" in out:
                case.process.send_signal(signal.SIGINT)
                signalled = True
        case.expect(OK, case.wait())
    finally:
        case.kill()
        os.close(master)
    text = out.decode(errors="replace")
    # The progress lines: what lies between the cursor and clearing codes.
    pieces = re.split(r"\r|\n|\x1b\[\d*A|\x1b\[J|\x1b\[K", text)
    progress = [p for p in pieces if re.match(r" ?\d: \d+ tests", p)]
    too_wide = [p for p in progress if len(p) >= 80]
    shown = {int(p.split(":")[0]) for p in progress}
    if not signalled or too_wide or shown != {0, 1, 2, 3} or \
            not any("stalled for" in p for p in progress) or "\x1b[4A" not in text:
        raise Failure(f"terminal: devices shown {shown}, lines too wide {too_wide[:2]}, "
                      f"output {text[-1500:]!r}")
    print(f"terminal: {len(progress)} progress lines of 4 devices, each under 80 columns, "
          f"redrawn as a block; stalled streams show for how long")


def all_devices(program, workdir):
    """--device all: every device present that can be chosen by its index, one log each."""
    case = Case(program, workdir, "all", "device=1:0x8068:A;device=4:0x800D:Port;"
                "device=6:0x8068:B;device=9:0x1234:X;instant=1;stall=none")
    case.expect(OK, case.run("--device", "all", "--tests", "4", "--json", "summary.json"))
    indices = [d["index"] for d in case.summary()["devices"]]
    if indices != [1, 6] or sorted(case.final_logs()) != [1, 6]:
        raise Failure(f"all: ran on {indices}, logs {case.final_logs()}")
    print("all: ran on devices 1 and 6 (the DACs), not on the digital-I/O or other device")
