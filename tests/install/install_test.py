"""The installed programs as a packager and a user get them, on Linux.

  install_test.py tree ...  cmake --install with DESTDIR: the layout, each component alone, and
                            the installed programs started from there, finding the installed
                            stand-in (and LD_LIBRARY_PATH still winning over it); the installed
                            service checked by systemd-analyze
  install_test.py deb ...   cpack -G DEB: the three packages' fields and files, lintian on them,
                            and the programs unpacked from them started, finding the packaged
                            stand-in

The window program is started on Qt's offscreen platform, and which device library it loaded is
read from /proc/<pid>/maps, so no display is needed; its results view is opened on a virtual X
display (Xvfb).
"""

import argparse
import gzip
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import e2e_support  # noqa: E402  (the virtual display for the results view)

SKIP = 77  # the exit status ctest counts as skipped
LIBRARY = "libPELDAQ.so"


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def clean_env(**extra):
    """The environment without a display or a library path of the caller's."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "LD_LIBRARY_PATH",
                        "PELDAQ_SIM", "LD_DEBUG")}
    env.update(extra)
    return env


def run(command, timeout=120, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, timeout=timeout, **kwargs)
    if result.returncode != 0:
        raise Failure(f"{' '.join(command)} ended with {result.returncode}:\n"
                      f"{result.stdout}{result.stderr}")
    return result


def files_under(root):
    """Every file below root, as paths relative to it."""
    found = set()
    for directory, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(directory, name), root))
    return found


def check_version(program, version):
    """--version answers without a display and without touching the device library."""
    result = subprocess.run([program, "--version"], capture_output=True, text=True, timeout=30,
                            env=clean_env(LD_DEBUG="files"))
    check(result.returncode == 0,
          f"{program} --version ended with {result.returncode}: {result.stderr[-2000:]}")
    name = os.path.basename(program)
    check(result.stdout == f"{name} {version}\n",
          f"{program} --version printed {result.stdout!r}, expected {name} {version!r}")
    check(LIBRARY not in result.stderr,
          f"{program} --version looked for the device library:\n"
          + "\n".join(l for l in result.stderr.splitlines() if LIBRARY in l))


def loaded_library(program, workdir, env):
    """Starts the window program offscreen, returns the device library it mapped, ends it."""
    env = dict(env, QT_QPA_PLATFORM="offscreen")
    log_path = os.path.join(workdir, "program.log")
    with open(log_path, "w") as log:
        process = subprocess.Popen([program], cwd=workdir, env=env, stdout=log,
                                   stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 30
        mapped = None
        while mapped is None and time.monotonic() < deadline:
            if process.poll() is not None:
                with open(log_path) as log:
                    raise Failure(f"{program} ended with {process.returncode} before loading "
                                  f"the device library:\n{log.read()[-2000:]}")
            try:
                with open(f"/proc/{process.pid}/maps") as maps:
                    for line in maps:
                        fields = line.split()
                        if len(fields) >= 6 and os.path.basename(fields[5]) == LIBRARY:
                            mapped = fields[5]
                            break
            except FileNotFoundError:
                pass
            time.sleep(0.1)
        check(mapped is not None, f"{program} loaded no {LIBRARY} within 30 s")
        process.send_signal(signal.SIGTERM)
        status = process.wait(30)
        check(status == 0, f"{program} ended with {status} on SIGTERM")
        return mapped
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def check_finds_standin(program, standin, workdir):
    mapped = loaded_library(program, workdir, clean_env())
    check(os.path.realpath(mapped) == os.path.realpath(standin),
          f"{program} loaded {mapped}, expected the installed stand-in {standin}")


def check_soak_list(program, workdir):
    """tolvane-soak --list reaches the stand-in it was installed with."""
    record = os.path.join(workdir, "record.txt")
    name = "Installed Check DAC"
    result = subprocess.run(
        [program, "--list"], cwd=workdir, capture_output=True, text=True, timeout=60,
        env=clean_env(PELDAQ_SIM=f"device=5:0x8068:{name};record={record}"))
    check(result.returncode == 0,
          f"{program} --list ended with {result.returncode}:\n{result.stdout}{result.stderr}")
    check(name in result.stdout, f"{program} --list did not list {name!r}:\n{result.stdout}")
    with open(record) as lines:
        check(any(" GetDevices = " in line for line in lines),
              f"{program} --list made no call into the installed stand-in")


RESULTS_LOG = b"Hz\tTests\tResets/100\r\n44100\t2\t0.5\r\n4000000\t3\t1\r\n"


def check_window_help(program, workdir):
    """--help answers without a display; without one, the program names itself as started."""
    result = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=30,
                            env=clean_env())
    check(result.returncode == 0, f"{program} --help ended with {result.returncode}: "
                                  f"{result.stderr[-2000:]}")
    for option in ("--results", "--version", "--help"):
        check(option in result.stdout, f"{program} --help does not mention {option}:\n"
                                       f"{result.stdout}")
    result = subprocess.run([program, "--results", "night one.log"], capture_output=True,
                            text=True, timeout=30, cwd=workdir, env=clean_env())
    check(result.returncode == 1, f"{program} without a display ended with {result.returncode}")
    expected = f"xvfb-run -a {program} --results 'night one.log'\n"
    check(result.stderr.endswith(expected),
          f"{program} without a display said {result.stderr!r}, expected it to end with "
          f"{expected!r}")


def check_results_view(program, workdir):
    """tolvane --results LOG shows the results window on a virtual display. False when Xvfb or
    xdotool is missing (the caller skips), True when it was seen."""
    if shutil.which("Xvfb") is None or shutil.which("xdotool") is None:
        print("Xvfb or xdotool is not installed: the results view was not started")
        return False
    log = os.path.join(workdir, "20260101 200000 to 20260102 060000.log")
    with open(log, "wb") as f:
        f.write(RESULTS_LOG)
    xvfb, display = e2e_support.start_xvfb(workdir)
    try:
        env = e2e_support.display_env(display)
        with open(os.path.join(workdir, "results.out"), "ab") as out:
            process = subprocess.Popen([program, "--results", log], cwd=workdir,
                                       env=dict(env, QT_QPA_PLATFORM="xcb"), stdout=out,
                                       stderr=subprocess.STDOUT, start_new_session=True)
        try:
            e2e_support.wait_for_window(env, process, "Results", "the results window")
        except e2e_support.Failure as failure:
            with open(os.path.join(workdir, "results.out")) as out:
                raise Failure(f"{program} --results: {failure}\n{out.read()[-2000:]}")
        finally:
            e2e_support.stop(process)
    finally:
        e2e_support.stop(xvfb)
    return True


def check_man_page(page, program):
    """The page is the program's: every long option of its --help is in it."""
    with gzip.open(page, "rt") as f:
        text = f.read().replace("\\-", "-")
    check(f".TH {os.path.basename(program).upper()} " in text, f"{page} is not {program}'s page")
    usage = run([program, "--help"], env=clean_env()).stdout
    options = set(re.findall(r"(?<![\w-])--[a-z][a-z-]+", usage))
    check(options, f"{program} --help names no option")
    missing = sorted(o for o in options if o not in text)
    check(not missing, f"{page} lacks {missing}")


