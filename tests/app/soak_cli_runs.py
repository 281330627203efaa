"""The runs and verdicts groups of soak_cli_e2e.py: --tests with the log against the record,
--duration (and its plain progress lines), --seed, --label and --rates, thresholds held and exceeded
(per band too), --play-once, --list; --sequential accepting, rejecting and undecided at the limit,
read back from the JUnit report with a real consumer of the format.
"""

import math
import os
import re

from soak_e2e_support import (Case, Failure, MID_TEST_STALLS, OK, STALL_EVERY_THIRD_TEST,
                              THRESHOLD, USAGE, calls, check_rate_interval, check_summary_device,
                              record_of, stalls, start_event, totals)


# ----- runs -----

def tests_limit(program, workdir):
    sim = "instant=1;stall=none;stall.frames=" + ",".join(map(str, MID_TEST_STALLS))
    case = Case(program, workdir, "tests", sim)
    case.expect(OK, case.run("--tests", "30", "--json", "summary.json", "--junit", "report.xml"))
    logs = case.final_logs()
    if list(logs) != [None]:
        raise Failure(f"tests: expected one log without a device in its name, found {logs}")
    table = case.log_agrees(logs[None])
    lines = case.lines()
    if stalls(lines) != len(MID_TEST_STALLS):
        raise Failure(f"tests: {stalls(lines)} stalls recorded, {len(MID_TEST_STALLS)} set")
    tests, resets = totals(table)
    if tests != 30 or resets < len(MID_TEST_STALLS):
        raise Failure(f"tests: the log holds {tests} tests and {resets} resets; expected 30 "
                      f"tests and at least a reset per stall")
    summary = case.summary()
    check_summary_device(case, summary["devices"][0], table, logs[None])
    if summary["exit_status"] != OK or summary["devices"][0]["ended_by"] != "test limit" or \
            summary["limits"]["tests"] != 30:
        raise Failure(f"tests: summary {summary}")
    # The same interval in the summary line, the batch's figure and the JUnit properties.
    rate = summary["devices"][0]["resets_per_test"]
    check_rate_interval(case, summary["resets_per_test"], resets, tests)
    line = f"({rate['value']:.6g} per test, 95% interval {rate['lower']:.6g} to {rate['upper']:.6g})"
    if line not in case.out() or summary["confidence_level"] != 0.95:
        raise Failure(f"tests: no {line!r} in the summary text:\n{case.out()[-1500:]}")
    _, properties = next(iter(case.junit().values()))
    for key, value in (("resets_per_test", rate["value"]), ("resets_per_test_lower", rate["lower"]),
                       ("resets_per_test_upper", rate["upper"]), ("confidence_level", 0.95)):
        if not math.isclose(float(properties.get(key, "nan")), value, rel_tol=1e-8):
            raise Failure(f"tests: JUnit property {key} is {properties.get(key)}, not {value}")
    print(f"tests: 30 tests at {len(table)} rates, {resets} resets; the log and the summary agree "
          f"with the record")


def duration(program, workdir):
    # A run of 11 s gives one plain progress line when standard output is not a terminal.
    case = Case(program, workdir, "duration", "instant=1;stall=none;stall.frames=" +
                STALL_EVERY_THIRD_TEST)
    case.expect(OK, case.run("--duration", "11s", "--json", "summary.json"))
    logs = case.final_logs()
    table = case.log_agrees(logs[None])
    device = case.summary()["devices"][0]
    if device["ended_by"] != "duration" or not 11 <= device["duration_s"] < 200:
        raise Failure(f"duration: ended by {device['ended_by']} after {device['duration_s']} s")
    check_summary_device(case, device, table, logs[None])
    progress = [line for line in case.out().splitlines()
                if re.match(r"\d\d:\d\d:\d\d device 0: \d+ tests \(.*/min\), rate \d+ Hz, "
                            r"\d+ resets charged.*, frames \d+/100.*left", line)]
    if not progress or "\r" in case.out() or "\x1b" in case.out():
        raise Failure(f"duration: no plain progress line, or terminal codes, in:\n{case.out()}")

    # Quiet: a short run says nothing unless asked; the forms of a duration are all taken.
    quiet = Case(program, workdir, "quiet", "instant=1;stall=none")
    quiet.expect(OK, quiet.run("--duration", "1.5", "--quiet"))
    if quiet.out() or quiet.err():
        raise Failure(f"quiet: output {quiet.out()!r} {quiet.err()!r}")
    if len(quiet.final_logs()) != 1:
        raise Failure(f"quiet: files {quiet.files()}")
    for text, seconds in (("90s", 90), ("45m", 2700), ("8h", 28800), ("90", 90), ("1.5h", 5400)):
        form = Case(program, workdir, f"form-{text}", "instant=1;stall=none")
        form.expect(OK, form.run("--duration", text, "--tests", "1", "--json", "summary.json"))
        summary = form.summary()
        if summary["limits"]["duration_s"] != seconds or \
                summary["devices"][0]["ended_by"] != "test limit":
            raise Failure(f"--duration {text}: summary limits {summary['limits']}, ended by "
                          f"{summary['devices'][0]['ended_by']}")
    print(f"duration: 11 s, {totals(table)[0]} tests, agrees with the record; "
          f"{len(progress)} plain progress line(s); quiet says nothing; 5 forms of a duration")


