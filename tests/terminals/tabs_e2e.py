#!/usr/bin/env python3
"""Terminal tabs through the real program and a real bash: what the transcript shows (compared
with tmux on the same bytes), the exit event, kills, redaction, write limits and batching."""

import base64
import re
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from tabs_program import Leftovers, Program, headless, session_alive


def exit_of(tab_id):
    return lambda e: e["event"] == "code-pty-exit" and e["payload"]["id"] == tab_id


def pgrep(pattern):
    return subprocess.run(["pgrep", "-f", pattern], capture_output=True, text=True).stdout.split()


# Jobs a tab's shell leaves: a plain one, one that ignores the hang-up, a stopped one.
JOBS = "sleep 312.1 & nohup sleep 312.2 >/dev/null 2>&1 & sleep 312.3 & kill -STOP $!; echo pid=$$\n"


class TabsTest(unittest.TestCase):
    def setUp(self):
        self.home = headless.Home()
        self.g = self.home.root / "work"
        self.g.mkdir()
        self.env = {"SHELL": "/bin/bash", "PS1": "$ ", "TERM": "dumb"}

    def tearDown(self):
        self.home.cleanup()

    def program(self):
        return Program(self.home, grant=[self.g], extra_env=self.env)

    def test_transcript_exit_and_kill(self):
        (self.g / "a.txt").write_bytes(b"abcdef\rxy\n")
        (self.g / "b.txt").write_bytes(b"abc\b\bX\n")
        (self.g / "c.txt").write_bytes(b"a\tb\n")
        with self.program() as p:
            self.assertEqual(p.call("code_pty_spawn", {"cwd": str(self.g), "rows": 0, "cols": 0, "title": "  "}),
                             {"id": p.next_id, "ok": {"id": "1"}})
            self.assertEqual(p.call("code_pty_write", {"id": "1", "data": "cat a.txt b.txt c.txt\n"})["ok"], None)
            want = ["xycdef", "aXc", "a       b"]
            got = p.read_until("1", lambda r: all(w in r["lines"] for w in want))
            self.assertIsNone(got["title"])
            self.assertEqual(got["maxBufferedLines"], 2000)
            self.assertEqual(self.tmux_shows(["a.txt", "b.txt", "c.txt"])[:3], want)

            tabs = p.call("code_pty_list")["ok"]
            self.assertEqual([(t["id"], t["shell"], t["running"], t["default"]) for t in tabs],
                             [("1", "bash", None, True)])
            self.assertEqual(tabs[0]["cwd"], str(self.g.resolve()))

            p.output_of("1")
            self.assertEqual(p.call("code_pty_write", {"id": "1", "data": "echo bye-$((40+2)); exit\n"})["ok"], None)
            event = p.wait_event(exit_of("1"))
            self.assertEqual(event["payload"], {"id": "1", "exitCode": 0})
            self.assertIn(b"bye-42", p.output_of("1"))
            self.assertEqual(p.call("code_pty_list")["ok"], [])
            self.assertEqual(p.call("code_pty_write", {"id": "1", "data": "x"})["err"], "Terminal nicht gefunden.")

            self.assertEqual(p.call("code_pty_spawn", {"cwd": str(self.g), "rows": 24, "cols": 80})["ok"], {"id": "2"})
            p.call("code_pty_write", {"id": "2", "data": "sleep 100.125\n"})
            def running():
                tabs = p.call("code_pty_list")["ok"]
                return bool(tabs) and tabs[0]["running"] == "sleep"
            self.assertTrue(headless.wait_until(running, 20, 0.1), p.call("code_pty_list")["ok"])
            self.assertEqual(len(pgrep("sleep 100.125")), 1)
            self.assertEqual(p.call("code_pty_kill", {"id": "2"})["ok"], None)
            self.assertIsNotNone(p.wait_event(exit_of("2"))["payload"]["exitCode"])
            self.assertEqual(pgrep("sleep 100.125"), [])
            self.assertEqual(p.call("code_pty_kill", {"id": "2"})["ok"], None)
            self.assertEqual(p.close(), 0)

    def tmux_shows(self, files):
        """What a tmux pane shows after cat of the same files."""
        if not shutil.which("tmux"):
            self.skipTest("tmux missing")
        with tempfile.TemporaryDirectory() as d:
            sock = str(Path(d) / "sock")
            cmd = "cat " + " ".join(files) + "; tmux wait-for -S done; sleep 30"
            subprocess.run(["tmux", "-S", sock, "new-session", "-d", "-x", "120", "-y", "20", "-c", str(self.g), cmd],
                           check=True, env={"PATH": "/usr/bin:/bin", "TERM": "xterm-256color", "HOME": d})
            try:
                subprocess.run(["tmux", "-S", sock, "wait-for", "done"], timeout=20, check=True)
                shown = subprocess.run(["tmux", "-S", sock, "capture-pane", "-p"], capture_output=True, text=True,
                                       check=True).stdout
            finally:
                subprocess.run(["tmux", "-S", sock, "kill-server"], capture_output=True)
        return [line.rstrip() for line in shown.split("\n") if line.strip()]

    def test_redaction_grep_and_limits(self):
        (self.g / "key.pem").write_text("-----BEGIN RSA PRIVATE KEY-----\nAAAA\nBBBB\nCCCC\n-----END RSA PRIVATE KEY-----\n")
        (self.g / "secrets.txt").write_text("https://u:pw123456@h/x\nAuthorization: Bearer abcdefghijklmnopqrst\n"
                                            "API_KEY=abcdefghij\nAPI_KEY=abcdefg\n")
        (self.g / "log6.txt").write_text("an error here\n1\n2\n3\n4\n5\nERROR again\n")
        with self.program() as p:
            self.assertEqual(p.call("code_pty_spawn", {"cwd": str(self.g), "rows": 24, "cols": 200})["ok"], {"id": "1"})
            p.call("code_pty_write", {"id": "1", "data": "cat key.pem\n"})
            got = p.read_until("1", lambda r: any("-----END" in line for line in r["lines"]))
            i = next(n for n, line in enumerate(got["lines"]) if line.startswith("-----BEGIN"))
            self.assertEqual(got["lines"][i:i + 5], ["-----BEGIN RSA PRIVATE KEY-----", "[redacted]", "[redacted]",
                                                   "[redacted]", "-----END RSA PRIVATE KEY-----"])
            self.assertEqual(got["redactedLines"], 3)

            self.assertEqual(p.call("code_pty_spawn", {"cwd": str(self.g), "rows": 24, "cols": 200})["ok"], {"id": "2"})
            p.call("code_pty_write", {"id": "2", "data": "cat secrets.txt\n"})
            got = p.read_until("2", lambda r: "API_KEY=abcdefg" in r["lines"])
            for line in ["https://u:[redacted]@h/x", "Authorization: Bearer [redacted]", "API_KEY=[redacted]",
                         "API_KEY=abcdefg"]:
                self.assertIn(line, got["lines"])

            p.call("code_pty_write", {"id": "2", "data": "cat log6.txt\n"})
            p.read_until("2", lambda r: "ERROR again" in r["lines"])
            got = p.call("code_pty_read", {"tabId": " 2 ", "grep": "ERR"})["ok"]
            self.assertEqual(got["matches"], 2)
            self.assertEqual(got["grep"], "ERR")
            self.assertIn("--", got["lines"])

            too_big = "x" * 1048577
            self.assertEqual(p.call("code_pty_write", {"id": "nope", "data": too_big})["err"],
                             "Die Eingabe ist zu groß (maximal 1 MB pro Schreibvorgang).")
            err = p.call("code_pty_resize", {"id": "2", "rows": 70000, "cols": 10})["err"]
            self.assertIn("`rows`", err)
            self.assertEqual(p.call("code_pty_resize", {"id": "2", "rows": 0, "cols": 0})["ok"], None)
            self.assertEqual(p.call("code_pty_read", {"tabId": "5"})["err"],
                             "Terminal 5 ist nicht offen. Offene Terminals: 1, 2.")
            self.assertEqual(p.call("code_pty_read", {"grep": "g" * 257})["err"],
                             "`grep` darf höchstens 256 Zeichen lang sein.")
            self.assertEqual(p.close(), 0)

    def test_no_output_event_above_the_batch_ceiling(self):
        with self.program() as p:
            self.assertEqual(p.call("code_pty_spawn", {"cwd": str(self.g), "rows": 24, "cols": 80})["ok"], {"id": "1"})
            p.call("code_pty_write", {"id": "1", "data": "head -c 20000000 /dev/zero | base64; echo END-$((1+1))\n"})
            total, largest, tail = 0, 0, b""
            end = time.monotonic() + 240
            while b"END-2" not in tail:
                self.assertLess(time.monotonic(), end)
                e = p.wait_event(lambda e: e["event"] == "code-pty-output", timeout=120)
                data = base64.b64decode(e["payload"]["data"])
                total += len(data)
                largest = max(largest, len(data))
                tail = (tail + data)[-64:]
            self.assertGreater(total, 27_000_000)
            self.assertLessEqual(largest, 73727)
            p.close()

    def shell_with_jobs(self, p, tab_id):
        """Starts JOBS in the tab; the shell's process id, which is its session's."""
        self.assertEqual(p.call("code_pty_write", {"id": tab_id, "data": JOBS})["ok"], None)
        got = p.read_until(tab_id, lambda r: any(re.fullmatch(r"pid=\d+", l) for l in r["lines"]))
        sid = int(next(l for l in got["lines"] if re.fullmatch(r"pid=\d+", l))[4:])
        left = Leftovers("session", sid)
        self.addCleanup(left.kill)
        # the shell and its three jobs
        self.assertTrue(headless.wait_until(lambda: len(session_alive(sid)) >= 4, 10), session_alive(sid))
        left.note()
        return sid

    def test_a_tab_whose_shell_ends_takes_its_jobs_along(self):
        with self.program() as p:
            self.assertEqual(p.call("code_pty_spawn", {"cwd": str(self.g), "rows": 24, "cols": 80})["ok"], {"id": "1"})
            first = self.shell_with_jobs(p, "1")
            p.call("code_pty_write", {"id": "1", "data": "exit\n"})
            p.read_until("1", lambda r: "There are stopped jobs." in r["lines"])
            p.call("code_pty_write", {"id": "1", "data": "exit\n"})
            p.wait_event(exit_of("1"))
            self.assertEqual(session_alive(first), [])
            self.assertEqual(p.close(), 0)

    def test_end_of_input_hangs_up_every_tab(self):
        with self.program() as p:
            sessions = []
            for tab_id in ("1", "2"):
                self.assertEqual(p.call("code_pty_spawn", {"cwd": str(self.g), "rows": 24, "cols": 80})["ok"],
                                 {"id": tab_id})
                sessions.append(self.shell_with_jobs(p, tab_id))
            self.assertEqual(p.close(), 0)
        for sid in sessions:
            self.assertEqual(session_alive(sid), [], sid)

    def test_end_of_input_leaves_no_process(self):
        with self.program() as p:
            self.assertEqual(p.call("code_pty_spawn", {"cwd": str(self.g), "rows": 24, "cols": 80})["ok"], {"id": "1"})
            p.call("code_pty_write", {"id": "1", "data": "sleep 100.625\n"})
            got = p.call("code_dev_start", {"cwd": str(self.g), "command": "python3",
                                            "args": ["-c", "import time; time.sleep(100.875)"]})
            self.assertIn("ok", got)
            self.assertTrue(headless.wait_until(lambda: pgrep("sleep 100.625") and pgrep("sleep.100.875"), 20, 0.1))
            self.assertEqual(p.close(), 0)
        self.assertEqual(pgrep("sleep 100.625"), [])
        self.assertEqual(pgrep("sleep.100.875"), [])


if __name__ == "__main__":
    headless.unittest_main()