def check_service(unit_dir, bin_dir, install_root):
    """The installed units pass systemd-analyze verify, with nothing to say, and start the program
    where it was installed. The program's path is rewritten to the one under DESTDIR, as the
    units name the installed place. False when systemd-analyze is not there."""
    if shutil.which("systemd-analyze") is None:
        print("systemd-analyze is not installed: the service was not verified")
        return False
    verify = tempfile.mkdtemp(prefix="units-", dir=install_root)
    installed = os.path.join("/", bin_dir, "tolvane-soak")
    staged = os.path.join(install_root, bin_dir.lstrip("/"), "tolvane-soak")
    check(os.access(staged, os.X_OK), f"no program at {staged}")
    for unit in ("tolvane-soak@.service", "tolvane-soak@.timer"):
        with open(os.path.join(unit_dir, unit)) as f:
            text = f.read()
        if unit.endswith(".service"):
            starts = re.findall(r"^ExecStart=(\S+)", text, re.M)
            check(starts == [installed], f"{unit} starts {starts}, expected {installed}")
            text = text.replace(installed, staged)
        with open(os.path.join(verify, unit), "w") as f:
            f.write(text)
    result = subprocess.run(["systemd-analyze", "verify", "--man=no", "tolvane-soak@3.service",
                             "tolvane-soak@3.timer"], cwd=verify, capture_output=True, text=True,
                            timeout=60)
    check(result.returncode == 0 and not (result.stdout + result.stderr).strip(),
          f"systemd-analyze verify ended with {result.returncode}:\n"
          f"{result.stdout}{result.stderr}")
    return True