def seed(program, workdir):
    """A run's printed seed repeats its sequence of rates; another seed gives another."""
    def opens(name, *args):
        case = Case(program, workdir, name, "instant=1;stall=none")
        case.expect(OK, case.run("--tests", "12", "--json", "summary.json", *args))
        return case.summary()["seed"], record_of(case.lines())[3]

    drawn, first = opens("seed-drawn")
    given, again = opens("seed-given", "--seed", str(drawn))
    _, other = opens("seed-other", "--seed", str((drawn + 1) % 2**32))
    if given != drawn or again != first:
        raise Failure(f"seed {drawn}: rates {first[:5]}... then with --seed {again[:5]}...")
    if other == first or len(first) != 12:
        raise Failure(f"seed: {len(first)} opens; another seed gave the same rates")
    print(f"seed: --seed {drawn} repeats the drawn run's 12 rates; another seed does not")


def labels_and_rates(program, workdir):
    """--label in the events file, the JSON summary, JUnit and the metrics' build info;
    --rates keeps every rate of the run within its range (the start rate at its low end), and the
    log is the usual log; values outside are usage errors."""
    case = Case(program, workdir, "labels", "instant=1;stall=none")
    metrics = os.path.join(workdir, "labels.prom")
    case.expect(OK, case.run("--tests", "15", "--rates", "441000-445000", "--label",
                             "firmware=2.3.1-rc2", "--label", "serial=PEL0042", "--json",
                             "summary.json", "--junit", "report.xml", "--metrics-file", metrics))
    logs = case.final_logs()
    table = case.log_agrees(logs[None])
    opens = record_of(case.lines())[3]
    if opens[0] != 441000 or any(not 441000 <= hz <= 445000 for hz in opens) or \
            not all(441000 <= hz <= 445000 for hz in table) or len(opens) != 15:
        raise Failure(f"labels: opens {opens}, log rates {sorted(table)}")
    summary = case.summary()
    want = {"firmware": "2.3.1-rc2", "serial": "PEL0042"}
    device = summary["devices"][0]
    start = start_event(case, device)
    if list(summary["labels"].items()) != list(want.items()) or start["labels"] != want or \
            summary["rates"] != {"lowest_hz": 441000, "highest_hz": 445000} or \
            start["rates_hz"] != [441000, 445000]:
        raise Failure(f"labels: summary {summary['labels']} {summary['rates']}, start {start}")
    _, properties = next(iter(case.junit().values()))
    if properties.get("label.firmware") != "2.3.1-rc2" or properties.get("label.serial") != \
            "PEL0042":
        raise Failure(f"labels: JUnit properties {properties}")
    with open(metrics, encoding="utf-8") as f:
        info = [line for line in f if line.startswith("tolvane_soak_build_info{")]
    if len(info) != 1 or 'firmware="2.3.1-rc2"' not in info[0] or 'serial="PEL0042"' not in info[0]:
        raise Failure(f"labels: build info {info}")
    for args in (["--label", "firmware"], ["--label", "version=2"], ["--label", "a=1", "--label",
                 "a=2"], ["--label", "9x=1"], ["--rates", "441050-445000"],
                 ["--rates", "445000-441000"], ["--rates", "44000-45000"],
                 ["--rates", "441000-445000", "--rate", "4000000"]):
        refused = Case(program, workdir, f"labels-usage-{len(os.listdir(workdir))}", "instant=1")
        refused.expect(USAGE, refused.run("--tests", "1", *args))
        if args[-2] not in refused.err() and args[0] not in refused.err():
            raise Failure(f"labels: {args} refused without naming the option: {refused.err()}")
    print(f"labels: in the events file, the summary, JUnit and the metrics; {len(opens)} tests "
          f"within 441000 to 445000 Hz; bad labels and ranges refused")


