"""The exits group of soak_cli_e2e.py: every exit status: bad usage, no device or library, a
device that goes away, a log directory or a final log that cannot be written, reports that cannot
be written, output destinations a rename must not replace (a device node in a mount namespace of
its own, where permitted) and outputs that would overwrite each other or a log.
"""

import errno
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess

from soak_e2e_support import (Case, FINAL_LOG_RE, Failure, LOG_NOT_WRITTEN, NOT_ANSWERING,
                              NO_DEVICE, OK, PROVISIONAL_LOG_RE, STALL_EVERY_TEST, STAMP, USAGE,
                              calls, check_summary_device, opens, record_of, totals, wait_for)


# ----- exit statuses -----

def usage(program, workdir):
    cases = [(["--rate", "5"], "--rate", "5"), (["--rate", "4410001"], "--rate", "4410001"),
             (["--timeout", "2"], "--timeout", "2"), (["--device", "32"], "--device", "32"),
             (["--device", "1", "--device", "1"], "--device", "1"),
             (["--duration", "5x"], "--duration", "5x"), (["--duration", "0"], "--duration", "0"),
             (["--tests", "0"], "--tests", "0"), (["--seed", "-1"], "--seed", "-1"),
             (["--max-resets-per-test", "-1"], "--max-resets-per-test", "-1"),
             (["--play-once", "--tests", "3"], "--play-once", "--tests"),
             (["--bogus"], "--bogus", "--bogus"),
             # Plain decimal numbers only, and rates the slider can take.
             (["--rate", "100050"], "--rate", "100050"), (["--rate", "0x10"], "--rate", "0x10"),
             (["--tests", "1e3"], "--tests", "1e3"), (["--seed", "0x10"], "--seed", "0x10"),
             (["--duration", "1e3"], "--duration", "1e3"),
             (["--max-resets-per-test", "1e-2"], "--max-resets-per-test", "1e-2"),
             (["--device", "x"], "--device", "x"),
             (["--band-width", "99"], "--band-width", "99"),
             (["--sequential"], "--sequential", "--max-resets-per-test"),
             (["--sequential", "--max-resets-per-test", "0"], "--sequential", "above 0"),
             (["--sequential", "--max-resets-per-test", "1", "--risk", "0.6"], "--risk", "0.6"),
             (["--sequential", "--max-resets-per-test", "1", "--discrimination", "1"],
              "--discrimination", "1"),
             (["--junit", "-"], "--junit", "file")]
    # A plan whose acceptable rate underflows to 0 (1e-300 / 1e300) decides on nothing.
    cases += [(["--sequential", "--max-resets-per-test", "0." + "0" * 299 + "1",
                "--discrimination", "1" + "0" * 300], "--sequential", "cannot judge")]
    # An empty value (an unset variable in a script) is refused, never taken as not given.
    cases += [([option, ""], option, "empty") for option in (
        "--max-resets-per-test", "--max-rate-resets-per-test", "--max-band-resets-per-test",
        "--tests", "--json", "--junit", "--metrics-file", "--seed", "--rate", "--duration",
        "--log-dir", "--device", "--timeout", "--band-width", "--min-band-tests")]
    cases += [(["--sequential", "--max-resets-per-test", "1", option, ""], option, "empty")
              for option in ("--risk", "--discrimination")]
    for n, (args, option, value) in enumerate(cases):
        case = Case(program, workdir, f"usage-{n}-" + "_".join(a.strip("-") for a in args)[:80],
                    "instant=1;stall=none")
        case.expect(USAGE, case.run(*args))
        err = case.err()
        if option not in err or value not in err or case.lines() or case.files():
            raise Failure(f"usage {args}: the message {err!r} must name {option} and {value}, "
                          f"and nothing may run (record {case.lines()[:3]}, files "
                          f"{case.files()})")
    for args in (["--help"], ["--version"]):
        case = Case(program, workdir, "usage-" + args[0].strip("-"), "")
        case.expect(OK, case.run(*args))
    help_text = Case(program, workdir, "usage-help-text", "")
    help_text.run("--help")
    for word in ("Usage: tolvane-soak", "Examples:", "--json", "--junit", "--sequential",
                 "Exit status:", "  4  a device stopped answering", "  6  interrupted"):
        if word not in help_text.out():
            raise Failure(f"--help lacks {word!r}")
    for clutter in ("INT in", "Excludes:", "TEXT", "[Option"):
        if clutter in help_text.out():
            raise Failure(f"--help shows the option parser's {clutter!r}")
    print(f"usage: {len(cases)} bad command lines give status 2 naming option and value")


