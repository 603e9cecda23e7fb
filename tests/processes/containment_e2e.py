#!/usr/bin/env python3
"""Every process tree the real program starts ends with it: what a local MCP server, a terminal
tab's shell and a background command run leave in sessions of their own (also after a double
fork) is gone after their stop, after the program's exit and soon after a kill -9 of the program.
And an idle program with a preview server running wakes rarely."""

import json
import os
import signal
import sys
import time
import unittest
import uuid
from pathlib import Path

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import headless  # noqa: E402
from processes import kill_marked, live_with  # noqa: E402

SERVER = str(Path(__file__).resolve().parent / "leaving_mcp_server.py")
PYTHON = "/usr/bin/python3"
# Calls that start a server wait for a sanitizer build.
START_TIMEOUT = 120.0
# A stop or an exit ends the trees before it answers; the bound only keeps a fault from hanging.
GONE_WITHIN = 10.0
# A kill -9 of the program: its supervisors notice at once and end what is left.
GONE_AFTER_KILL = 2.0


def gone(marker, within=GONE_WITHIN):
    return headless.wait_until(lambda: not live_with(marker), within, 0.02)


def marked_sleep(marker, seconds):
    """A shell line starting `sleep` in a session of its own, after a double fork, marked."""
    return f"(setsid env CONTAINMENT_MARKER={marker} sleep {seconds} &)"


def sleeps(marker):
    """The marked processes that are `sleep` (a script's own shell may carry the marker too)."""
    found = []
    for pid in live_with(marker):
        try:
            if Path(f"/proc/{pid}/comm").read_text().strip() == "sleep":
                found.append(pid)
        except OSError:
            continue
    return found


def context_switches(pid):
    """The voluntary context switches of every thread of `pid`, by thread."""
    found = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            for line in (task / "status").read_text().splitlines():
                if line.startswith("voluntary_ctxt_switches:"):
                    found[task.name] = int(line.split()[1])
        except OSError:
            continue
    return found


class Program:
    """The headless program with folder G granted to the code scope."""

    def __init__(self, home, g):
        env = {"AMBREL_HEADLESS_DIALOGS": json.dumps([str(g)]), "SHELL": "/bin/bash", "PS1": "$ ", "TERM": "dumb"}
        self.s = headless.Session(home=home, extra_env=env)
        self.s.send({"show": "main"})
        assert self.s.call("zorivu_pick_folder", {"scope": "code"}).get("ok"), "folder not granted"

    def ok(self, cmd, args=None, timeout=START_TIMEOUT):
        return self.s.ok(cmd, args, timeout=timeout)

    def close(self):
        return self.s.close(timeout=START_TIMEOUT)

    def kill(self):
        self.s.proc.send_signal(signal.SIGKILL)
        self.s.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return self.s.__exit__(*exc)


