#!/usr/bin/env python3
"""Command runs through the real program: capped output and the spill, background runs
(list, kill, end events), the working folder through a link, the scrubbed environment, the
guard in the zorivu workspace, the store's cap, and no child left after exit. Real bash and zsh."""

import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import headless  # noqa: E402
from processes import Leftovers, session_alive  # noqa: E402

OMITTED = "\n[… 70000 bytes omitted here, the full output is saved …]\n"


class Program:
    """The program with folder G granted in both workspaces."""

    def __init__(self, extra_env=None):
        self.home = headless.Home()
        self.g = self.home.root / "G"
        self.g.mkdir()
        env = {"AMBREL_HEADLESS_DIALOGS": json.dumps([str(self.g), str(self.g)])}
        env.update(extra_env or {})
        self.session = headless.Session(home=self.home, extra_env=env)
        self.session.last_id = 100
        for n, scope in enumerate(("code", "zorivu")):
            answer = self.call("zorivu_pick_folder", {"scope": scope})
            assert "ok" in answer, answer

    def call(self, cmd, args, timeout=30):
        return self.session.call(cmd, args, timeout=timeout)

    def event(self, name, timeout=10, **match):
        """The payload of the first kept or coming `name` event whose payload has the fields of `match`."""
        fits = lambda e: e["event"] == name and all(e["payload"].get(k) == v for k, v in match.items())  # noqa: E731
        return self.session.wait_event(fits, timeout)["payload"]

    def close(self):
        status = self.session.close()
        self.session.rest()
        return status

    def cleanup(self):
        self.session.__exit__(None, None, None)
        self.home.cleanup()


def group_alive(pgid):
    """A live member of the process group; dead members waiting for init to collect them
    (zombies, reparented away from the program) do not count."""
    ps = subprocess.run(["ps", "-o", "stat=", "-g", str(pgid)], capture_output=True, text=True).stdout.split()
    return any(not state.startswith("Z") for state in ps)


def group_gone(pgid, within=1.0):
    # A group's end reaches no descriptor of the test: its members are not the test's children.
    return headless.wait_until(lambda: not group_alive(pgid), within, 0.02)


# What a run leaves behind: a plain background child, one in a process group of its own (still
# in the run's session), one that ignores SIGTERM, and a stopped one.
LEFTOVERS = [
    "sleep 311.1 &",
    "set -m; sleep 311.2 &",
    "trap '' TERM; sleep 311.3 &",
    "sleep 311.4 & kill -STOP $!;",
]