def thresholds(program, workdir):
    # A stall on every 150th frame: 20 stalls over 30 tests, each needing one reset; rates are
    # drawn from 43660, so a rate with a stalled test has at least one reset per test.
    sim = "instant=1;stall=none;stall.every=150"
    cases = [
        # (name, options, {threshold: held}, status)
        ("held", ["--max-resets-per-test", "5", "--max-rate-resets-per-test", "50"],
         {"max_resets_per_test": True, "max_rate_resets_per_test": True}, OK),
        ("run-exceeded", ["--max-resets-per-test", "0.1"], {"max_resets_per_test": False},
         THRESHOLD),
        ("rate-exceeded", ["--max-resets-per-test", "5", "--max-rate-resets-per-test", "0.5"],
         {"max_resets_per_test": True, "max_rate_resets_per_test": False}, THRESHOLD),
    ]
    for name, options, held, status in cases:
        case = Case(program, workdir, f"threshold-{name}", sim)
        case.expect(status, case.run("--tests", "30", "--json", "summary.json", *options))
        logs = case.final_logs()
        table = case.log_agrees(logs[None])
        tests, resets = totals(table)
        summary = case.summary()
        got = {key: value["held"] for key, value in summary["thresholds"].items()}
        if got != held or summary["exit_status"] != status:
            raise Failure(f"threshold {name}: held {got}, status {summary['exit_status']}; "
                          f"expected {held}, {status}")
        device = summary["devices"][0]["thresholds"]
        worst_rate = max(r / t for t, r in table.values())
        if abs(device["max_resets_per_test"]["value"] - resets / tests) > 1e-12 or (
                "max_rate_resets_per_test" in device and
                abs(device["max_rate_resets_per_test"]["value"] - worst_rate) > 1e-12):
            raise Failure(f"threshold {name}: values {device}, the log's {resets}/{tests} and "
                          f"{worst_rate}")
        if status == THRESHOLD and "exceeded" not in case.out():
            raise Failure(f"threshold {name}: the summary text does not say so:\n{case.out()}")

    # No reset at all holds a threshold of 0.
    clean = Case(program, workdir, "threshold-zero", "instant=1;stall=none")
    clean.expect(OK, clean.run("--tests", "5", "--max-resets-per-test", "0",
                               "--max-rate-resets-per-test", "0"))
    # Bands: one band of every rate holds all 30 tests; with 100 bands none has 20 tests, and
    # nothing judged is never a pass.
    for name, options, held, judged, status in (
            ("band-all", ["--band-width", "4366000", "--min-band-tests", "30"], True, 1, OK),
            ("band-exceeded", ["--band-width", "4366000", "--min-band-tests", "30",
                               "--max-band-resets-per-test", "0.1"], False, 1, THRESHOLD),
            ("band-too-few", [], False, 0, THRESHOLD)):
        case = Case(program, workdir, f"threshold-{name}", sim)
        limit = [] if "--max-band-resets-per-test" in options else \
            ["--max-band-resets-per-test", "5"]
        case.expect(status, case.run("--tests", "30", "--json", "summary.json", *limit, *options))
        tests, resets = totals(case.log_agrees(case.final_logs()[None]))
        band = case.summary()["devices"][0]["thresholds"]["max_band_resets_per_test"]
        if band["held"] != held or band["bands_judged"] != judged or (
                judged and abs(band["value"] - resets / tests) > 1e-12):
            raise Failure(f"threshold {name}: {band}, the log's {resets}/{tests}")
        if status != OK and "max_band_resets_per_test" not in case.err():
            raise Failure(f"threshold {name}: stderr does not say why: {case.err()!r}")
    print("thresholds: held, each exceeded (status 1), and 0 held by a run without resets; "
          "values agree with the log; a band judged, exceeded, and none with enough tests")


def play_once(program, workdir):
    cases = [("played", "instant=1;stall=none", r"played the frame once at 1000000 Hz", 0),
             ("stalled", "instant=1;stall=none;stall.frames=1;resets=2",
              r"stalled at 1000000 Hz and was released by (\d+) chip resets", 2)]
    for name, sim, says, needed in cases:
        case = Case(program, workdir, f"once-{name}", sim)
        case.expect(OK, case.run("--play-once", "--rate", "1000000"))
        ops = [what for what, _, _ in calls(case.lines(), 0)
               if what not in ("QueryDeviceInfo", "PELDAQ_ResetChip")]
        resets = sum(1 for what, _, _ in calls(case.lines(), 0) if what == "PELDAQ_ResetChip")
        said = re.search(says, case.out())
        if not said or ops != ["DACSetBoardRange", "DACOutputOpen", "DACOutputFrameRaw",
                               "DACOutputClose"] or resets < needed or case.files() or \
                (needed and int(said[1]) != resets):
            raise Failure(f"play once {name}: said {case.out()!r}, calls {ops}, {resets} resets, "
                          f"files {case.files()}")
    print("play once: played, and stalled then released by the helper's resets; no file written")