def unit_settings(text):
    """The [Service] settings of a unit, each name with the list of its values in order."""
    settings = {}
    section = None
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("["):
            section = line
        elif section == "[Service]" and "=" in line and not line.startswith("#"):
            name, value = line.split("=", 1)
            settings.setdefault(name, []).append(value)
    return settings


def environment_file(path):
    """KEY=VALUE lines as systemd reads an EnvironmentFile: comments skipped, quotes removed."""
    env = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith(("#", ";")) or "=" not in line:
                continue
            key, value = line.split("=", 1)
            if len(value) >= 2 and value[0] == value[-1] and value[0] in "\"'":
                value = value[1:-1]
            env[key.strip()] = value
    return env


class UnitRun:
    """tolvane-soak@<instance>.service started as systemd starts it, without systemd (which does
    not run here): its EnvironmentFile lines read in order from where they point (below root,
    the installed tree), %i and %S put in (the state directory below scratch), its
    StateDirectory made and its WorkingDirectory entered, $VARIABLE in ExecStart split into
    words, and stopped with its KillSignal."""

    def __init__(self, unit_path, root, scratch, instance):
        with open(unit_path) as f:
            self.settings = unit_settings(f.read())
        self.root = root
        self.instance = instance
        self.state = os.path.join(scratch, "state")

        def put(value):
            return value.replace("%i", instance).replace("%S", self.state)

        self.env = clean_env()
        self.env_files = []
        for entry in self.settings.get("EnvironmentFile", []):
            optional = entry.startswith("-")
            path = put(entry.lstrip("-"))
            check(os.path.isabs(path), f"EnvironmentFile {entry} is not an absolute path")
            here = os.path.join(root, path.lstrip("/"))
            self.env_files.append(here)
            if os.path.exists(here):
                self.env.update(environment_file(here))
            else:
                check(optional, f"EnvironmentFile {entry}: no {here}")
        for directory in " ".join(self.settings.get("StateDirectory", [])).split():
            os.makedirs(os.path.join(self.state, put(directory)), exist_ok=True)
        self.cwd = put(self.settings["WorkingDirectory"][0])
        starts = self.settings.get("ExecStart", [])
        check(len(starts) == 1, f"the unit has {len(starts)} ExecStart lines")
        words = []
        for word in put(starts[0]).split():
            if re.fullmatch(r"\$[A-Za-z_][A-Za-z0-9_]*", word):
                words += self.env.get(word[1:], "").split()
            else:
                words.append(re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}",
                                    lambda m: self.env.get(m.group(1), ""), word))
        words[0] = os.path.join(root, words[0].lstrip("/"))
        self.command = words
        self.process = None

    def success_statuses(self):
        """The exit statuses systemd counts as success for this unit."""
        return {0} | {int(v) for entry in self.settings.get("SuccessExitStatus", [])
                      for v in entry.split() if v.isdigit()}

    def start(self):
        self.out = open(os.path.join(self.state, f"journal-{self.instance}.txt"), "w")
        self.process = subprocess.Popen(self.command, cwd=self.cwd, env=self.env,
                                        stdout=self.out, stderr=subprocess.STDOUT)

    def stop(self):
        signame = self.settings.get("KillSignal", ["SIGTERM"])[0]
        self.process.send_signal(getattr(signal, signame))
        return self.wait()

    def wait(self, timeout=240):
        try:
            return self.process.wait(timeout)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            self.out.close()

    def journal(self):
        with open(self.out.name) as f:
            return f.read()[-3000:]


