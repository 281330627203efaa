#!/usr/bin/env python3
"""The report to hand on, in a real browser. Two soak runs of tolvane-soak on the stand-in (a
baseline that stalls seldom, a candidate that stalls often) give logs and events files; then
"tolvane --report FILE.html --baseline ... --candidate ..." writes the report with no display at
all, and headless Chromium renders it to a screenshot and to its DOM. The figures in the DOM must
be the logs' own (as this test reads them), the runs' facts those of their events files, the
comparison must be there, and the picture must not be blank. The screenshot is kept as an
artifact.

Usage: report_e2e.py <tolvane> <tolvane-soak> <artifact directory>
Exits 77 (skipped) when Chromium is not installed.
"""

import glob
import html.parser
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from e2e_support import SKIP, Failure, parse_log  # noqa: E402

# Chromium's renderer is the report's first reader; the screenshot is as wide as a laptop's page.
WIDTH, HEIGHT = 1200, 3200


class Cells(html.parser.HTMLParser):
    """The text of every table cell, by the id of its table and its data-field."""

    def __init__(self):
        super().__init__()
        self.tables = {}
        self.table = None
        self.field = None
        self.text = None
        self.svgs = {}
        self.figure = None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "table":
            self.table = attrs.get("id")
            self.tables.setdefault(self.table, [])
        elif tag == "tr" and self.table is not None:
            self.tables[self.table].append({"class": attrs.get("class", "")})
        elif tag == "td" and self.table is not None:
            self.field = attrs.get("data-field")
            self.text = ""
        elif tag == "div" and attrs.get("class") == "figure":
            self.figure = attrs.get("id")
            self.svgs[self.figure] = 0
        elif self.figure is not None and tag in ("path", "text", "rect", "polyline", "line"):
            self.svgs[self.figure] += 1

    def handle_data(self, data):
        if self.text is not None:
            self.text += data

    def handle_endtag(self, tag):
        if tag == "td" and self.text is not None:
            if self.field:
                self.tables[self.table][-1][self.field] = self.text.strip()
            self.text = None
        elif tag == "table":
            self.table = None
        elif tag == "div":
            self.figure = None


def soak(program, workdir, name, sim, seed):
    logdir = os.path.join(workdir, name)
    os.mkdir(logdir)
    env = dict(os.environ, PELDAQ_SIM=sim)
    run = subprocess.run([program, "--tests", "60", "--seed", str(seed), "--log-dir", logdir,
                          "--label", f"firmware={name}", "--label", "bench=<b>"],
                         env=env, capture_output=True, text=True, timeout=600)
    if run.returncode not in (0, 1):
        raise Failure(f"tolvane-soak ended with {run.returncode}: {run.stderr[-2000:]}")
    logs = [p for p in glob.glob(os.path.join(logdir, "*.log")) if "(running)" not in p]
    if len(logs) != 1:
        raise Failure(f"{name}: expected one final log, found {logs}")
    with open(logs[0], "rb") as f:
        table = parse_log(f.read())
    return logs[0], sum(t for t, _ in table.values()), sum(r for _, r in table.values())


def chromium():
    for name in ("chromium", "chromium-browser", "chromium-headless-shell"):
        if shutil.which(name):
            return shutil.which(name)
    return None


def render(browser, page, png, workdir):
    common = [browser, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
              "--no-first-run", f"--user-data-dir={os.path.join(workdir, 'chromium')}",
              f"--window-size={WIDTH},{HEIGHT}"]
    url = "file://" + page
    shot = subprocess.run([*common, f"--screenshot={png}", url], capture_output=True,
                          text=True, timeout=300)
    if not os.path.exists(png):
        raise Failure(f"Chromium wrote no screenshot: {shot.stderr[-2000:]}")
    dom = subprocess.run([*common, "--dump-dom", url], capture_output=True, text=True,
                         timeout=300)
    if dom.returncode != 0 or "</html>" not in dom.stdout:
        raise Failure(f"Chromium gave no DOM: {dom.stderr[-2000:]}")
    return dom.stdout


