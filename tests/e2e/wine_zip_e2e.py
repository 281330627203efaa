#!/usr/bin/env python3
"""The Windows ZIP as a user gets it: unpacked into an empty folder and started from there under
wine, with nothing else installed (no Qt, no compiler runtime, no PATH to the build).

Checks what the folder holds besides the programs (the README, the licence, the scheduled-task
example, the stand-in with its documentation, the compiler's runtime DLLs of the ZIP's bitness),
then: `tolvane.exe --version` and `tolvane-soak.exe --version` print the version and the bitness;
with the stand-in copied up beside the programs, `tolvane-soak.exe` completes a short run and
`tolvane.exe` shows its main window on a virtual X display with the `windows` platform plugin.

Usage: wine_zip_e2e.py <tolvane-*-win{32,64}.zip> <wine-run script of the build> <32 or 64>
Exits 77 (skipped) when Xvfb or xdotool is not installed.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree
import zipfile

from e2e_support import Failure, run_e2e, start_xvfb, stop, wait_for_window

EXPECTED = ["tolvane.exe", "tolvane-soak.exe", "README.md", "LICENSE.txt",
            "tolvane-soak-task.xml", "scheduled-task.txt", "soak-device.cmd", "platforms/qwindows.dll",
            "stand-in/PELDAQ.dll", "stand-in/README.txt"]
# The compiler's runtime DLLs a program of each bitness needs beside it (32-bit GCC unwinds with
# DWARF-2 tables, 64-bit with SEH).
RUNTIME = {"32": ["libgcc_s_dw2-1.dll", "libstdc++-6.dll", "libwinpthread-1.dll"],
           "64": ["libgcc_s_seh-1.dll", "libstdc++-6.dll", "libwinpthread-1.dll"]}
TASK_NS = "{http://schemas.microsoft.com/windows/2004/02/mit/task}"


def check_task(path):
    """The task example is a task definition that starts tolvane-soak.exe."""
    try:
        root = ElementTree.parse(path).getroot()
    except ElementTree.ParseError as error:
        raise Failure(f"the task example is not well-formed XML: {error}") from None
    command = root.find(f"{TASK_NS}Actions/{TASK_NS}Exec/{TASK_NS}Command")
    if root.tag != f"{TASK_NS}Task" or command is None or \
            not command.text.endswith("\\tolvane-soak.exe"):
        raise Failure("the task example does not define a task that starts tolvane-soak.exe")


def run(archive, wine_run, bits, workdir):
    with zipfile.ZipFile(archive) as z:
        z.extractall(workdir)
    tops = os.listdir(workdir)
    folder = os.path.join(workdir, tops[0]) if len(tops) == 1 else None
    if folder is None or not os.path.isdir(folder):
        raise Failure(f"the ZIP does not hold one folder: {tops}")
    if not os.path.basename(archive).endswith(f"-win{bits}.zip") or \
            os.path.basename(folder) + ".zip" != os.path.basename(archive):
        raise Failure(f"{os.path.basename(archive)} holding {os.path.basename(folder)}/ is not "
                      f"named as a {bits}-bit ZIP")
    missing = [name for name in EXPECTED + RUNTIME[bits]
               if not os.path.isfile(os.path.join(folder, name))]
    if missing:
        raise Failure(f"the ZIP lacks {missing}")
    check_task(os.path.join(folder, "tolvane-soak-task.xml"))

    # Nothing from the build: no search path to it, no Qt settings.
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("QT_", "PELDAQ_", "WINEPATH", "DISPLAY", "WAYLAND"))}

    def wine(*args, extra=None):
        # Output through files: wine's own services inherit pipes and would hold them open.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            done = subprocess.run([wine_run, *args], cwd=folder, env=dict(env, **(extra or {})),
                                  stdout=out, stderr=err, timeout=300, stdin=subprocess.DEVNULL)
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(done.args, done.returncode, out.read(), err.read())

    for program in ("tolvane", "tolvane-soak"):
        done = wine(f"{program}.exe", "--version")
        version = done.stdout.decode(errors="replace").strip()
        if done.returncode != 0 or not re.fullmatch(
                rf"{program} \d+\.\d+\.\d+ \({bits}-bit Windows\)", version):
            raise Failure(f"{program}.exe --version: status {done.returncode}, output "
                          f"{version!r}, {done.stderr.decode(errors='replace')[-1000:]}")

    shutil.copy(os.path.join(folder, "stand-in", "PELDAQ.dll"), folder)
    logs = os.path.join(workdir, "logs")
    os.mkdir(logs)
    done = wine("tolvane-soak.exe", "--tests", "3", "--rate", "441000", "--seed", "1", "--quiet",
                "--log-dir", "Z:" + logs.replace("/", "\\"),
                extra={"PELDAQ_SIM": "instant=1;stall=none"})
    if done.returncode != 0 or not os.listdir(logs):
        raise Failure(f"tolvane-soak.exe from the ZIP: status {done.returncode}, logs "
                      f"{os.listdir(logs)}: {done.stderr.decode(errors='replace')[-1000:]}")

    # The runs above started wine's desktop process without a display; the window must open on
    # its own display, so that wine session is ended first and the window starts a fresh one.
    with open(wine_run, encoding="utf-8") as f:
        prefix = re.search(r"WINEPREFIX='([^']*)'", f.read())
    if prefix:
        for step in ("-k", "-w"):  # end it, and wait until it has ended
            subprocess.run(["/usr/lib/wine/wineserver", step],
                           env=dict(env, WINEPREFIX=prefix.group(1)), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=120)

    xvfb, display = start_xvfb(workdir)
    app = None
    try:
        display_env = dict(env, DISPLAY=f":{display}")
        with open(os.path.join(workdir, "tolvane.out"), "wb") as out:
            app = subprocess.Popen([wine_run, "tolvane.exe"], cwd=folder,
                                   env=dict(display_env, PELDAQ_SIM="instant=1"), stdout=out,
                                   stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                   start_new_session=True)
        wait_for_window(display_env, app, "Tolvane", "the main window of tolvane.exe from the ZIP")
    finally:
        if app is not None and app.poll() is None:
            os.killpg(app.pid, 9)
            app.wait()
        stop(xvfb)
    print(f"{os.path.basename(archive)}: {version}; tolvane-soak.exe ran 3 tests; tolvane.exe "
          f"showed its window")


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in RUNTIME:
        print(__doc__)
        return 2
    archive, wine_run = map(os.path.abspath, sys.argv[1:3])
    return run_e2e("tolvane-zip-e2e-", lambda workdir: run(archive, wine_run, sys.argv[3], workdir))


if __name__ == "__main__":
    sys.exit(main())