def check_unit_runs(unit_dir, root, scratch):
    """The installed service started as systemd would: it reads the options file where this
    install put it (the options of one device replacing the common ones), writes its logs and
    metrics where the README says, and a stop (systemctl stop, a shutdown: SIGTERM) of a run
    before its --duration leaves the unit inactive, not failed, with its final log written."""
    unit_path = os.path.join(unit_dir, "tolvane-soak@.service")
    # Device 0 with the shipped options: the common file's --duration, which makes a stop before
    # it an interruption (status 6) rather than a pass.
    run = UnitRun(unit_path, root, scratch, "0")
    check(any(os.path.exists(f) for f in run.env_files),
          f"the unit reads its options from {run.env_files}, where nothing was installed")
    check("--duration" in run.env.get("TOLVANE_SOAK_OPTIONS", ""),
          f"the installed options do not reach the unit: {run.env.get('TOLVANE_SOAK_OPTIONS')}")
    logs = os.path.join(run.state, "tolvane-soak", "0")
    metrics = os.path.join(run.state, "tolvane-soak", "metrics", "device-0.prom")
    run.start()
    try:
        deadline = time.monotonic() + 60
        while not (os.path.exists(metrics) and "tolvane_soak_tests_total" in open(metrics).read()):
            check(run.process.poll() is None,
                  f"the unit's run ended with {run.process.returncode}:\n{run.journal()}")
            check(time.monotonic() < deadline, f"no metrics file {metrics} within 60 s")
            time.sleep(0.1)
    finally:
        status = run.stop()
    check(status == 6, f"the unit's run stopped before its --duration exited {status}, not 6:\n"
                       f"{run.journal()}")
    check(status in run.success_statuses(),
          f"a stop of the unit exits {status}, which leaves it failed (SuccessExitStatus "
          f"{run.settings.get('SuccessExitStatus')})")
    final = [n for n in os.listdir(logs) if n.endswith(".log") and " to " in n]
    check(len(final) == 1, f"the stopped unit left {sorted(os.listdir(logs))} in {logs}")
    with open(metrics) as f:
        check('verdict="interrupted"' in f.read(), f"{metrics} has no interrupted verdict")

    # Device 1's own options file replaces the common one: a run of one test, ending by itself.
    own = run.env_files[-1]
    check(own.endswith("tolvane-soak-0"),
          f"the unit reads no options file of its own device: {run.env_files}")
    own = own[:-1] + "1"
    with open(own, "w") as f:
        f.write('TOLVANE_SOAK_OPTIONS="--tests 1 --json summary.json"\n'
                'PELDAQ_SIM="device=1:0x8068:Unit Check DAC;instant=1;stall=none"\n')
    try:
        run = UnitRun(unit_path, root, scratch, "1")
        run.start()
        status = run.wait()
    finally:
        os.remove(own)
    check(status == 0, f"device 1's run of one test exited {status}:\n{run.journal()}")
    summary = os.path.join(run.state, "tolvane-soak", "1", "summary.json")
    check(os.path.exists(summary), f"no {summary}: the device's options were not used")
    with open(summary) as f:
        check("Unit Check DAC" in f.read(), f"{summary} is not of the stand-in's device 1")


def check_maintainer_scripts(control):
    """tolvane-soak's scripts do what Debian's helpers do for a unit: systemd reads the units
    again after install and removal, the runs and timers stop on removal (not on upgrade). Each
    runs to status 0 for every action dpkg gives it where systemd is not running."""
    wanted = {"postinst": ("configure", "systemctl --system daemon-reload"),
              "prerm": ("remove", "deb-systemd-invoke stop 'tolvane-soak@*.timer' "
                                  "'tolvane-soak@*.service'"),
              "postrm": ("remove", "systemctl --system daemon-reload")}
    for name, (action, command) in wanted.items():
        path = os.path.join(control, name)
        check(os.path.isfile(path) and os.access(path, os.X_OK), f"tolvane-soak has no {name}")
        with open(path) as f:
            text = f.read()
        check(command in text and action in text,
              f"tolvane-soak's {name} does not run {command!r} on {action}:\n{text}")
        run(["sh", "-n", path])
        # Run only where systemd is not running, so that a test never stops this machine's
        # own soak runs.
        if not os.path.isdir("/run/systemd/system"):
            for given in ("configure", "abort-upgrade", "remove", "upgrade", "purge"):
                run(["sh", path, given, "1.0.0"])


