"""The runtime folder desktop.py gives a GUI test: its own, set before the session bus and the
accessibility bus start, and inherited by every process the test starts; the program gets one of
its home's. Runs under dbus-run-session, as the GUI tests do."""

import os
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop  # noqa: E402


def environ_of(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        pairs = [entry.split(b"=", 1) for entry in f.read().split(b"\0") if b"=" in entry]
    return {k.decode(): v.decode() for k, v in pairs}


class RuntimeFolderTest(unittest.TestCase):
    def setUp(self):
        self.runtime = os.environ.get("XDG_RUNTIME_DIR", "")

    def test_the_folder_is_private_to_this_run(self):
        self.assertTrue(self.runtime, "no XDG_RUNTIME_DIR")
        info = os.stat(self.runtime)
        self.assertTrue(stat.S_ISDIR(info.st_mode))
        self.assertEqual(info.st_uid, os.getuid())
        self.assertEqual(stat.S_IMODE(info.st_mode), 0o700)
        self.assertNotEqual(os.path.realpath(self.runtime), f"/run/user/{os.getuid()}")

    def test_the_accessibility_bus_keeps_its_socket_there(self):
        self.assertTrue(self.runtime, "no XDG_RUNTIME_DIR")
        answer = subprocess.run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                                 "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress"],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(answer.returncode, 0, answer.stderr)
        self.assertIn(f"unix:path={os.path.join(self.runtime, '')}", answer.stdout)

    def test_the_display_and_the_window_manager_share_it_and_each_home_has_its_own(self):
        self.assertTrue(self.runtime, "no XDG_RUNTIME_DIR")
        display = desktop.Display()
        self.addCleanup(display.close)
        for process in (display.xvfb, display.wm):
            self.assertEqual(environ_of(process.pid).get("XDG_RUNTIME_DIR"), self.runtime)
        folders = []
        for _ in range(2):
            home = desktop.TempHome()
            self.addCleanup(home.close)
            folders.append(desktop.app_env(display, home.path)["XDG_RUNTIME_DIR"])
            self.assertEqual(stat.S_IMODE(os.stat(folders[-1]).st_mode), 0o700)
        self.assertNotEqual(folders[0], folders[1])

    def test_without_a_session_bus_the_folder_is_set_and_removed_at_the_end(self):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "AMBREL_E2E_PRIVATE_RUNTIME")}
        here = os.path.dirname(os.path.abspath(__file__))
        run = subprocess.run([sys.executable, "-c", "import os, sys; sys.path.insert(0, sys.argv[1]); import desktop; "
                              "print(os.environ['XDG_RUNTIME_DIR'], oct(os.stat(os.environ['XDG_RUNTIME_DIR']).st_mode))",
                              here], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        folder, mode = run.stdout.split()
        self.assertNotEqual(folder, self.runtime)
        self.assertEqual(int(mode, 8) & 0o777, 0o700)
        self.assertFalse(os.path.exists(folder))


if __name__ == "__main__":
    desktop.unittest_main()
