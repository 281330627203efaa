#!/usr/bin/env python3
"""tolvane-soak compare as a CI job runs it, on logs written here in the run log's format.

Two baseline nights and a candidate night of 100 bands, each band 25 rates of 10 tests, the
candidate three times worse in one band. The figures of the JSON summary are checked against SciPy
(the sums of both baseline logs, the ratio's exact interval, the one-sided p-values, the
Benjamini-Hochberg step over the judged bands), the summary against its schema, the JUnit report
with a real reader of the format, and every exit status: a regression beyond --max-regression,
none, a side too thin to judge, a log that is none, bad usage, a report that cannot be written.

Usage: soak_compare_e2e.py <path of tolvane-soak>. Exit 77 (skipped) without SciPy, jsonschema or
junitparser.
"""
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile

try:
    import jsonschema
    import junitparser
    from scipy import stats
except ImportError as missing:  # scripts/setup.sh installs them from Debian's packages
    print(f"SKIPPED: {missing.name} is not installed (python3-jsonschema, python3-junitparser, "
          "python3-scipy)")
    sys.exit(77)

DOCS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs")
with open(os.path.join(DOCS, "tolvane-soak-compare.schema.json")) as schema_file:
    SCHEMA = json.load(schema_file)
jsonschema.Draft202012Validator.check_schema(SCHEMA)

OK, REGRESSION, USAGE, NOT_WRITTEN, NOT_READ = 0, 1, 2, 5, 7
WIDTH = 43660
BAD_BAND = 37


class Failure(Exception):
    pass


def write_log(path, rates):
    """A run log as the program writes it: {hz: (tests, resets)}."""
    lines = ["Hz\tTests\tResets/100"]
    previous = None
    for hz in sorted(rates):
        index = hz // 100
        if (previous is None and index != 441) or (previous is not None and index != previous + 1):
            lines.append("\u2026")
        tests, resets = rates[hz]
        lines.append(f"{hz}\t{tests}\t{resets / tests:.15g}")
        previous = index
    with open(path, "wb") as f:
        f.write(("\r\n".join(lines) + "\r\n").encode("cp1252"))