def doc_files(package, man_pages, program=None):
    """What a package puts below share/ and how the README's links resolve there."""
    doc = f"share/doc/{package}/"
    files = {doc + "copyright", doc + "changelog.gz"}
    if program is None:
        return files | {doc + "README.md"}
    files |= {doc + "README.md", doc + "docs/PERFORMANCE.md", doc + "docs/main-window.png",
              doc + "docs/results-view.png", doc + "docs/WINDOWS.md", doc + "docs/tolvane-soak.md",
              doc + "docs/tolvane-soak.schema.json", doc + "sim/README.md"}
    if man_pages:
        files.add(f"share/man/man1/{program}.1.gz")
    return files


def check_readme_links(doc_dir):
    """Every relative link of the installed README leads to an installed file."""
    with open(os.path.join(doc_dir, "README.md")) as f:
        links = re.findall(r"\]\(([^)#\s]+)", f.read())
    relative = [link for link in links if "://" not in link and not link.startswith("mailto:")]
    check(relative, f"{doc_dir}/README.md has no relative links")
    missing = sorted({link for link in relative
                      if not os.path.exists(os.path.join(doc_dir, link))})
    check(not missing, f"{doc_dir}/README.md links to what is not installed: {missing}")


def expected_components(args, etc, units):
    """The files of each component, relative to the prefix (etc and units: where the service's
    files go, relative to the prefix's root)."""
    standin = os.path.join(args.standin_dir, LIBRARY)
    components = {"standin": {standin} | doc_files("tolvane-standin", args.man_pages)}
    if "tolvane-soak" in args.programs:
        components["soak"] = ({os.path.join(args.bin_dir, "tolvane-soak"),
                               "share/doc/tolvane-soak/examples/tolvane-soak.rules.yml"}
                              | doc_files("tolvane-soak", args.man_pages, "tolvane-soak"))
        components["soak"] |= {os.path.join(units, "tolvane-soak@.service"),
                               os.path.join(units, "tolvane-soak@.timer"),
                               os.path.join(etc, "default/tolvane-soak")}
    if "tolvane" in args.programs:
        components["tolvane"] = ({os.path.join(args.bin_dir, "tolvane"),
                                  "share/applications/tolvane.desktop",
                                  "share/icons/hicolor/scalable/apps/tolvane.svg"}
                                 | doc_files("tolvane", args.man_pages, "tolvane"))
    return components


def check_programs(args, prefix, standin, scratch):
    """Starts each installed program as its package's user would. Returns False when a check
    was left out because a tool is missing."""
    workdir = os.path.join(scratch, "work")
    os.mkdir(workdir)
    complete = True
    for program in args.programs:
        path = os.path.join(prefix, args.bin_dir, program)
        check_version(path, args.version)
        if args.man_pages:
            check_man_page(os.path.join(prefix, "share/man/man1", program + ".1.gz"), path)
        check_readme_links(os.path.join(prefix, "share/doc", program))
    if "tolvane" in args.programs:
        program = os.path.join(prefix, args.bin_dir, "tolvane")
        check_window_help(program, workdir)
        check_finds_standin(program, standin, workdir)
        # Another build of the library named by LD_LIBRARY_PATH comes before the stand-in.
        other = os.path.join(scratch, "other")
        os.mkdir(other)
        shutil.copy(standin, other)
        mapped = loaded_library(program, workdir, clean_env(LD_LIBRARY_PATH=other))
        check(os.path.dirname(os.path.realpath(mapped)) == os.path.realpath(other),
              f"with LD_LIBRARY_PATH={other} the program loaded {mapped}")
        complete = check_results_view(program, workdir) and complete
    if "tolvane-soak" in args.programs:
        check_soak_list(os.path.join(prefix, args.bin_dir, "tolvane-soak"), workdir)
    return complete


