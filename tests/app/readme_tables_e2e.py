"""The README's tables against what tolvane-soak itself says and writes, so that neither drifts
from the other:

  options        every option of --help has a row (or is named in one), and every option a row
                 begins with is in --help
  exit statuses  the same statuses in the README's table and in --help
  metrics        every metric of a metrics file written by a run has a row with its labels, and
                 every row's metric is in the file; the verdicts written are among those listed
  events         every event of the events files written by runs (a run with a stall and its
                 reset, a device that stops answering) has a row naming each of its keys; the
                 README's example lines too, whose program version is the program's

Usage: readme_tables_e2e.py PROGRAM README. A failure names the table, the row and what to add
or remove.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

COMMON_EVENT_KEYS = {"event", "utc", "t"}


class Failure(Exception):
    pass


def tables(readme):
    """Every table of the README: its header's cells, its rows as lists of cells."""
    found = []
    lines = readme.splitlines()
    i = 0
    while i + 1 < len(lines):
        if lines[i].startswith("|") and re.match(r"^\|(\s*:?-+:?\s*\|)+\s*$", lines[i + 1]):
            header = cells(lines[i])
            rows = []
            i += 2
            while i < len(lines) and lines[i].startswith("|"):
                rows.append(cells(lines[i]))
                i += 1
            found.append((header, rows))
        else:
            i += 1
    return found


def cells(line):
    """A table line's cells; "\\|" inside a cell is a literal bar."""
    line = line.strip().replace("\\|", "\x00")
    return [c.strip().replace("\x00", "|") for c in line.strip("|").split("|")]


def table(readme, *header):
    """The rows of the one table whose header is header."""
    matches = [rows for head, rows in tables(readme) if tuple(head) == header]
    if len(matches) != 1:
        raise Failure(f"README.md has {len(matches)} tables headed {' | '.join(header)}, not one")
    return matches[0]


def code_words(text):
    return re.findall(r"`([^`]+)`", text)


OPTION = re.compile(r"(?<![\w-])--[a-z][a-z0-9-]*")


def help_options(usage):
    """The options --help lists in its option column, and every option it names anywhere."""
    listed = set()
    body = usage.split("\nExamples:")[0]
    for line in body.splitlines():
        match = re.match(r"^  (--\S.*?)(?:\s{2,}|$)", line)
        if match:
            listed |= set(OPTION.findall(match.group(1)))
    return listed, set(OPTION.findall(usage))


def check_options(readme, usage, problems):
    rows = table(readme, "Option", "Meaning")
    first = set()
    anywhere = set()
    for row in rows:
        first |= set(OPTION.findall(row[0]))
        anywhere |= set(OPTION.findall(" ".join(row)))
    listed, named = help_options(usage)
    if not listed:
        raise Failure("tolvane-soak --help lists no option")
    for option in sorted(listed - anywhere):
        problems.append(f"options: tolvane-soak --help lists {option}, which no row of the "
                        "README's table of options names: add a row for it")
    for option in sorted(first - named):
        problems.append(f"options: the README's row for {option} names an option that "
                        "tolvane-soak --help does not know: remove or rename the row")


def check_exit_statuses(readme, usage, problems):
    rows = table(readme, "Status", "Meaning")
    documented = {row[0] for row in rows}
    section = usage.split("\nExit status:")
    if len(section) != 2:
        raise Failure("tolvane-soak --help has no \"Exit status:\" section")
    given = set(re.findall(r"^  (\d+)  ", section[1], re.M))
    for status in sorted(given - documented, key=int):
        problems.append(f"exit statuses: tolvane-soak --help gives status {status}, which the "
                        "README's table of exit statuses has no row for: add one")
    for status in sorted(documented - given, key=lambda s: int(s) if s.isdigit() else -1):
        problems.append(f"exit statuses: the README's table has a row for status {status}, "
                        "which tolvane-soak --help does not give: remove it or mend --help")


def metrics_of(path):
    """Metric name -> set of label names, and the verdicts, of a metrics file."""
    metrics, verdicts = {}, set()
    with open(path) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            match = re.match(r"^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})?\s", line)
            if not match:
                raise Failure(f"{path}: a line that is not a sample: {line!r}")
            labels = dict(re.findall(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"',
                                     match.group(2) or ""))
            metrics.setdefault(match.group(1), set()).update(labels)
            if match.group(1) == "tolvane_soak_verdict":
                verdicts.add(labels.get("verdict"))
    return metrics, verdicts