def no_device(program, workdir):
    cases = [("none", "devices=none", [], "no device is present"),
             ("unsupported", "device=2:0x1234:Other", [], "is not one this program can drive"),
             ("two", "device=0:0x8068:A;device=1:0x8068:B", [], "more than one device"),
             ("absent", "device=0:0x8068:A", ["--device", "5"], "--device 5"),
             # A digital-I/O device is used only when it is the only one present.
             ("dio-by-index", "device=0:0x8068:A;device=4:0x800D:Port", ["--device", "4"],
              "only when it is the only device present"),
             ("all-none", "device=4:0x800D:Port;device=5:0x1234:X", ["--device", "all"],
              "--device all")]
    for name, sim, args, says in cases:
        case = Case(program, workdir, f"nodevice-{name}", sim)
        case.expect(NO_DEVICE, case.run("--tests", "1", *args))
        if says not in case.err() or "Index  Product" not in case.err() or case.files():
            raise Failure(f"no device {name}: said {case.err()!r}, files {case.files()}")

    # Without the library: the program alone in a directory the loader does not search.
    alone = os.path.join(workdir, "nolib")
    os.mkdir(alone)
    shutil.copy(program, alone)
    case = Case(os.path.join(alone, os.path.basename(program)), workdir, "nodevice-library", "")
    case.env.pop("LD_LIBRARY_PATH", None)
    case.expect(NO_DEVICE, case.run("--tests", "1"))
    if "libPELDAQ.so" not in case.err():
        raise Failure(f"no library: the message does not name the library: {case.err()!r}")
    print("no device: none, unsupported, two without --device, absent index, no library: "
          "status 3 with the reason and the list")


def library_named(program, workdir):
    """Every output names the library that was loaded and says when it is the stand-in; a library
    found that cannot be loaded is an error, never a fall-back to the stand-in beside the
    program; --require-device-library refuses the stand-in."""
    stand_in = os.path.realpath(os.path.join(os.path.dirname(program), "libPELDAQ.so"))
    case = Case(program, workdir, "library-stand-in", "instant=1;stall=none")
    case.expect(OK, case.run("--tests", "1", "--json", "summary.json", "--junit", "report.xml"))
    summary = case.summary()
    (_, properties), = case.junit().values()
    events = [n for n in case.files() if n.endswith(".events.jsonl")]
    with open(os.path.join(case.dir, events[0]), encoding="utf-8") as f:
        start = json.loads(f.readline())
    said = [(summary["library"], summary["library_path"]),
            (properties.get("library"), properties.get("library_path")),
            (start["library"], start["library_path"])]
    if said != [("stand-in", stand_in)] * 3 or \
            f"device library: {stand_in} (the stand-in" not in case.out():
        raise Failure(f"library: the outputs say {said}; the start said {case.out()!r}")

    required = Case(program, workdir, "library-required", "instant=1;stall=none")
    required.expect(NO_DEVICE, required.run("--tests", "1", "--require-device-library"))
    if "--require-device-library" not in required.err() or stand_in not in required.err() or \
            required.files() or opens(required):
        raise Failure(f"--require-device-library: said {required.err()!r}, files "
                      f"{required.files()}")
    # A library without the stand-in's own entry is the device library, and passes the gate.
    other = os.path.join(workdir, "other-library")
    os.mkdir(other)
    complete = os.path.join(os.path.dirname(program), "libPELDAQ_complete.so")
    if os.path.exists(complete):
        shutil.copy(complete, os.path.join(other, "libPELDAQ.so"))
        vendor = Case(program, workdir, "library-vendor", "")
        vendor.env["LD_LIBRARY_PATH"] = other
        vendor.expect(OK, vendor.run("--list", "--require-device-library"))

    # Found on the loader's search path but not loadable: status 3 with the path and the reason,
    # although the stand-in lies beside the program.
    broken = os.path.join(workdir, "broken-library")
    os.mkdir(broken)
    for name, source, reason in [("program", "/bin/ls", "position-independent executable"),
                                 ("text", None, "invalid ELF header")]:
        path = os.path.join(broken, "libPELDAQ.so")
        if source:
            shutil.copy(source, path)
        else:
            with open(path, "w") as f:
                f.write("not a library, but long enough for the loader to read its header\n" * 4)
        case = Case(program, workdir, f"library-broken-{name}", "instant=1;stall=none")
        case.env["LD_LIBRARY_PATH"] = broken
        case.expect(NO_DEVICE, case.run("--tests", "1"))
        if f"{path} was found but cannot be loaded" not in case.err() or reason not in case.err() \
                or case.files() or case.lines():
            raise Failure(f"broken library {name}: said {case.err()!r}, files {case.files()}, "
                          f"record {case.lines()[:3]}")
        os.remove(path)
    print("library: the stand-in named at start, in the summary, the JUnit properties and the "
          "events file; --require-device-library refuses it with 3; a library found that "
          "cannot be loaded gives 3 with its path and reason instead of the stand-in")


