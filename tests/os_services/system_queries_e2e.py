#!/usr/bin/env python3
"""The system queries through the real program: memory against free(1), the proxy answer, and
the idle time on a private X server driven by xdotool."""

import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
import desktop  # noqa: E402
import headless  # noqa: E402


class Program:
    """One headless program in a fresh home; calls are answered one after the other."""

    def __init__(self, display=None):
        self.s = headless.Session(extra_env={"DISPLAY": display} if display else None)

    def call(self, cmd, args=None):
        return self.s.call(cmd, args or {}, timeout=30)

    def close(self):
        self.s.close(timeout=30)
        self.s.__exit__(None, None, None)


class SystemQueriesTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.env = {"PATH": "/usr/bin:/bin", "HOME": self.tmp.name}

    def tearDown(self):
        self.tmp.cleanup()

    def test_memory_and_proxy(self):
        prog = Program()
        try:
            total = int(subprocess.run(["free", "-b"], capture_output=True, text=True).stdout.splitlines()[1].split()[1])
            self.assertEqual(prog.call("vizari_cli_total_memory"), {"id": 1, "ok": total})
            for url in ("", "http://[bad", "https://api.example/v1"):
                self.assertEqual(prog.call("resolve_system_proxy", {"url": url})["ok"],
                                 {"proxyUrl": None, "noProxy": None})
            self.assertIn("expected a string", prog.call("resolve_system_proxy", {"url": 5})["err"])
        finally:
            prog.close()

    def test_idle_without_a_display(self):
        prog = Program()
        try:
            self.assertEqual(prog.call("system_idle_seconds")["err"], "Leerlaufzeit nicht verfügbar")
        finally:
            prog.close()

    def test_idle_follows_input_on_a_real_x_server(self):
        display = desktop.Display(with_wm=False)
        try:
            env = dict(self.env, DISPLAY=display.name)
            prog = Program(display.name)
            try:
                # Idle first, so that an answer which ignored the key would exceed the time since it.
                time.sleep(1.5)
                pressed = time.monotonic()
                subprocess.run(["xdotool", "key", "shift"], env=env, check=True)
                first = prog.call("system_idle_seconds")["ok"]
                self.assertLess(first, time.monotonic() - pressed + 0.25)
                time.sleep(1.5)  # the idle time is the X server's clock: only real time makes it grow
                later = prog.call("system_idle_seconds")["ok"]
                self.assertGreaterEqual(later, 1.4)
            finally:
                prog.close()
        finally:
            display.close()

if __name__ == "__main__":
    unittest.main()