class CommandRunsTest(unittest.TestCase):
    def setUp(self):
        self.p = Program()
        self.addCleanup(self.p.cleanup)

    def script(self, script, **extra):
        args = {"scope": "code", "conversationId": "c1", "cwd": str(self.p.g), "script": script}
        args.update(extra)
        return self.p.call("code_run_script", args)

    def test_spill_window_and_plain_cap(self):
        r = self.script("head -c 100000 /dev/zero | tr '\\0' a")["ok"]
        self.assertEqual(r["stdout"], "a" * 10000 + OMITTED + "a" * 20000)
        self.assertEqual((r["exitCode"], r["truncated"], r["running"], r["outputBytes"]), (0, True, False, 100000))
        w = self.p.call("code_command_output_read",
                        {"scope": "code", "conversationIds": ["c1"], "outputId": r["outputId"]})["ok"]
        self.assertEqual(w["totalLines"], 1)
        self.assertEqual(w["content"], "     1→" + "a" * 2000 + "… [line cut]\n")
        small = self.script("echo short")["ok"]
        self.assertNotIn("outputId", small)
        entries = list((self.p.home.data / "dev.ambrel.desktop/tool-output/code/c1").iterdir())
        # The short run's entry is gone; the kept one has its line index beside it.
        self.assertEqual(sorted(e.name for e in entries), [f".{r['outputId']}.lines", r["outputId"] + ".log"])
        for n, truncated in ((20480, False), (20481, True)):
            c = self.p.call("code_run_command", {"scope": "code", "cwd": str(self.p.g), "command": "python3",
                                                 "args": ["-c", f"import sys; sys.stdout.write('b' * {n})"]})["ok"]
            self.assertEqual(c["truncated"], truncated)
            if truncated:
                self.assertEqual(c["stdout"], "b" * 8192 + "\n[… 1 Bytes gekürzt …]\n" + "b" * 12288)
            else:
                self.assertEqual(c["stdout"], "b" * n)
            self.assertNotIn("outputId", c)

    def test_background_exit_kill_and_signal(self):
        r = self.script("sleep 3; exit 3", timeoutSecs=1)["ok"]
        self.assertEqual((r["running"], r["exitCode"]), (True, None))
        listed = self.p.call("code_command_list", {"scope": "code"})["ok"]
        self.assertIn(r["processId"], [e["processId"] for e in listed])
        e = self.p.event("code-command-exit", processId=r["processId"])
        self.assertEqual((e["exitCode"], e["reason"], e["signal"]), (3, "exited", None))
        self.assertIn("outputId", e)
        self.assertNotIn("runtimeLimit", e)
        gone = self.p.call("code_command_output", {"scope": "code", "processId": r["processId"]})
        self.assertEqual(gone["err"], "Der Hintergrundprozess läuft nicht mehr (bereits beendet oder unbekannt).")

        b = self.script("sleep 100 & sleep 100", runInBackground=True)["ok"]
        pid = b["processId"]
        self.assertTrue(group_alive(pid))
        self.assertEqual(self.p.call("code_command_kill", {"scope": "zorivu", "processId": pid})["ok"], False)
        self.assertIn("err", self.p.call("code_command_output", {"scope": "zorivu", "processId": pid}))
        self.assertEqual(self.p.call("code_command_output", {"scope": "code", "processId": pid})["ok"]["running"], True)
        self.assertEqual(self.p.call("code_command_kill", {"scope": "code", "processId": pid})["ok"], True)
        e = self.p.event("code-command-exit", timeout=1, processId=pid)
        self.assertEqual((e["reason"], e["exitCode"], e["signal"]), ("killed", None, None))
        self.assertTrue(group_gone(pid))

        t = self.script("sleep 100", runInBackground=True)["ok"]
        self.addCleanup(Leftovers("group", t["processId"]).kill)
        os.kill(int(t["processId"]), signal.SIGTERM)
        e = self.p.event("code-command-exit", processId=t["processId"])
        self.assertEqual((e["reason"], e["exitCode"], e["signal"]), ("exited", None, 15))

    def test_cwd_through_link_and_what_left_the_session(self):
        (self.p.g / "real" / "sub").mkdir(parents=True)
        (self.p.g / "link").symlink_to(self.p.g / "real")
        r = self.script("cd sub; echo e >&2; exit 1", cwd=str(self.p.g / "link"))["ok"]
        self.assertEqual((r["exitCode"], r["stdout"], r["stderr"]), (1, "e\n", ""))
        self.assertEqual(r["cwdAfter"], str(self.p.g / "link" / "sub"))
        # A child that left the run's session ends with the run as the rest of it does: it is gone
        # when the answer comes, and what it printed is kept. The shell waits until the child has
        # its own session (field 6 of its stat line), so the run's end finds it there.
        r = self.script("setsid sleep 5.25 & p=$!; "
                        "while [ \"$(cut -d' ' -f6 /proc/$p/stat)\" != \"$p\" ]; do sleep 0.01; done; "
                        "echo $p")["ok"]
        escaped = int(r["stdout"])
        self.addCleanup(Leftovers("pid", escaped).kill)
        self.assertEqual(r["exitCode"], 0)
        self.assertFalse(os.path.exists(f"/proc/{escaped}"), "what left the run's session lives on")

    def test_guard_in_zorivu_only(self):
        refused = self.script("cat ~/.ssh/id_rsa", scope="zorivu")
        self.assertEqual(refused["err"],
                         "ZORV_FS_ERROR:protectedLocation:This command names a protected location (keys, credentials, "
                         "shell or app data) or a folder that contains one, so it was not run. Work with the files "
                         "inside the shared folders instead.")
        self.assertEqual(self.script("cat ~/.ssh/id_rsa 2>/dev/null; echo ran")["ok"]["stdout"], "ran\n")
        no_spill = self.p.home.data / "dev.ambrel.desktop/tool-output/zorivu"
        self.assertFalse(no_spill.exists() and any(no_spill.rglob("*.log")))

    def test_store_cap(self):
        content = "x" * 70_000_000
        r = self.p.call("tool_output_store", {"scope": "code", "conversationId": "c1", "content": content}, timeout=60)
        self.assertEqual(r["ok"]["bytes"], 67108864)
        with open(r["ok"]["path"], "rb") as f:
            f.seek(67108864 - 5)
            self.assertEqual(f.read(), b"xxxxx")

    def test_deleting_a_conversation_removes_its_outputs_and_answers_null(self):
        stored = self.p.call("tool_output_store", {"scope": "code", "conversationId": "c2", "content": "abc"})
        path = Path(stored["ok"]["path"])
        self.assertTrue(path.exists())
        deleted = self.p.call("tool_output_delete_conversations", {"conversationIds": ["c2"]})
        self.assertIn("ok", deleted)
        self.assertIsNone(deleted["ok"])
        self.assertFalse(path.exists())