def not_answering(program, workdir):
    # Gone at frame 550: five tests complete, the sixth fails mid-way, and the two after it
    # cannot open their stream.
    case = Case(program, workdir, "gone", "instant=1;stall=none;gone.at=550")
    case.expect(NOT_ANSWERING, case.run("--json", "summary.json"))
    logs = case.final_logs()
    table = case.log_agrees(logs[None])
    completed, failed, _, _ = record_of(case.lines())
    if totals(table)[0] != 5 or failed != 3:
        raise Failure(f"gone: the log holds {totals(table)[0]} tests, the record {failed} failed "
                      f"tests; expected 5 and 3")
    device = case.summary()["devices"][0]
    check_summary_device(case, device, table, logs[None], failed=3)
    if device["ended_by"] != "not answering" or device["last_failure_status"] != 55 or \
            "stopped answering" not in case.err() or "status 55" not in case.err():
        raise Failure(f"gone: ended by {device['ended_by']}, message {case.err()!r}")

    once = Case(program, workdir, "gone-once", "instant=1;stall=none;gone.at=1")
    once.expect(NOT_ANSWERING, once.run("--play-once"))
    if "status 55" not in once.err():
        raise Failure(f"gone, play once: message {once.err()!r}")
    print("gone: 5 tests in the log, 3 failed tests counted nowhere, status 4 naming status 55; "
          "play once too")