def not_blank(png):
    """The screenshot holds a picture: many colours, and a good share of it not background."""
    from PIL import Image
    with Image.open(png) as image:
        image = image.convert("RGB")
        small = image.resize((image.width // 4, image.height // 4))
        pixels = list(small.getdata())
    inked = sum(1 for p in pixels if sum(p) < 600)
    colours = len(set(pixels))
    if colours < 50 or inked < len(pixels) // 50:
        raise Failure(f"the screenshot looks blank: {colours} colours, {inked} of "
                      f"{len(pixels)} pixels inked")


def check_dom(dom, runs):
    cells = Cells()
    cells.feed(dom)
    summary = [row for row in cells.tables.get("summary", []) if "tests" in row]
    want = {name: (tests, resets) for name, (_, tests, resets) in runs.items()}
    got = {row["series"]: (int(row["tests"]), int(row["resets"])) for row in summary}
    if sorted(got.values()) != sorted(want.values()):
        raise Failure(f"summary figures {got} are not the logs' own {want}")
    facts = [row for row in cells.tables.get("runs", []) if "log" in row]
    if len(facts) != 2 or any(row.get("why") != "tests" for row in facts):
        raise Failure(f"runs table {facts}: expected two runs stopped by their test limit")
    labels = sorted(row.get("labels", "") for row in facts)
    if labels != ["bench=<b>, firmware=baseline", "bench=<b>, firmware=candidate"]:
        raise Failure(f"labels {labels} are not the runs' own")
    if any(not row.get("library", "").startswith("stand-in: ") for row in facts):
        raise Failure(f"the library loaded is not named: {[r.get('library') for r in facts]}")
    overall = [row for row in cells.tables.get("comparison", []) if row.get("band") == "overall"]
    if len(overall) != 1:
        raise Failure("no overall line in the comparison")
    for figure in ("band-plot", "timeline", "ratio-plot"):
        if cells.svgs.get(figure, 0) < 20:
            raise Failure(f"the {figure} figure has {cells.svgs.get(figure, 0)} drawn elements")
    worst = [row for row in cells.tables.get("worst-bands", []) if "tests" in row]
    if not worst:
        raise Failure("no worst bands listed")


def main():
    tolvane, soak_program, artifacts = sys.argv[1:4]
    browser = chromium()
    if browser is None:
        print("skipped: Chromium is not installed")
        return SKIP
    workdir = tempfile.mkdtemp(prefix="tolvane-report-e2e-")
    try:
        runs = {
            "baseline": soak(soak_program, workdir, "baseline", "instant=1;stall=none;"
                             "stall.every=997", 11),
            "candidate": soak(soak_program, workdir, "candidate", "instant=1;stall=none;"
                              "stall.every=173", 12),
        }
        page = os.path.join(workdir, "report.html")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY",
                                                                  "QT_QPA_PLATFORM")}
        made = subprocess.run([tolvane, "--report", page, "--baseline", runs["baseline"][0],
                               "--candidate", runs["candidate"][0]], env=env,
                              capture_output=True, text=True, timeout=300)
        if made.returncode != 0 or not os.path.exists(page):
            raise Failure(f"tolvane --report ended with {made.returncode}: {made.stderr}")
        with open(page, encoding="utf-8") as f:
            text = f.read()
        for outside in ("src=\"http", "href=\"http", "<script", "<link"):
            if outside in text:
                raise Failure(f"the report is not self-contained: {outside}")
        png = os.path.join(workdir, "report.png")
        dom = render(browser, page, png, workdir)
        os.makedirs(artifacts, exist_ok=True)
        shutil.copy(png, os.path.join(artifacts, "report.png"))
        shutil.copy(page, os.path.join(artifacts, "report.html"))
        check_dom(dom, runs)
        not_blank(png)
    except Failure as failure:
        print("FAILED:", failure)
        return 1
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    print("report rendered; screenshot kept in", artifacts)
    return 0


if __name__ == "__main__":
    sys.exit(main())
