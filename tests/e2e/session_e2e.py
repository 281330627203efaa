#!/usr/bin/env python3
"""The end of the desktop session around the built program, on a virtual X display, with a session
manager of our own (session_manager_stub) that the program registers with.

During a run: the manager asks for a save before a shutdown. By the time the program answers that
it is done, the run must be stopped and its final log on disk, alone (the provisional log gone),
agreeing with what the stand-in's record says the run completed; the program then ends with
status 0, by itself or when told to die.

While idle: the same save changes nothing on disk, and the program ends with status 0 when the
manager tells it to die.

Usage: session_e2e.py <path of the tolvane program> <path of session_manager_stub>
Exits 77 (skipped) when Xvfb or xdotool is not installed.
"""

import os
import select
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from e2e_support import (Failure, display_env, log_agrees_with_record, run_e2e,  # noqa: E402
                         start_program, start_xvfb, stop, wait_for_tests_and_provisional)
from signal_e2e import STALL_EVERY_TEST, TESTS_BEFORE_SIGNAL, final_log_only  # noqa: E402


class Manager:
    """The stub session manager: commands in, one line per event out."""

    def __init__(self, path):
        self.process = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        start_new_session=True)
        self.pending = b""
        line = self.expect("SESSION_MANAGER=")
        self.address = line.split("=", 1)[1]

    def line(self, deadline):
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            fd = self.process.stdout.fileno()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                return None
            chunk = os.read(fd, 4096)
            if not chunk:
                return ""
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode()

    def expect(self, prefix, timeout=60):
        """The next line, which must start with prefix; a hang guard only."""
        deadline = time.monotonic() + timeout
        while True:
            line = self.line(deadline)
            if line is None:
                raise Failure(f"the session manager did not say {prefix!r} within {timeout} s")
            if not line:
                raise Failure(f"the session manager ended before saying {prefix!r}")
            if line.startswith(prefix):
                return line
            if line != "interact":  # granted at once; the program asks nothing when all is well
                raise Failure(f"the session manager said {line!r}, not {prefix!r}")

    def send(self, command):
        """False when the manager had already ended, as it does when its client has gone."""
        try:
            self.process.stdin.write(command.encode() + b"\n")
            self.process.stdin.flush()
            return True
        except BrokenPipeError:
            return False

    def end(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        for pipe in (self.process.stdin, self.process.stdout):
            try:
                pipe.close()
            except BrokenPipeError:
                pass


def start(path, manager_path, env, workdir, name, sim):
    manager = Manager(manager_path)
    program = start_program(path, dict(env, SESSION_MANAGER=manager.address), workdir, name, sim)
    manager.expect("registered")
    return manager, program


def session_ends_during_run(path, manager_path, env, workdir):
    manager, program = start(path, manager_path, env, workdir, "run", STALL_EVERY_TEST)
    try:
        program.start_run(auto_reset=True)
        wait_for_tests_and_provisional(program, TESTS_BEFORE_SIGNAL)
        manager.send("save-shutdown")
        done = manager.expect("save-yourself-done")
        if done != "save-yourself-done 1":
            raise Failure(f"the program answered {done!r}")
        # Checked before the program may end: the log must be there when it says it is done.
        log = final_log_only(program, "session end")
        table = log_agrees_with_record(program, log, "session end")
        # The program may end by itself once its window is closed; if not, the session's end
        # tells it to.
        if program.process.poll() is None:
            manager.send("die")
        code = program.wait_exit("the end of the session")
        if code != 0:
            raise Failure(f"session end: the program ended with {code}")
        if program.files() != [log]:
            raise Failure(f"session end: files changed after the save: {program.files()}")
        print(f"session end during a run: {log!r} was on disk when the program said it was done, "
              f"{sum(t for t, _ in table.values())} tests, agreeing with the record; status 0")
    finally:
        program.kill()
        manager.end()


def session_ends_while_idle(path, manager_path, env, workdir):
    manager, program = start(path, manager_path, env, workdir, "idle", STALL_EVERY_TEST)
    try:
        manager.send("save-shutdown")
        done = manager.expect("save-yourself-done")
        if done != "save-yourself-done 1":
            raise Failure(f"the program answered {done!r}")
        if program.process.poll() is not None:
            raise Failure(f"idle: the program ended at the save, with {program.process.returncode}")
        if not manager.send("die"):
            raise Failure("idle: the session manager ended before it could tell the program to die")
        code = program.wait_exit("the manager told it to die")
        if code != 0:
            raise Failure(f"idle: the program ended with {code}")
        if program.files():
            raise Failure(f"idle: files written without a run: {program.files()}")
        print("session end while idle: nothing written; status 0 when told to die")
    finally:
        program.kill()
        manager.end()


def run(path, manager_path, workdir):
    xvfb, display = start_xvfb(workdir)
    try:
        env = display_env(display)
        session_ends_during_run(path, manager_path, env, workdir)
        session_ends_while_idle(path, manager_path, env, workdir)
    finally:
        stop(xvfb)


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    return run_e2e("tolvane-session-", lambda workdir: run(
        os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), workdir))


if __name__ == "__main__":
    sys.exit(main())