def log_dir_refused(program, workdir):
    blocker = os.path.join(workdir, "a-file")
    with open(blocker, "w") as f:
        f.write("not a directory\n")
    cases = [("file", ["--log-dir", blocker], blocker, "Not a directory"),
             ("under-a-file", ["--log-dir", os.path.join(blocker, "sub")],
              os.path.join(blocker, "sub"), "Not a directory"),
             ("json", ["--json", os.path.join(workdir, "missing", "s.json")],
              os.path.join(workdir, "missing", "s.json"), "No such file or directory"),
             ("junit", ["--junit", os.path.join(workdir, "missing", "r.xml")],
              os.path.join(workdir, "missing", "r.xml"), "No such file or directory")]
    for name, args, path, reason in cases:
        case = Case(program, workdir, f"logdir-{name}", "instant=1;stall=none")
        case.expect(LOG_NOT_WRITTEN, case.run("--tests", "1", *args))
        opened = [what for what, _, _ in calls(case.lines(), 0) if what == "DACOutputOpen"]
        if path not in case.err() or reason not in case.err() or opened or case.files():
            raise Failure(f"log dir {name}: said {case.err()!r}; opens {len(opened)}, files "
                          f"{case.files()}")

    # The directory goes away during the run: the provisional log's failure is shown at once,
    # and the stop, unable to write the final log, ends with 5 naming the file and the reason.
    case = Case(program, workdir, "logdir-gone", "instant=1;stall=none;stall.frames=" +
                STALL_EVERY_TEST)
    logdir = os.path.join(workdir, "vanishing")
    os.mkdir(logdir)
    case.start("--log-dir", logdir)
    try:
        wait_for("the provisional log", lambda: any(
            PROVISIONAL_LOG_RE.fullmatch(n) for n in os.listdir(logdir)), 120, 0.05)
        # The run's own temporary files come and go meanwhile: one gone before it is removed here,
        # or a new one in the emptied directory, only means going round again.
        def vanished(func, name, info):
            if not (issubclass(info[0], FileNotFoundError) or
                    getattr(info[1], "errno", None) == errno.ENOTEMPTY):
                raise info[1]
        while os.path.isdir(logdir):
            shutil.rmtree(logdir, onerror=vanished)
        wait_for("the provisional log's failure on stderr",
                 lambda: "provisional log could not be written" in case.err(), 120, 0.1)
        case.process.send_signal(signal.SIGTERM)
        case.expect(LOG_NOT_WRITTEN, case.wait())
    finally:
        case.kill()
    err = case.err()
    if not re.search(r'log could not be written: Cannot write ".*vanishing/' + STAMP + " to " +
                     STAMP + r'\.log": No such file or directory', err):
        raise Failure(f"log dir gone: message {err!r}")
    # A directory that does not exist yet is made, parents included, and the progress says so.
    made = Case(program, workdir, "logdir-made", "instant=1;stall=none")
    target = os.path.join(workdir, "new", "soak")
    made.expect(OK, made.run("--tests", "2", "--log-dir", target))
    if f"created the log directory {target}" not in made.out() or not any(
            FINAL_LOG_RE.fullmatch(n) for n in os.listdir(target)):
        raise Failure(f"log dir made: said {made.out()!r}")

    # A directory whose name is not UTF-8: the summary escapes it, valid JSON all the same.
    raw = os.path.join(os.fsencode(workdir), b"logs-\xff")
    os.mkdir(raw)
    odd = Case(program, workdir, "logdir-not-utf8", "instant=1;stall=none")
    odd.expect(OK, odd.run("--tests", "2", "--json", "summary.json", "--log-dir",
                           os.fsdecode(raw)))
    log = odd.summary()["devices"][0]["log"]
    if "logs-\\xFF" not in log or not os.listdir(raw):
        raise Failure(f"log dir not UTF-8: the summary names {log!r}")
    print("log dir: a file, a directory under a file, and JSON or JUnit files that cannot be made "
          "refuse the start with 5; a directory gone during the run is reported at once and "
          "gives 5; a missing one is made; one not in UTF-8 is escaped in the summary")


