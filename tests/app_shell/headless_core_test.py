#!/usr/bin/python3
"""The program users start is a launcher that loads nothing but the C library: `--headless` goes
on in the core beside it, which has no GUI library, and a desktop run in the desktop program."""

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

    def test_a_one_call_run_loads_no_library_only_some_commands_use(self):
        # What the build's own shared libraries need is loaded with them, so only the release
        # layout (one program, no libambrel_*.so) shows what the core loads by itself.
        if any(name.startswith("libambrel_") for name in needed(core())):
            self.skipTest("the core links the build's shared libraries")
        home = headless.Home()
        try:
            proc = subprocess.Popen([str(core()), "--headless"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, env=home.env({"LD_DEBUG": "files"}))
            stdout, stderr = proc.communicate(b'{"id":1,"cmd":"linux_session_type"}\n', timeout=60)
        finally:
            home.cleanup()
        self.assertEqual(stdout, b'{"id":1,"ok":"unknown"}\n')
        # The loader's lines of the core itself, not of the helpers it starts.
        loaded = set(re.findall(rf"^\s*{proc.pid}:\s+file=(\S+) \[0\];", stderr.decode(errors="replace"), re.M))
        # OCR, PDF, audio, the cookie jar, the keyring, archives, the image codecs and the crash
        # reports' readers load on first use.
        for lazy in ("libtesseract.so.5", "liblept.so.5", "libqpdf.so.29", "libpulse.so.0", "libsoup-3.0.so.0",
                     "libsecret-1.so.0", "libarchive.so.13", "libcurl.so.4", "libmagic.so.1", "libzip.so.4",
                     "libgdk_pixbuf-2.0.so.0", "libdw.so.1"):
            self.assertNotIn(lazy, loaded)
        self.assertIn("libglib-2.0.so.0", loaded)  # proves the pattern reads the loader's lines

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


if __name__ == "__main__":
    headless.unittest_main()
