#!/usr/bin/python3
"""The program users start is a launcher that loads nothing but the C library: `--headless` goes
on in the core beside it, which has no GUI library, and a desktop run in the desktop program."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "e2e"))
import headless  # noqa: E402

# The toolkit's libraries; gdk-pixbuf (libgdk_pixbuf) is an image loader the core keeps.
GUI_LIBRARY = re.compile(r"^\s*(libgtk-|libgdk-|libwebkit2gtk|libjavascriptcoregtk)", re.M)


def libraries(program) -> str:
    out = subprocess.run(["ldd", str(program)], capture_output=True, text=True, check=True).stdout
    return out


def desktop_program() -> Path:
    return Path(os.environ["AMBREL_DESKTOP_BIN"])


def core() -> Path:
    return Path(os.environ["AMBREL_CORE_BIN"])


def needed(program) -> set[str]:
    out = subprocess.run(["readelf", "-d", str(program)], capture_output=True, text=True, check=True).stdout
    return set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out))


def desktop_program_from_launcher() -> str:
    """Where the launcher looks for the desktop program, relative to its own folder."""
    return os.path.relpath(desktop_program(), Path(headless.binary()).parent)


class Core(unittest.TestCase):
    def test_the_core_links_no_gui_library(self):
        found = GUI_LIBRARY.findall(libraries(core()))
        self.assertEqual(found, [], libraries(core()))

    def test_the_launcher_needs_only_the_c_library(self):
        # The sanitizer build adds its run-time libraries to every program.
        sanitizers = {"libasan.so.8", "libubsan.so.1"}
        self.assertEqual(needed(headless.binary()) - sanitizers, {"libc.so.6"})

    def test_the_desktop_program_is_what_links_them(self):
        # Proves the pattern above names the libraries the toolkit really loads.
        found = {name.strip() for name in GUI_LIBRARY.findall(libraries(desktop_program()))}
        self.assertEqual(found, {"libgtk-", "libgdk-", "libwebkit2gtk", "libjavascriptcoregtk"})

    def test_one_call_runs_headless(self):
        result = headless.run([{"id": 1, "cmd": "linux_session_type"}], extra_env={"XDG_SESSION_TYPE": None})
        self.assertEqual(result.returncode, 0, result.describe())
        self.assertEqual(result.lines, ['{"id":1,"ok":"unknown"}'], result.describe())

    def test_a_headless_run_goes_on_in_the_core(self):
        with headless.Session() as s:
            self.assertEqual(s.call("linux_session_type")["id"], 1)
            self.assertEqual(os.path.realpath(f"/proc/{s.proc.pid}/exe"), os.path.realpath(core()))


class Launcher(unittest.TestCase):
    def run_desktop(self, program, env_extra=None):
        home = headless.Home()
        self.addCleanup(home.cleanup)
        env = home.env({"DISPLAY": None, "WAYLAND_DISPLAY": None, **(env_extra or {})})
        return subprocess.run([str(program)], capture_output=True, text=True, env=env, cwd=home.home, timeout=60)

    def test_a_desktop_run_goes_on_in_the_desktop_program(self):
        # Without a display only the desktop program's GTK back end says so.
        result = self.run_desktop(headless.binary())
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("ambrel-desktop: cannot open a display (is DISPLAY set?)", result.stderr)

    def test_without_the_desktop_program_a_desktop_run_fails(self):
        folder = Path(tempfile.mkdtemp(prefix="ambrel-launcher-"))
        self.addCleanup(shutil.rmtree, folder, True)
        (folder / "bin").mkdir()
        launcher = folder / "bin" / "ambrel-desktop"
        shutil.copy2(headless.binary(), launcher)
        result = self.run_desktop(launcher)
        self.assertEqual(result.returncode, 1, result.stderr)
        missing = Path(os.path.normpath(folder / "bin" / desktop_program_from_launcher()))
        self.assertEqual(result.stderr,
                         f"ambrel-desktop: cannot start the desktop program {missing}: No such file or directory\n")


    def test_start_at_login_goes_through_the_launcher(self):
        # The desktop program answers headless runs too; its entry must still name the launcher.
        home = headless.Home()
        self.addCleanup(home.cleanup)
        with mock.patch.dict(os.environ, {"AMBREL_BIN": str(desktop_program())}):
            result = headless.run([{"id": 1, "cmd": "plugin:autostart|enable"}], home=home)
        self.assertEqual(result.answer(1), '{"id":1,"ok":null}', result.describe())
        entry = (home.config / "autostart" / "dev.ambrel.desktop.desktop").read_text()
        exec_line = [line for line in entry.splitlines() if line.startswith("Exec=")][0]
        self.assertEqual(exec_line, f'Exec="{os.path.realpath(headless.binary())}" --autostart')



def alive(pid: int) -> bool:
    """Whether the process runs (a zombie counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def run_with(home, env, talk):
    """Runs the program headless in `home` with `env` added; `talk(proc)` does the exchange and
    closes its input; the program must then end with status 0."""
    proc = subprocess.Popen([headless.binary(), "--headless"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=home.env(env))
    try:
        result = talk(proc)
        assert proc.wait(timeout=60) == 0, "the program failed"
        return result
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()


class LoginShellPath(unittest.TestCase):
    """The login shell's PATH is probed beside start-up: a call that starts no child never waits
    for the user's shell, and neither does the way out."""

    def test_a_call_that_starts_no_child_answers_while_the_shell_still_runs(self):
        home = headless.Home()
        try:
            # A shell whose start-up files never finish: it says who it is, then blocks on a FIFO
            # nobody writes.
            fifo = home.root / "never"
            os.mkfifo(fifo)
            pid_file = home.root / "shell.pid"
            shell = home.root / "shell"
            shell.write_text(f"#!/bin/sh\necho $$ > {pid_file}.tmp && mv {pid_file}.tmp {pid_file}\nexec cat {fifo}\n")
            shell.chmod(0o755)
            def talk(proc):
                proc.stdin.write(b'{"id":1,"cmd":"linux_session_type"}\n')
                proc.stdin.flush()
                self.assertEqual(proc.stdout.readline(), b'{"id":1,"ok":"unknown"}\n')
                # The answer did not wait for the shell, nor for the probe's 3 s limit to kill it:
                # the shell has not started yet or still runs.
                if pid_file.exists():
                    self.assertTrue(alive(int(pid_file.read_text())), "the answer came only after the shell had ended")
                proc.stdin.close()

            run_with(home, {"SHELL": str(shell)}, talk)
            # Leaving stopped the probe and its shell.
            if pid_file.exists():
                self.assertFalse(alive(int(pid_file.read_text())), "the shell outlived the program")
        finally:
            home.cleanup()

    def test_a_command_that_looks_on_path_waits_for_the_shell(self):
        home = headless.Home()
        try:
            login_bin = home.root / "login-bin"
            login_bin.mkdir()
            (login_bin / "uvx").write_text("#!/bin/sh\nexit 0\n")
            (login_bin / "uvx").chmod(0o755)
            # The shell answers only once the test lets it, after the call was sent.
            release = home.root / "release"
            os.mkfifo(release)
            shell = home.root / "shell"
            shell.write_text(f"#!/bin/sh\nread go < {release}\necho {login_bin}\n")
            shell.chmod(0o755)
            empty = home.root / "empty"
            empty.mkdir()
            def talk(proc):
                proc.stdin.write(b'{"id":1,"cmd":"local_mcp_check_runtime","args":{"runtime":"python"}}\n')
                proc.stdin.flush()
                with open(release, "w") as f:
                    f.write("go\n")
                answer = json.loads(proc.stdout.readline())
                proc.stdin.close()
                return answer

            answer = run_with(home, {"SHELL": str(shell), "PATH": str(empty)}, talk)
            self.assertEqual(answer["ok"]["path"], str(login_bin / "uvx"), answer)
        finally:
            home.cleanup()


if __name__ == "__main__":
    headless.unittest_main()