def outputs_refused(program, workdir):
    """What a rename must not replace is refused at start with 5 and left as it was; outputs that
    would overwrite one another or the logs are refused with 2; the start check sees what the end
    will do."""
    base = os.path.join(workdir, "targets")
    os.mkdir(base)
    fifo, directory, sock, regular = (os.path.join(base, n) for n in ("fifo", "dir", "sock", "f"))
    os.mkfifo(fifo)
    os.mkdir(directory)
    with open(regular, "w") as f:
        f.write("kept\n")
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(sock)
    kinds = [(fifo, "a FIFO"), (directory, "a directory"), (sock, "a socket"),
             ("/dev/null", "a character device"), ("/dev/stdout", "a symbolic link")]
    for name, target, says in [("fifo", fifo, "to a FIFO"), ("dir", directory, "to a directory"),
                               ("null", "/dev/null", "to a character device"),
                               ("file", regular, "to a file"),
                               ("nothing", os.path.join(base, "none"), "to nothing")]:
        os.symlink(target, os.path.join(base, "link-" + name))
        kinds.append((os.path.join(base, "link-" + name), "a symbolic link " + says))

    def node(path):
        info = os.lstat(path)
        return stat.S_IFMT(info.st_mode), info.st_ino, \
            os.readlink(path) if stat.S_ISLNK(info.st_mode) else None

    try:
        for n, (option, (path, says)) in enumerate(
                (o, k) for o in ("--json", "--junit", "--metrics-file") for k in kinds):
            before = node(path)
            case = Case(program, workdir, f"target-{n}", "instant=1;stall=none")
            case.expect(LOG_NOT_WRITTEN, case.run("--tests", "1", option, path))
            if f"{option}: cannot write \"{path}\": it is {says}" not in case.err() or \
                    opens(case) or case.files() or node(path) != before:
                raise Failure(f"{option} {path}: said {case.err()!r}, opens {opens(case)}, files "
                              f"{case.files()}, the node {before} is now {node(path)}")
    finally:
        listener.close()

    # Outputs on one file, on the log directory or above it, or named as a log in it.
    log_name = "20261219 101010 to 20261219 111111.log"
    os.link(regular, os.path.join(base, "hard"))
    clashes = [(["--json", "x", "--junit", "x"], "--junit", "--json file"),
               (["--json", "x", "--metrics-file", "./x"], "--metrics-file", "--json file"),
               (["--junit", "a/../x", "--metrics-file", "x"], "--metrics-file", "--junit file"),
               (["--json", regular, "--junit", os.path.join(base, "hard")], "--junit",
                "--json file"),
               (["--log-dir", "logs2", "--json", "logs2"], "--json", "log directory"),
               (["--log-dir", "logs2/sub", "--junit", "logs2/"], "--junit", "log directory"),
               (["--json", log_name], "--json", "named as the run's logs"),
               (["--log-dir", "l", "--junit", "l/20261219 101010 (running).log"], "--junit",
                "named as the run's logs"),
               (["--log-dir", "l", "--metrics-file", "l/" + log_name[:-4] + ".events.jsonl"],
                "--metrics-file", "named as the run's logs")]
    for n, (args, option, says) in enumerate(clashes):
        case = Case(program, workdir, f"clash-{n}", "instant=1;stall=none")
        case.expect(USAGE, case.run("--tests", "1", *args))
        if f"{option}: " not in case.err() or says not in case.err() or case.lines() or \
                case.files():
            raise Failure(f"clash {args}: said {case.err()!r}, files {case.files()}")

    # The start check refuses what the end could not write, and takes what the run will make.
    long_name = Case(program, workdir, "target-long-name", "instant=1;stall=none")
    long_name.expect(LOG_NOT_WRITTEN, long_name.run("--tests", "1", "--json", "s" * 300))
    if "File name too long" not in long_name.err() or opens(long_name) or long_name.files():
        raise Failure(f"long name: said {long_name.err()!r}, files {long_name.files()}")
    made = Case(program, workdir, "target-made", "instant=1;stall=none")
    made.expect(OK, made.run("--tests", "1", "--log-dir", "new/sub", "--json", "new/sub/s.json"))
    made.summary("new/sub/s.json")
    undone = Case(program, workdir, "target-undone", "instant=1;stall=none")
    undone.expect(LOG_NOT_WRITTEN, undone.run("--tests", "1", "--log-dir", "made/sub", "--junit",
                                              "made/sub/missing/r.xml"))
    if undone.files() or opens(undone):
        raise Failure(f"refused start: left {undone.files()}")
    proc = Case(program, workdir, "target-proc", "instant=1;stall=none")
    proc.expect(LOG_NOT_WRITTEN, proc.run("--tests", "1", "--log-dir", "/proc/self"))
    if "makes no files" not in proc.err():
        raise Failure(f"log dir /proc/self: said {proc.err()!r}")
    txt = Case(program, workdir, "target-not-prom", "instant=1;stall=none")
    txt.expect(OK, txt.run("--tests", "1", "--metrics-file", "m.txt"))
    if "*.prom" not in txt.err():
        raise Failure(f"--metrics-file m.txt: no word of *.prom: {txt.err()!r}")
    print(f"outputs: {3 * len(kinds)} destinations a rename must not replace refused with 5 and "
          f"left as they were; {len(clashes)} clashing outputs refused with 2; a name too long "
          "refused at start; a directory the run makes taken, and removed again on a refusal")


def device_node_kept(program, workdir):
    """As root in a mount namespace of its own, with a /dev of its own: --junit /dev/null leaves
    the device node a device node."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        print("device node: skipped (needs root and unshare)")
        return
    case = Case(program, workdir, "device-node", "instant=1;stall=none")
    script = ('mount -t tmpfs tmpfs /dev && mknod -m 666 /dev/null c 1 3 || exit 99; '
              '"$0" --tests 1 --quiet --junit /dev/null; echo "status $?"; stat -c %F /dev/null')
    done = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script,
                           program], cwd=case.dir, env=case.env, capture_output=True, text=True,
                          timeout=240)
    if done.returncode == 99 or "unshare failed" in done.stderr:
        print(f"device node: skipped (no private mount namespace here: {done.stderr.strip()})")
        return
    if f"status {LOG_NOT_WRITTEN}\ncharacter special file" not in done.stdout or \
            "it is a character device" not in done.stderr:
        raise Failure(f"device node: {done.stdout!r} {done.stderr!r}")
    print("device node: --junit /dev/null refused with 5, /dev/null still a character device")
