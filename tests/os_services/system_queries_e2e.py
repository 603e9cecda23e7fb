#!/usr/bin/env python3
"""The system queries through the real program: memory against free(1), the proxy answer, and
the idle time on a private X server driven by xdotool."""

import json
import os
import subprocess
import tempfile
import time
import unittest

BIN = os.environ["AMBREL_BIN"]


class Program:
    """One headless program; calls are answered in order of the lines sent."""

    def __init__(self, env):
        self.p = subprocess.Popen([BIN, "--headless"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, env=env)
        self.next_id = 0

    def call(self, cmd, args=None):
        self.next_id += 1
        self.p.stdin.write(json.dumps({"id": self.next_id, "cmd": cmd, "args": args or {}}) + "\n")
        self.p.stdin.flush()
        while True:
            msg = json.loads(self.p.stdout.readline())
            if msg.get("id") == self.next_id:
                return msg

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=30)
        self.p.stdout.close()
        self.p.stderr.close()


class SystemQueriesTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.env = {"PATH": "/usr/bin:/bin", "HOME": self.tmp.name}

    def tearDown(self):
        self.tmp.cleanup()

    def test_memory_and_proxy(self):
        prog = Program(self.env)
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
        prog = Program(self.env)
        try:
            self.assertEqual(prog.call("system_idle_seconds")["err"], "Leerlaufzeit nicht verfügbar")
        finally:
            prog.close()

    def test_idle_follows_input_on_a_real_x_server(self):
        r, w = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-screen", "0", "640x480x24"],
                                pass_fds=(w,), stderr=subprocess.DEVNULL)
        os.close(w)
        try:
            with os.fdopen(r) as f:
                display = ":" + f.readline().strip()
            env = dict(self.env, DISPLAY=display)
            prog = Program(env)
            try:
                # Idle first, so that an answer which ignored the key would exceed the time since it.
                time.sleep(1.5)
                pressed = time.monotonic()
                subprocess.run(["xdotool", "key", "shift"], env=env, check=True)
                first = prog.call("system_idle_seconds")["ok"]
                self.assertLess(first, time.monotonic() - pressed + 0.25)
                time.sleep(1.5)
                later = prog.call("system_idle_seconds")["ok"]
                self.assertGreaterEqual(later, 1.4)
            finally:
                prog.close()
        finally:
            xvfb.terminate()
            xvfb.wait(timeout=10)


if __name__ == "__main__":
    unittest.main()