def tree(args, scratch):
    root = lambda destdir: os.path.join(destdir, args.prefix.lstrip("/"))
    # Below any prefix but /usr the service's files stay under the prefix.
    if args.prefix == "/usr":
        etc, units = "../etc", "../lib/systemd/system"
    else:
        etc, units = "etc", "lib/systemd/system"
    expected = expected_components(args, etc, units)

    # Everything, then each component alone, each from a directory of its own, where the install
    # leaves nothing.
    installs = {}
    for component in ["", *expected]:
        destdir = os.path.join(scratch, component or "all")
        command = [args.cmake, "--install", args.build_dir]
        if component:
            command += ["--component", component]
        started_in = os.path.join(scratch, f"cwd-{component or 'all'}")
        os.mkdir(started_in)
        run(command, env=dict(os.environ, DESTDIR=destdir), cwd=started_in)
        check(not os.listdir(started_in),
              f"{' '.join(command)} left {os.listdir(started_in)} in its working directory")
        # Relative to the prefix, so that what an install puts outside it reads "../etc/...".
        installs[component] = {os.path.relpath(os.path.join(destdir, f), root(destdir))
                               for f in files_under(destdir)}
    for component, files in expected.items():
        files = {os.path.normpath(f) for f in files}
        check(installs[component] == files,
              f"the {component} component installs {sorted(installs[component])}, "
              f"expected {sorted(files)}")
    union = set().union(*(installs[c] for c in expected))
    check(installs[""] == union, f"a full install holds {sorted(installs[''])}, not the "
                                 f"components' {sorted(union)}")

    prefix = root(os.path.join(scratch, "all"))
    if "tolvane" in args.programs:
        with open(os.path.join(prefix, "share/applications/tolvane.desktop")) as entry:
            keys = dict(line.rstrip("\n").split("=", 1) for line in entry if "=" in line)
        check(keys.get("Exec", "").split()[0] == "tolvane" and keys.get("Icon") == "tolvane",
              f"the desktop entry does not start tolvane with its icon: {keys}")
    complete = True
    if "tolvane-soak" in args.programs:
        complete = check_service(os.path.normpath(os.path.join(prefix, units)),
                                 os.path.join(args.prefix, args.bin_dir),
                                 os.path.join(scratch, "all"))
        check_unit_runs(os.path.normpath(os.path.join(prefix, units)), os.path.join(scratch, "all"),
                        scratch)
    complete = check_programs(args, prefix, os.path.join(prefix, args.standin_dir, LIBRARY),
                              scratch) and complete
    return 0 if complete else SKIP


def control_field(package, name):
    return run(["dpkg-deb", "-f", package, name]).stdout.strip()