class ContainmentTest(unittest.TestCase):
    def setUp(self):
        self.home = headless.Home()
        self.addCleanup(self.home.cleanup)
        self.g = self.home.root / "G"
        self.g.mkdir()
        self.marker = f"containment-{uuid.uuid4().hex}"
        self.addCleanup(kill_marked, self.marker)

    def program(self):
        return Program(self.home, self.g)

    def start_server(self, p):
        sid = p.ok("local_mcp_upsert", {"input": {"name": "leaving", "command": PYTHON,
                                                  "args": [SERVER, self.marker]}})["id"]
        self.assertIsNone(p.ok("local_mcp_set_allowed", {"allowed": True}))
        self.assertEqual(p.ok("local_mcp_start", {"serverId": sid})["status"], {"state": "running"})
        # The server and the sleep its grandchild became.
        self.assertTrue(headless.wait_until(lambda: len(sleeps(self.marker)) == 1, 30), live_with(self.marker))
        self.assertEqual(len(live_with(self.marker)), 2)
        return sid

    @staticmethod
    def status(p, sid):
        return {v["id"]: v for v in p.ok("local_mcp_list")["servers"]}[sid]["status"]["state"]

    def test_an_mcp_servers_grandchild_ends_with_its_stop_the_exit_and_a_killed_program(self):
        with self.program() as p:
            sid = self.start_server(p)
            self.assertIsNone(p.ok("local_mcp_stop", {"serverId": sid}))
            self.assertTrue(gone(self.marker), live_with(self.marker))
            # A start finds the server running until its stop has been noted.
            self.assertTrue(headless.wait_until(lambda: self.status(p, sid) == "stopped", 30))
            p.ok("local_mcp_start", {"serverId": sid})
            self.assertTrue(headless.wait_until(lambda: len(sleeps(self.marker)) == 1, 30))
            self.assertEqual(p.close(), 0)
        self.assertEqual(live_with(self.marker), [], "left after the program's exit")

        self.home = headless.Home()
        self.addCleanup(self.home.cleanup)
        (self.home.root / "G").mkdir()
        with Program(self.home, self.home.root / "G") as p:
            self.start_server(p)
            p.kill()
            self.assertTrue(gone(self.marker, GONE_AFTER_KILL), live_with(self.marker))

    def test_a_terminal_tabs_setsid_child_ends_with_the_tab_and_the_exit(self):
        with self.program() as p:
            for stop in ("kill", "exit"):
                tab = p.ok("code_pty_spawn", {"cwd": str(self.g), "rows": 24, "cols": 80})["id"]
                p.ok("code_pty_write", {"id": tab, "data": marked_sleep(self.marker, 4243) + "\n"})
                self.assertTrue(headless.wait_until(lambda: len(sleeps(self.marker)) == 1, 30), stop)
                if stop == "kill":
                    self.assertIsNone(p.ok("code_pty_kill", {"id": tab}))
                    self.assertTrue(gone(self.marker), f"{stop}: {live_with(self.marker)}")
            self.assertEqual(p.close(), 0)
        self.assertEqual(live_with(self.marker), [], "left after the program's exit")

    def test_a_background_runs_setsid_child_ends_with_its_kill_and_the_exit(self):
        with self.program() as p:
            for stop in ("kill", "exit"):
                run = p.ok("code_run_script", {"scope": "code", "conversationId": "c1", "cwd": str(self.g),
                                               "script": marked_sleep(self.marker, 4244) + "; sleep 300",
                                               "runInBackground": True})
                self.assertTrue(headless.wait_until(lambda: len(sleeps(self.marker)) == 1, 30), stop)
                if stop == "kill":
                    self.assertTrue(p.ok("code_command_kill", {"scope": "code", "processId": run["processId"]}))
                    self.assertTrue(gone(self.marker), f"{stop}: {live_with(self.marker)}")
            self.assertEqual(p.close(), 0)
        self.assertEqual(live_with(self.marker), [], "left after the program's exit")

    def test_an_idle_program_with_a_preview_server_wakes_rarely(self):
        (self.g / ".ambrel").mkdir()
        (self.g / ".ambrel" / "launch.json").write_text(json.dumps({"version": "0.0.1", "configurations": [
            {"name": "web", "command": ["sh", "-c", 'exec python3 -m http.server --bind 127.0.0.1 "$PORT"'],
             "env": {"CONTAINMENT_MARKER": self.marker}}]}))
        with self.program() as p:
            self.assertTrue(p.ok("code_preview_server_start", {"name": "web"})["ready"])
            p.s.pump(1.0)  # what the start set going (log batches, their events) settles
            first = context_switches(p.s.proc.pid)
            time.sleep(2)  # the measured idle span
            last = context_switches(p.s.proc.pid)
            woke = {tid: n - first.get(tid, 0) for tid, n in last.items() if n != first.get(tid, 0)}
            self.assertLessEqual(sum(woke.values()), 10, f"wake-ups by thread: {woke}")
            self.assertEqual(p.close(), 0)


if __name__ == "__main__":
    headless.unittest_main()
