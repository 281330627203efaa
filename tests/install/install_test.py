"""The installed programs as a packager and a user get them, on Linux.

  install_test.py tree ...  cmake --install with DESTDIR: the layout, each component alone, and
                            the installed programs started from there, finding the installed
                            stand-in (and LD_LIBRARY_PATH still winning over it)
  install_test.py deb ...   cpack -G DEB: the package's fields and files, and the program
                            unpacked from it finding the packaged stand-in

The window program is started on Qt's offscreen platform, and which device library it loaded is
read from /proc/<pid>/maps, so no display is needed.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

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


def tree(args, scratch):
    root = lambda destdir: os.path.join(destdir, args.prefix.lstrip("/"))

    # Everything, then each component alone.
    installs = {}
    for component in ("", "tolvane", "standin"):
        destdir = os.path.join(scratch, component or "all")
        command = [args.cmake, "--install", args.build_dir]
        if component:
            command += ["--component", component]
        run(command, env=dict(os.environ, DESTDIR=destdir))
        installs[component] = files_under(root(destdir))

    standin = os.path.join(args.standin_dir, LIBRARY)
    programs = {os.path.join(args.bin_dir, p) for p in args.programs}
    desktop = {"share/applications/tolvane.desktop",
               "share/icons/hicolor/scalable/apps/tolvane.svg"} if "tolvane" in args.programs \
        else set()
    check(installs["standin"] == {standin},
          f"the standin component installs {sorted(installs['standin'])}, expected {standin}")
    expected = programs | desktop | {"share/doc/tolvane/README.md"}
    check(installs["tolvane"] == expected,
          f"the tolvane component installs {sorted(installs['tolvane'])}, "
          f"expected {sorted(expected)}")
    check(installs[""] == installs["tolvane"] | installs["standin"],
          f"a full install holds {sorted(installs[''])}, not the two components")

    prefix = root(os.path.join(scratch, "all"))
    if desktop:
        with open(os.path.join(prefix, "share/applications/tolvane.desktop")) as entry:
            keys = dict(line.rstrip("\n").split("=", 1) for line in entry if "=" in line)
        check(keys.get("Exec", "").split()[0] == "tolvane" and keys.get("Icon") == "tolvane",
              f"the desktop entry does not start tolvane with its icon: {keys}")

    workdir = os.path.join(scratch, "work")
    os.mkdir(workdir)
    for program in args.programs:
        check_version(os.path.join(prefix, args.bin_dir, program), args.version)
    if "tolvane" in args.programs:
        program = os.path.join(prefix, args.bin_dir, "tolvane")
        check_finds_standin(program, os.path.join(prefix, standin), workdir)
        # Another build of the library named by LD_LIBRARY_PATH comes before the stand-in.
        other = os.path.join(scratch, "other")
        os.mkdir(other)
        shutil.copy(os.path.join(prefix, standin), other)
        mapped = loaded_library(program, workdir, clean_env(LD_LIBRARY_PATH=other))
        check(os.path.dirname(os.path.realpath(mapped)) == os.path.realpath(other),
              f"with LD_LIBRARY_PATH={other} the program loaded {mapped}")
    if "tolvane-soak" in args.programs:
        check_soak_list(os.path.join(prefix, args.bin_dir, "tolvane-soak"), workdir)


def deb(args, scratch):
    if shutil.which("dpkg-deb") is None or shutil.which("dpkg") is None:
        print("dpkg-deb is not installed")
        return SKIP
    out = os.path.join(scratch, "out")
    # cpack first brings the build up to date, which is quick once it is built.
    run([args.cpack, "-G", "DEB", "--config", os.path.join(args.build_dir, "CPackConfig.cmake"),
         "-B", out], timeout=280)
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    package = os.path.join(out, f"tolvane_{args.version}_{arch}.deb")
    check(os.path.isfile(package), f"no {os.path.basename(package)} in {os.listdir(out)}")

    fields = {}
    for name in ("Package", "Version", "Architecture", "Maintainer", "Depends", "Description"):
        fields[name] = run(["dpkg-deb", "-f", package, name]).stdout.strip()
    check(fields["Package"] == "tolvane", f"Package: {fields['Package']}")
    check(fields["Version"] == args.version, f"Version: {fields['Version']}")
    check(fields["Architecture"] == arch, f"Architecture: {fields['Architecture']}")
    check("@" in fields["Maintainer"], f"Maintainer: {fields['Maintainer']}")
    check(fields["Description"], "no Description")
    depends = {d.split()[0] for d in fields["Depends"].split(", ") if d}
    needed = {"libc6", "libstdc++6"}
    if "tolvane" in args.programs:
        needed |= {"libqt6core6", "libqt6gui6", "libqt6widgets6"}
    check(needed <= depends, f"Depends: {fields['Depends']} lacks {sorted(needed - depends)}")
    run(["dpkg-deb", "-I", package])  # the whole control part reads back

    listing = run(["dpkg-deb", "-c", package]).stdout.splitlines()
    packaged = {line.split()[-1] for line in listing if not line.startswith("d")}
    usr = lambda path: "./usr/" + path
    expected = {usr(os.path.join(args.bin_dir, p)) for p in args.programs}
    expected |= {usr(os.path.join(args.standin_dir, LIBRARY)), usr("share/doc/tolvane/README.md")}
    if "tolvane" in args.programs:
        expected |= {usr("share/applications/tolvane.desktop"),
                     usr("share/icons/hicolor/scalable/apps/tolvane.svg")}
    check(packaged == expected,
          f"the package holds {sorted(packaged)}, expected {sorted(expected)}")

    unpacked = os.path.join(scratch, "unpacked")
    run(["dpkg-deb", "-x", package, unpacked])
    workdir = os.path.join(scratch, "work")
    os.mkdir(workdir)
    for program in args.programs:
        check_version(os.path.join(unpacked, "usr", args.bin_dir, program), args.version)
    if "tolvane" in args.programs:
        check_finds_standin(os.path.join(unpacked, "usr", args.bin_dir, "tolvane"),
                            os.path.join(unpacked, "usr", args.standin_dir, LIBRARY), workdir)
    return 0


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
    args = parser.parse_args()
    args.programs = [p for p in args.programs.split(";") if p]

    scratch = tempfile.mkdtemp(prefix="tolvane-install-")
    try:
        status = tree(args, scratch) if args.mode == "tree" else deb(args, scratch)
    except Failure as failure:
        print(f"FAIL: {failure}")
        print(f"(scratch directory kept: {scratch})")
        return 1
    shutil.rmtree(scratch, ignore_errors=True)
    if status == SKIP:
        return SKIP
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