def deb(args, scratch):
    if shutil.which("dpkg-deb") is None or shutil.which("dpkg") is None:
        print("dpkg-deb is not installed")
        return SKIP
    out = os.path.join(scratch, "out")
    # cpack first brings the build up to date, which is quick once it is built.
    run([args.cpack, "-G", "DEB", "--config", os.path.join(args.build_dir, "CPackConfig.cmake"),
         "-B", out], timeout=580)
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    names = {"soak": "tolvane-soak", "tolvane": "tolvane", "standin": "tolvane-standin"}
    # Paths in a package are below /, the prefix being /usr.
    expected = expected_components(args, "../etc", "../lib/systemd/system")
    packages = {}
    for component, files in expected.items():
        name = names[component]
        package = os.path.join(out, f"{name}_{args.version}_{arch}.deb")
        check(os.path.isfile(package), f"no {os.path.basename(package)} in {os.listdir(out)}")
        packages[component] = package
        check(control_field(package, "Package") == name, f"{package}: Package")
        check(control_field(package, "Version") == args.version, f"{package}: Version")
        check(control_field(package, "Architecture") == arch, f"{package}: Architecture")
        check("@" in control_field(package, "Maintainer"), f"{package}: Maintainer")
        check(control_field(package, "Description"), f"{package}: no Description")
        depends = {d.split()[0] for d in control_field(package, "Depends").split(", ") if d}
        needed = {"libc6", "libstdc++6"}
        if component == "tolvane":
            needed |= {"libqt6core6", "libqt6gui6", "libqt6widgets6", "libqt6charts6",
                       "libqt6svg6"}
        check(needed <= depends, f"{name} Depends: {sorted(depends)} lacks "
                                 f"{sorted(needed - depends)}")
        if component != "tolvane":
            qt = sorted(d for d in depends if "qt" in d)
            check(not qt, f"{name} depends on Qt: {qt}")
        run(["dpkg-deb", "-I", package])  # the whole control part reads back

        listing = run(["dpkg-deb", "-c", package]).stdout.splitlines()
        packaged = {os.path.normpath(line.split()[-1]) for line in listing
                    if not line.startswith("d")}
        wanted = {os.path.normpath(os.path.join("usr", f)) for f in files}
        check(packaged == wanted, f"{name} holds {sorted(packaged)}, expected {sorted(wanted)}")
    if "soak" in packages:
        control = os.path.join(scratch, "control")
        run(["dpkg-deb", "-e", packages["soak"], control])
        with open(os.path.join(control, "conffiles")) as f:
            check(f.read().split() == ["/etc/default/tolvane-soak"],
                  "tolvane-soak's options file is not its one conffile")
        check_maintainer_scripts(control)
    if "standin" in packages:
        control = os.path.join(scratch, "standin-control")
        run(["dpkg-deb", "-e", packages["standin"], control])
        scripts = sorted(set(os.listdir(control)) & {"preinst", "postinst", "prerm", "postrm"})
        check(not scripts, f"tolvane-standin has maintainer scripts {scripts}: its library is "
                           "private, nothing to do on install or removal")

    complete = True
    if shutil.which("lintian") is None:
        print("lintian is not installed (Debian package lintian; scripts/setup.sh installs it)")
        complete = False
    else:
        result = subprocess.run(["lintian", "--fail-on", "error,warning", *packages.values()],
                                capture_output=True, text=True, timeout=600)
        errors = [line for line in result.stdout.splitlines() if line.startswith(("E:", "W:"))]
        check(result.returncode == 0 and not errors,
              f"lintian ended with {result.returncode}:\n{result.stdout}{result.stderr}")

    unpacked = os.path.join(scratch, "unpacked")
    for package in packages.values():
        run(["dpkg-deb", "-x", package, unpacked])
    if "soak" in packages:
        complete = check_service(os.path.join(unpacked, "lib/systemd/system"), "/usr/bin",
                                 unpacked) and complete
        check_unit_runs(os.path.join(unpacked, "lib/systemd/system"), unpacked, scratch)
    prefix = os.path.join(unpacked, "usr")
    complete = check_programs(args, prefix, os.path.join(prefix, args.standin_dir, LIBRARY),
                              scratch) and complete
    return 0 if complete else SKIP


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=("tree", "deb"))
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--prefix", required=True, help="CMAKE_INSTALL_PREFIX")
    parser.add_argument("--bin-dir", required=True, help="CMAKE_INSTALL_BINDIR")
    parser.add_argument("--standin-dir", required=True, help="the stand-in's directory")
    parser.add_argument("--version", required=True)
    parser.add_argument("--programs", required=True, help="programs built, ;-separated")
    parser.add_argument("--man-pages", required=True, choices=("ON", "OFF"),
                        help="whether the build made manual pages")
    args = parser.parse_args()
    args.programs = [p for p in args.programs.split(";") if p]
    args.man_pages = args.man_pages == "ON"

    scratch = tempfile.mkdtemp(prefix="tolvane-install-")
    try:
        status = tree(args, scratch) if args.mode == "tree" else deb(args, scratch)
    except (Failure, e2e_support.Failure) as failure:
        print(f"FAIL: {failure}")
        print(f"(scratch directory kept: {scratch})")
        return 1
    shutil.rmtree(scratch, ignore_errors=True)
    if status == SKIP:
        print("SKIP: the checks above were left out for a missing tool; the rest passed")
        return SKIP
    if not args.man_pages:
        print("SKIP: help2man is not installed, so the build made no manual pages "
              "(scripts/setup.sh installs it); the rest passed")
        return SKIP
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