def check_metrics(readme, files, problems):
    rows = table(readme, "Metric", "Labels", "Meaning")
    documented = {}
    labels = set()
    for row in rows:
        names = code_words(row[0])
        if row[1] != "same":
            # Label names; an option named beside them (labels the run gives) is none itself.
            labels = {w for w in code_words(row[1]) if re.fullmatch(r"[a-zA-Z_][a-zA-Z0-9_]*", w)}
        for name in names:
            documented[name] = (labels, row[2])
    written, verdicts = {}, set()
    for path in files:
        metrics, seen = metrics_of(path)
        for name, names in metrics.items():
            written.setdefault(name, set()).update(names)
        verdicts |= seen
    for name in sorted(set(written) - set(documented)):
        problems.append(f"metrics: the metrics file has {name} (labels "
                        f"{', '.join(sorted(written[name]))}), which the README's table of "
                        "metrics has no row for: add one")
    for name in sorted(set(documented) - set(written)):
        problems.append(f"metrics: the README's table has a row for {name}, which the runs' "
                        "metrics files do not have: remove the row or mend the program")
    for name in sorted(set(written) & set(documented)):
        if written[name] != documented[name][0]:
            problems.append(f"metrics: {name} has the labels {sorted(written[name])} in the "
                            f"file, {sorted(documented[name][0])} in the README's row")
    listed = set(code_words(documented.get("tolvane_soak_verdict", (set(), ""))[1]))
    for verdict in sorted(verdicts - listed):
        problems.append(f"metrics: the verdict {verdict!r} was written, but the README's row "
                        "for tolvane_soak_verdict does not list it")


def event_rows(readme):
    rows = table(readme, "`event`", "What else it has")
    return {code_words(row[0])[0]: set(code_words(row[1])) for row in rows}


def check_event(rows, source, event, problems):
    name = event.get("event")
    if name not in rows:
        problems.append(f"events: {source} has the event {name!r}, which the README's table of "
                        "events has no row for: add one")
        return
    for key in sorted(set(event) - COMMON_EVENT_KEYS - rows[name]):
        problems.append(f"events: {source}'s {name!r} event has the key {key!r}, which the "
                        f"README's row for {name!r} does not name: add it")


def check_events(readme, files, version, problems):
    rows = event_rows(readme)
    seen = set()
    for path in files:
        with open(path) as f:
            for number, line in enumerate(f, 1):
                event = json.loads(line)
                if event.get("event") not in seen:
                    check_event(rows, f"{os.path.basename(path)} (line {number})", event,
                                problems)
                seen.add(event.get("event"))
                for key in COMMON_EVENT_KEYS - set(event):
                    problems.append(f"events: {path}, line {number}, lacks {key!r}, which the "
                                    "README says every line has")
    for name in ("start", "reset", "release", "test_failed", "not_answering", "stop"):
        if name not in seen:
            raise Failure(f"the runs wrote no {name!r} event: {sorted(seen)}")
    # The example lines below the table.
    example = re.search(r"\n```\n(\{\"event\".*?)\n```\n", readme, re.S)
    if not example:
        raise Failure("README.md has no example lines of an events file")
    for line in example.group(1).splitlines():
        event = json.loads(line)
        check_event(rows, "the README's example", event, problems)
        program = event.get("program")
        if program is not None and program != f"tolvane-soak {version}":
            problems.append(f"events: the README's example start event says {program!r}; "
                            f"the program is tolvane-soak {version}")


def run(program, directory, sim, *args, status):
    os.mkdir(directory)
    env = {k: v for k, v in os.environ.items() if not k.startswith("PELDAQ_")}
    env.update(LC_ALL="C.UTF-8", PELDAQ_SIM=sim)
    result = subprocess.run([program, *args, "--metrics-file", "run.prom", "--quiet"],
                            cwd=directory, env=env, capture_output=True, text=True, timeout=240)
    if result.returncode != status:
        raise Failure(f"{program} {' '.join(args)} on {sim!r} ended with {result.returncode}, "
                      f"not {status}:\n{result.stderr[-2000:]}")
    events = [os.path.join(directory, n) for n in os.listdir(directory)
              if n.endswith(".events.jsonl")]
    if len(events) != 1:
        raise Failure(f"the run left {sorted(os.listdir(directory))}, not one events file")
    return os.path.join(directory, "run.prom"), events[0]


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    program, readme_path = os.path.abspath(sys.argv[1]), sys.argv[2]
    with open(readme_path, encoding="utf-8") as f:
        readme = f.read()
    usage = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=30,
                           check=True).stdout
    version = subprocess.run([program, "--version"], capture_output=True, text=True, timeout=30,
                             check=True).stdout.split()[-1]
    scratch = tempfile.mkdtemp(prefix="tolvane-readme-")
    problems = []
    try:
        # A stall at every 150th frame, reset by the watchdog and released; then a device that
        # goes away mid-run (five tests, then three failed ones: not answering, status 4).
        stalled = run(program, os.path.join(scratch, "stall"),
                      "instant=1;stall=none;stall.frames=150", "--tests", "3", status=0)
        gone = run(program, os.path.join(scratch, "gone"), "instant=1;stall=none;gone.at=550",
                   status=4)
        check_options(readme, usage, problems)
        check_exit_statuses(readme, usage, problems)
        check_metrics(readme, [stalled[0], gone[0]], problems)
        check_events(readme, [stalled[1], gone[1]], version, problems)
    except (Failure, subprocess.SubprocessError, json.JSONDecodeError) as failure:
        print(f"FAIL: {failure}\n(scratch directory kept: {scratch})")
        return 1
    if problems:
        print(f"FAIL: README.md and tolvane-soak differ in {len(problems)} place(s):")
        for problem in problems:
            print(f"  - {problem}")
        print(f"(scratch directory kept: {scratch})")
        return 1
    shutil.rmtree(scratch, ignore_errors=True)
    print("PASS: the README's options, exit statuses, metrics and events are the program's")
    return 0


if __name__ == "__main__":
    sys.exit(main())