def list_devices(program, workdir):
    case = Case(program, workdir, "list",
                "device=0:0x8068:Board A;device=3:0x800D:Port;device=7:0x1234:Other")
    case.expect(OK, case.run("--list"))
    rows = case.out().splitlines()[1:]
    want = [r"0\s+0x8068\s+yes, DAC\s+Board A", r"3\s+0x800D\s+if alone, DIO\s+Port",
            r"7\s+0x1234\s+no\s+Other"]
    if len(rows) != 3 or not all(re.fullmatch(r"\s*" + w, r) for w, r in zip(want, rows)):
        raise Failure(f"list: the rows of the devices present are not {want}:\n{case.out()}")
    every = Case(program, workdir, "list-all", "device=0:0x8068:Board A;device=3:0x800D:Port")
    every.expect(OK, every.run("--list", "--all"))
    rows = every.out().splitlines()[1:]
    if len(rows) != 32 or not re.fullmatch(r"\s*5\s+-\s+-\s+<no device at this index>",
                                           rows[5]) or "Port" not in rows[3]:
        raise Failure(f"list --all: {len(rows)} rows:\n{every.out()}")
    print("list: the 3 devices present with product id, whether each can be driven, and name; "
          "--all: 32 rows")

# ----- sequential verdicts -----

def verdicts(program, workdir):
    # X = 0.05, d = 2, risks 0.1: reject at resets >= 3.17 + 0.036 n, accept at
    # resets <= -3.17 + 0.036 n (88 tests without a reset).
    plan = ["--sequential", "--max-resets-per-test", "0.05", "--json", "summary.json",
            "--junit", "report.xml"]
    cases = [
        # (name, stand-in, options, status, verdict, ended_by)
        ("accept", "instant=1;stall=none", ["--tests", "100000"], OK, "accept", "verdict"),
        ("reject", "instant=1;stall=none;stall.every=150", ["--tests", "100000"], THRESHOLD,
         "reject", "verdict"),
        ("undecided", "instant=1;stall=none", ["--tests", "3"], OK, "undecided", "test limit"),
    ]
    for name, sim, options, status, verdict, ended_by in cases:
        case = Case(program, workdir, f"verdict-{name}", sim)
        case.expect(status, case.run(*plan, *options, "--quiet"))
        table = case.log_agrees(case.final_logs()[None])
        tests, resets = totals(table)
        summary = case.summary()
        device = summary["devices"][0]
        seq = device["sequential"]
        if seq["verdict"] != verdict or device["ended_by"] != ended_by or \
                seq["decided"] != (verdict != "undecided"):
            raise Failure(f"verdict {name}: {seq}, ended by {device['ended_by']}")
        # The verdict is judged after every test, so the run ends with the test at which its
        # figures cross the line, however fast the device: the log holds exactly those tests and
        # resets; a healthy board is accepted at the 88th.
        slope = 0.025 / math.log(2)
        h = math.log(9) / math.log(2)
        if verdict != "undecided" and (seq["tests"], seq["resets"]) != (tests, resets):
            raise Failure(f"verdict {name}: {seq}, {tests} tests and {resets} resets in the log")
        if verdict == "accept" and not (seq["resets"] == 0 and seq["tests"] == 88):
            raise Failure(f"verdict accept: {seq}, {tests} tests in the log")
        if verdict == "reject" and not (seq["resets"] >= h + slope * seq["tests"] and
                                        seq["resets"] - 1 < h + slope * seq["tests"]):
            raise Failure(f"verdict reject: {seq}, {tests} tests in the log")
        if verdict == "undecided" and (tests != 3 or seq["during_run"]):
            raise Failure(f"verdict undecided: {seq}, {tests} tests")
        # Quiet: nothing on stdout; a failure still says why on stderr, in one line.
        if case.out() or (status != OK) != bool(case.err().strip()) or \
                len(case.err().splitlines()) > 1 or (status != OK and "rejected" not in case.err()):
            raise Failure(f"verdict {name}, quiet: out {case.out()!r}, err {case.err()!r}")

        suites = case.junit()
        if len(suites) != 1:
            raise Failure(f"verdict {name}: JUnit suites {list(suites)}")
        cases_, properties = next(iter(suites.values()))
        want = {"accept": (None, None), "reject": ("failure", "rejected"),
                "undecided": ("skipped", "did not decide")}[verdict]
        kind, message = cases_["sequential test"]
        if kind != want[0] or (want[1] and want[1] not in message) or \
                cases_["run"] != (None, None) or \
                os.path.basename(properties["log"]) != case.final_logs()[None]:
            raise Failure(f"verdict {name}: JUnit cases {cases_}, properties {properties}")
        plain = cases_["max_resets_per_test <= 0.05"]
        if plain[0] != ("failure" if verdict == "reject" else None):
            raise Failure(f"verdict {name}: the threshold's case is {plain}")
    print("verdicts: accept at the 88th clean test, reject at the test that crosses the line on a "
          "stall every 150 frames (status "
          "1, one line on stderr though quiet), undecided at --tests 3 judged by the plain "
          "threshold; JUnit read back agrees")