class EnvironmentTest(unittest.TestCase):
    def run_env(self, shell):
        startup = tempfile.NamedTemporaryFile("w", suffix=".sh", delete=False)
        startup.write("echo STARTUP-FILE-RAN\n")
        startup.close()
        self.addCleanup(os.unlink, startup.name)
        hostile = {"GITHUB_TOKEN": "t", "op_foo": "o", "OP_": "p", "_KEY": "k", "KEY": "kept", "SHELL": shell,
                   "BASH_ENV": startup.name}
        p = Program(extra_env=hostile)
        self.addCleanup(p.cleanup)
        r = p.call("code_run_script", {"scope": "code", "conversationId": "c1", "cwd": str(p.g),
                                        "script": "env; echo shell=$ZSH_VERSION$BASH_VERSION"})["ok"]
        lines = r["stdout"].splitlines()
        env = dict(l.split("=", 1) for l in lines if "=" in l and not l.startswith("shell="))
        self.assertNotIn("STARTUP-FILE-RAN", r["stdout"])
        self.assertEqual(env.get("KEY"), "kept")
        self.assertEqual((env.get("NO_COLOR"), env.get("FORCE_COLOR"), env.get("PYTHONUNBUFFERED")), ("1", "0", "1"))
        self.assertTrue(env.get("ZDOTDIR", "").endswith("/agent-zdotdir/empty"))
        runtime = str(p.home.runtime / "dev.ambrel.desktop")
        self.assertRegex(env.get("ZORV_CWD_FILE", ""), "^" + runtime + "/zorv-cwd-[0-9a-f]{32}$")
        self.assertEqual(os.stat(runtime).st_mode & 0o777, 0o700)
        for name in ("GITHUB_TOKEN", "op_foo", "OP_", "_KEY", "BASH_ENV"):
            self.assertNotIn(name, env)
        return [l for l in lines if l.startswith("shell=")][0]

    def test_bash(self):
        self.assertNotEqual(self.run_env("/bin/bash"), "shell=")

    def test_zsh(self):
        version = subprocess.run(["zsh", "-fc", "echo $ZSH_VERSION"], capture_output=True, text=True).stdout.strip()
        self.assertEqual(self.run_env("/usr/bin/zsh"), "shell=" + version)

    def test_snapshot_of_the_login_shell(self):
        # The login files define functions, an alias and a PATH entry. The zsh file turns the
        # built-in run-help alias into a function, as Debian's zshrc does, so the snapshot holds
        # "run-help () {", which must not stop the rest of it from being read. zsh parses a -c
        # script whole, so only bash's scripts see the snapshot's aliases.
        for shell, rc, script, expected in (
                ("/usr/bin/zsh", ".zshrc", "helper", ["helped"]),
                ("/bin/bash", ".bash_profile", "helper; greet", ["helped", "hello"])):
            with self.subTest(shell=shell):
                p = Program(extra_env={"SHELL": shell})
                self.addCleanup(p.cleanup)
                (p.home.home / rc).write_text("unalias run-help 2>/dev/null\nrun-help() { man \"$@\"; }\n"
                                               "helper() { echo helped; }\nalias greet='echo hello'\n"
                                               "export PATH=\"$HOME/snap bin:$PATH\"\n")
                r = p.call("code_run_script", {"scope": "code", "conversationId": "c1", "cwd": str(p.g),
                                                "script": script + "; echo \"$PATH\""}, timeout=40)["ok"]
                lines = r["stdout"].splitlines()
                self.assertEqual(lines[:-1], expected, r)
                self.assertTrue(lines[-1].startswith(str(p.home.home / "snap bin") + ":"), r)


class RunEndTest(unittest.TestCase):
    def test_what_a_finished_run_left_running_ends_with_it(self):
        p = Program()
        self.addCleanup(p.cleanup)
        for leftover in LEFTOVERS:
            with self.subTest(leftover=leftover):
                r = p.call("code_run_command", {"scope": "code", "cwd": str(p.g), "command": "sh",
                                                "args": ["-c", leftover + " echo $$"]})["ok"]
                self.assertEqual((r["exitCode"], r["running"]), (0, False), r)
                sid = int(r["stdout"])
                self.addCleanup(Leftovers("session", sid).kill)
                self.assertEqual(session_alive(sid), [])
        self.assertEqual(p.close(), 0)


class ExitTest(unittest.TestCase):
    def test_no_child_outlives_the_program(self):
        p = Program()
        self.addCleanup(p.cleanup)
        ids = []
        for leftover in ["sleep 100 &"] + LEFTOVERS:
            r = p.call("code_run_script", {"scope": "code", "conversationId": "c1", "cwd": str(p.g),
                                            "script": leftover + " sleep 100", "runInBackground": True})["ok"]
            ids.append(r["processId"])
            self.addCleanup(Leftovers("session", r["processId"]).kill)
        for pid in ids:
            self.assertTrue(group_alive(pid))
        self.assertEqual(p.close(), 0)
        for pid in ids:
            self.assertEqual(session_alive(pid), [], pid)


if __name__ == "__main__":
    unittest.main()