def night(resets_of):
    """100 bands of 25 rates with 10 tests each; resets_of(band, rate number) per rate."""
    rates = {}
    for band in range(100):
        first = 44100 + band * WIDTH
        for i in range(25):
            rates[((first + 99) // 100 + i * 17) * 100] = (10, resets_of(band, i))
    return rates


def band_of(hz):
    return (hz - 44100) // WIDTH


def sums(*tables):
    """{band: [tests, resets]} over the tables."""
    out = {}
    for table in tables:
        for hz, (t, r) in table.items():
            s = out.setdefault(band_of(hz), [0, 0])
            s[0] += t
            s[1] += r
    return out


def reference(cr, ct, br, bt, level=0.95):
    a = 1 - level
    total = cr + br
    lower = 0.0 if cr == 0 else (stats.beta.ppf(a / 2, cr, total - cr + 1) /
                                 stats.beta.isf(a / 2, total - cr + 1, cr)) * bt / ct
    upper = math.inf if cr == total else (stats.beta.isf(a / 2, cr + 1, total - cr) /
                                          stats.beta.ppf(a / 2, total - cr, cr + 1)) * bt / ct
    even = ct / (ct + bt)
    worse = 1.0 if cr == 0 else stats.binom.sf(cr - 1, total, even)
    return lower, upper, worse


def bh(p):
    m = len(p)
    order = sorted(range(m), key=lambda i: p[i])
    q, running = [0.0] * m, 1.0
    for rank in range(m, 0, -1):
        running = min(running, p[order[rank - 1]] * m / rank)
        q[order[rank - 1]] = running
    return q


def close(got, want):
    if want is None or (isinstance(want, float) and math.isinf(want)):
        return got is None
    return got is not None and math.isclose(got, want, rel_tol=1e-9, abs_tol=1e-300)


class Run:
    def __init__(self, program, workdir, name, *args):
        self.dir = os.path.join(workdir, name)
        os.makedirs(self.dir, exist_ok=True)
        self.name = name
        done = subprocess.run([program, "compare", *args], cwd=workdir, capture_output=True,
                              text=True, timeout=120)
        self.status, self.out, self.err = done.returncode, done.stdout, done.stderr

    def expect(self, status):
        if self.status != status:
            raise Failure(f"{self.name}: exit status {self.status}, expected {status}\n"
                          f"stdout:\n{self.out[-3000:]}\nstderr:\n{self.err[-2000:]}")
        return self

    def summary(self, path):
        with open(path, encoding="utf-8") as f:
            summary = json.load(f)
        validator = jsonschema.Draft202012Validator(SCHEMA)
        errors = list(validator.iter_errors(summary))
        if errors:
            raise Failure(f"{self.name}: the summary breaks the schema: "
                          + "; ".join(f"{list(e.path)}: {e.message}" for e in errors[:5]))
        return summary


def check_figures(summary, base, cand):
    """Every band's figures and the overall line against SciPy and the logs' own sums."""
    b, c = sums(*base), sums(*cand)
    bands = summary["bands"]
    if len(bands) != 100:
        raise Failure(f"figures: {len(bands)} bands, want 100")
    judged_p = []
    for k, band in enumerate(bands):
        if band["first_hz"] != (44100 + k * WIDTH + 99) // 100 * 100:
            raise Failure(f"figures: band {k} starts at {band['first_hz']}")
        (bt, br), (ct, cr) = b[k], c[k]
        if (band["baseline"]["tests"], band["baseline"]["resets"],
                band["candidate"]["tests"], band["candidate"]["resets"]) != (bt, br, ct, cr):
            raise Failure(f"figures: band {k} holds {band['baseline']} / {band['candidate']}, "
                          f"the logs {bt, br} / {ct, cr}")
        lower, upper, worse = reference(cr, ct, br, bt)
        ratio = band["ratio"]
        for key, got, want in (("lower", ratio["lower"], lower), ("upper", ratio["upper"], upper),
                               ("p_worse", band["p_worse"], worse)):
            if not close(got, want):
                raise Failure(f"figures: band {k} {key} = {got}, SciPy {want}")
        judged_p.append(band["p_worse"])
    for band, q in zip(bands, bh(judged_p)):
        if not close(band["q_worse"], q):
            raise Failure(f"figures: band at {band['first_hz']} q_worse {band['q_worse']}, "
                          f"the step gives {q}")
    bt, br = map(sum, zip(*b.values()))
    ct, cr = map(sum, zip(*c.values()))
    o = summary["overall"]
    lower, upper, worse = reference(cr, ct, br, bt)
    if (o["baseline"]["tests"], o["candidate"]["resets"]) != (bt, cr) or not close(
            o["ratio"]["lower"], lower) or not close(o["ratio"]["upper"], upper) or not close(
            o["p_worse"], worse):
        raise Failure(f"figures: overall {o}, SciPy {lower, upper, worse}")
    worse_bands = [k for k, band in enumerate(bands) if band["verdict"] == "worse"]
    if worse_bands != [BAD_BAND]:
        raise Failure(f"figures: bands found worse {worse_bands}, want [{BAD_BAND}]")


def main():
    program = os.path.abspath(sys.argv[1])
    workdir = tempfile.mkdtemp(prefix="tolvane-compare-e2e-")
    try:
        # One reset per rate (0.1 per test), a few more here and there; the candidate three
        # times worse in one band only.
        base = [night(lambda band, i, s=s: 1 + ((band * 7 + i * 3 + s) % 11 == 0)) for s in (0, 5)]
        cand = [night(lambda band, i: 3 if band == BAD_BAND else 1 + ((band + i) % 13 == 0))]
        names = {"a.log": base[0], "b.log": base[1], "c.log": cand[0]}
        for name, table in names.items():
            write_log(os.path.join(workdir, name), table)
        sides = ["--baseline", "a.log", "b.log", "--candidate", "c.log"]

        run = Run(program, workdir, "gate", *sides, "--max-regression", "1",
                  "--json", "gate/summary.json", "--junit", "gate/report.xml").expect(REGRESSION)
        summary = run.summary(os.path.join(workdir, "gate", "summary.json"))
        check_figures(summary, base, cand)
        bad = summary["bands"][BAD_BAND]
        if not bad["exceeds"] or summary["exit_status"] != REGRESSION or \
                f"at {bad['first_hz']} to {bad['last_hz']} Hz" not in run.err:
            raise Failure(f"gate: the bad band {bad} or the reason {run.err!r}")
        table = [line for line in run.out.splitlines() if line[:1] == " " or line[:1].isdigit()]
        if len(table) != 100 or not any(line.startswith("overall: ") for line in
                                        run.out.splitlines()):
            raise Failure(f"gate: {len(table)} band rows in the text:\n{run.out[-2000:]}")
        xml = junitparser.JUnitXml.fromfile(os.path.join(workdir, "gate", "report.xml"))
        cases = {case.name: [type(r).__name__ for r in case.result] for suite in xml
                 for case in suite}
        name = f"{bad['first_hz']} to {bad['last_hz']} Hz"
        failed = sorted(n for n, r in cases.items() if "Failure" in r)
        if len(cases) != 101 or name not in failed:
            raise Failure(f"gate: JUnit cases {len(cases)}, failures {failed}")
        print(f"gate: band {name} found worse, status 1; figures agree with SciPy; JUnit fails "
              f"{failed}")

        # Three times worse in one band is within a regression of 5 allowed.
        Run(program, workdir, "within", *sides, "--max-regression", "5").expect(OK)
        # Without a gate there is nothing to fail.
        Run(program, workdir, "report", *sides, "--quiet").expect(OK)
        # A side of 9 tests cannot be judged: no pass.
        write_log(os.path.join(workdir, "thin.log"), {441000: (9, 0)})
        run = Run(program, workdir, "thin", "--baseline", "thin.log", "--candidate", "c.log",
                  "--max-regression", "1.5", "--json", "thin/summary.json").expect(REGRESSION)
        thin = run.summary(os.path.join(workdir, "thin", "summary.json"))
        if thin["overall"]["verdict"] != "not judged" or "could not be judged" not in run.err:
            raise Failure(f"thin: {thin['overall']['verdict']}, {run.err!r}")

        # A file that is no log: named with its line and the reason; nothing else is written.
        with open(os.path.join(workdir, "bad.log"), "wb") as f:
            f.write(b"Hz\tTests\tResets/100\r\n441000\tten\t0\r\n")
        run = Run(program, workdir, "bad", "--baseline", "a.log", "bad.log", "--candidate",
                  "c.log", "--json", "bad.json").expect(NOT_READ)
        if "bad.log, line 2" not in run.err or os.path.exists(os.path.join(workdir, "bad.json")):
            raise Failure(f"bad: {run.err!r}")
        Run(program, workdir, "missing", "--baseline", "none.log", "--candidate",
            "c.log").expect(NOT_READ)

        for args in (["--baseline", "a.log"], ["--candidate", "c.log"],
                     [*sides, "--max-regression", "0"], [*sides, "--max-regression", "1e3"],
                     [*sides, "--fdr", "1"], [*sides, "--confidence", "95"],
                     [*sides, "--band-width", "50"], [*sides, "--junit", "-"],
                     [*sides, "--json", ""], [*sides, "--bogus"]):
            run = Run(program, workdir, "usage", *args).expect(USAGE)
            if "--help" not in run.err:
                raise Failure(f"usage {args}: {run.err!r}")
        Run(program, workdir, "unwritable", *sides, "--json",
            "no/such/dir/summary.json").expect(NOT_WRITTEN)
        print("exits: 0 within the allowed and without a gate, 1 for a thin side, 7 for a file "
              "that is no log, 2 for bad usage, 5 for a report that cannot be written")
    except Failure as failure:
        print("FAILED:", failure)
        return 1
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
