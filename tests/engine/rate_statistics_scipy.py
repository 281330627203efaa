#!/usr/bin/env python3
"""The engine's intervals, p-values and Benjamini-Hochberg step against SciPy, case by case.

Runs the cases program (RateStatisticsCases.cpp) on a table of cases and compares each figure with
the same figure computed here from SciPy's distributions, to 1e-9 relative. The references follow
the definitions, not the engine's code: Garwood's interval from chi-squared quantiles, the
Clopper-Pearson bounds of the candidate's share of the resets from beta quantiles (and their
complements from the mirrored beta, so no bound loses digits to 1 - p), the p-values as binomial
tails, and the step-up procedure written out as it is usually stated.

Usage: rate_statistics_scipy.py <cases program>. Exit 77 (skipped) without SciPy.
"""
import json
import math
import subprocess
import sys

try:
    from scipy import stats
except ImportError:
    print("SciPy is missing (Debian: python3-scipy)")
    sys.exit(77)

RELATIVE = 1e-9

# Resets per test: k = 0, 1, large k; one test, a few, a night's band, a million tests.
RATE_CASES = [
    (k, n, level)
    for k in (0, 1, 2, 77, 5000, 1_000_000)
    for n in (1, 3, 255, 1_000_000)
    for level in (0.95, 0.9, 0.99)
] + [(3, 10, 0.5), (10**7, 10**6, 0.95)]

# (candidate resets, candidate tests, baseline resets, baseline tests, level)
RATIO_CASES = [
    (0, 250, 0, 250, 0.95),
    (1, 250, 0, 250, 0.95),
    (0, 250, 1, 250, 0.95),
    (1, 1, 1, 1, 0.95),
    (1, 1, 0, 1_000_000, 0.95),
    (0, 1, 5, 1_000_000, 0.95),
    (3, 3, 77, 255, 0.95),
    (75, 250, 25, 250, 0.95),
    (75, 250, 25, 250, 0.99),
    (40, 250, 25, 250, 0.9),
    (25, 250, 75, 250, 0.95),
    (1, 1_000_000, 1, 1, 0.95),
    (5, 1_000_000, 3, 1, 0.95),
    (100_000, 1_000_000, 99_000, 1_000_000, 0.95),
    (1_000_000, 1_000_000, 2, 3, 0.95),
    (250_000, 1_000_000, 1, 10, 0.95),
]

# (candidate resets, candidate tests, baseline resets, baseline tests, ratio)
ABOVE_CASES = [
    (75, 250, 25, 250, 1.0),
    (75, 250, 25, 250, 1.5),
    (75, 250, 25, 250, 3.0),
    (0, 250, 25, 250, 1.2),
    (30, 250, 0, 250, 1.2),
    (3, 3, 77, 255, 2.0),
    (5, 1_000_000, 3, 1, 1e-6),
    (101_000, 1_000_000, 100_000, 1_000_000, 1.05),
    (10, 100, 10, 100, 0.0),
]

BH_CASES = [
    [],
    [0.04],
    [0.01, 0.04, 0.03, 0.2, 0.0005],
    [1.0, 1.0, 0.5, 0.001],
    [0.02, 0.02, 0.02, 0.02],
    [i / 97 for i in range(97, 0, -1)] + [1e-9, 2e-7, 0.0],
]


def garwood(k, n, level):
    a = 1 - level
    lower = 0.0 if k == 0 else stats.chi2.ppf(a / 2, 2 * k) / 2 / n
    upper = stats.chi2.isf(a / 2, 2 * k + 2) / 2 / n
    return {"rate": k / n, "lower": lower, "upper": upper}


def ratio_reference(cr, ct, br, bt, level):
    a = 1 - level
    total = cr + br
    scale = bt / ct
    if cr > 0:
        share = stats.beta.ppf(a / 2, cr, total - cr + 1)
        rest = stats.beta.isf(a / 2, total - cr + 1, cr)
        lower = share / rest * scale
    else:
        lower = 0.0
    if cr < total:
        share = stats.beta.isf(a / 2, cr + 1, total - cr)
        rest = stats.beta.ppf(a / 2, total - cr, cr + 1)
        upper = share / rest * scale
    else:
        upper = math.inf
    if br > 0:
        ratio = (cr / ct) / (br / bt)
    else:
        ratio = math.inf if cr > 0 else math.nan
    even = ct / (ct + bt)
    worse = 1.0 if cr == 0 else stats.binom.sf(cr - 1, total, even)
    better = 1.0 if cr == total else stats.binom.cdf(cr, total, even)
    return {"ratio": ratio, "lower": lower, "upper": upper, "p_worse": worse, "p_better": better}


def above_reference(cr, ct, br, bt, r):
    if cr == 0:
        return {"p": 1.0}
    share = r * ct / (r * ct + bt)
    return {"p": stats.binom.sf(cr - 1, cr + br, share)}


def bh_reference(p):
    """The step-up procedure as stated: q(i) = min over j >= i of m p(j) / j, by rank."""
    m = len(p)
    order = sorted(range(m), key=lambda i: p[i])
    q = [0.0] * m
    running = 1.0
    for rank in range(m, 0, -1):
        i = order[rank - 1]
        running = min(running, p[i] * m / rank)
        q[i] = running
    return {"q": q}


def number(value):
    return float(value) if isinstance(value, str) else value


def close(got, want):
    got = number(got)
    if math.isnan(want) or math.isnan(got):
        return math.isnan(want) and math.isnan(got)
    if math.isinf(want) or math.isinf(got) or want == 0 or got == 0:
        return got == want
    return abs(got - want) <= RELATIVE * abs(want)


def main():
    cases = (
        [{"kind": "rate", "resets": k, "tests": n, "level": l} for k, n, l in RATE_CASES]
        + [
            {"kind": "ratio", "cr": cr, "ct": ct, "br": br, "bt": bt, "level": l}
            for cr, ct, br, bt, l in RATIO_CASES
        ]
        + [
            {"kind": "above", "cr": cr, "ct": ct, "br": br, "bt": bt, "ratio": r}
            for cr, ct, br, bt, r in ABOVE_CASES
        ]
        + [{"kind": "bh", "p": p} for p in BH_CASES]
    )
    wanted = (
        [garwood(*c) for c in RATE_CASES]
        + [ratio_reference(*c) for c in RATIO_CASES]
        + [above_reference(*c) for c in ABOVE_CASES]
        + [bh_reference(p) for p in BH_CASES]
    )
    run = subprocess.run(
        [sys.argv[1]], input=json.dumps(cases), capture_output=True, text=True, timeout=300
    )
    if run.returncode != 0:
        print("the cases program failed:", run.returncode, run.stderr)
        return 1
    answers = json.loads(run.stdout)
    if len(answers) != len(cases):
        print(f"{len(answers)} answers to {len(cases)} cases")
        return 1
    failures = 0
    compared = 0
    for case, want, got in zip(cases, wanted, answers):
        for key, value in want.items():
            values = value if isinstance(value, list) else [value]
            gots = got.get(key)
            gots = gots if isinstance(gots, list) else [gots]
            if len(values) != len(gots):
                print(f"FAIL {case}: {key} has {len(gots)} values, want {len(values)}")
                failures += 1
                continue
            for w, g in zip(values, gots):
                compared += 1
                if g is None or not close(g, float(w)):
                    print(f"FAIL {case}: {key} = {g}, SciPy {float(w)!r}")
                    failures += 1
    print(f"{compared} figures of {len(cases)} cases compared with SciPy, {failures} differ")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
