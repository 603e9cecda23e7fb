#!/usr/bin/python3
"""Hook approvals and hook runs through the real program: the settings bundle and its hashes,
approval by hash with the file it writes, trust by exact folder, a damaged approvals file kept
aside, and the runner: exit codes, time limits, background children, cancellation, the payload on
standard input and its size limit, and the protected-location gate of the documents workspace."""

import hashlib
import json
import os
import stat
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import headless  # noqa: E402

GOLDEN = Path(__file__).with_name("hook-approvals.golden.json")
SETTINGS = ('{"permissions":{"allow":["x"],"z":1},"hooks":{"PostToolUse":[{"matcher":"editFile|writeFile",'
            '"hooks":[{"type":"command","command":"echo hi; exit 3"}]}]}}')
CHANGED = "Die Hooks haben sich geändert und müssen neu freigegeben werden."
PROTECTED = ("ZORV_FS_ERROR:protectedLocation:This command names a protected location (keys, credentials, shell or "
             "app data) or a folder that contains one, so it was not run. Work with the files inside the shared "
             "folders instead.")


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def hooks_hash(hooks, path):
    return hashlib.sha256((canonical(hooks) + "\n" + str(path)).encode()).hexdigest()


class Program:
    """The program with folder P granted in both workspaces."""

    def __init__(self, test, extra_env=None, before_start=None):
        self.home = headless.Home()
        test.addCleanup(self.home.cleanup)
        self.p = self.home.root / "P"
        self.p.mkdir()
        if before_start:
            before_start(self.home)
        env = {"AMBREL_HEADLESS_DIALOGS": json.dumps([str(self.p), str(self.p)])} | (extra_env or {})
        self.session = headless.Session(home=self.home, extra_env=env)
        test.addCleanup(self.session.__exit__, None, None, None)
        for scope in ("code", "zorivu"):
            answer = self.call("zorivu_pick_folder", {"scope": scope})
            assert "ok" in answer, answer
        self.approvals = self.home.data / "dev.ambrel.desktop" / "hook-approvals.json"

    def call(self, cmd, args=None, timeout=30):
        return self.session.call(cmd, args, timeout=timeout)

    def ok(self, cmd, args=None, timeout=30):
        answer = self.call(cmd, args, timeout)
        assert "ok" in answer, answer
        return answer["ok"]

    def settings(self, text, name="settings.json", folder=None):
        path = (folder or self.p) / ".ambrel" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        return path

    def run_hooks(self, commands, *, scope="code", root=None, path=None, timeout=None, run_id=None, payload=None,
                  file=None, wait=60):
        """Writes `commands` as the PostToolUse handlers of one group of the settings file at `path`
        (the project's by default), approves them and runs them all."""
        path = path or self.p / ".ambrel" / "settings.json"
        handlers = [{"type": "command", "command": c} | ({"timeout": timeout} if timeout else {}) for c in commands]
        hooks = {"PostToolUse": [{"hooks": handlers}]}
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps({"hooks": hooks}))
        digest = hooks_hash(hooks, path)
        self.ok("hooks_approve", {"path": str(path), "hash": digest})
        refs = [{"path": str(path), "hooksHash": digest, "event": "PostToolUse", "groupIndex": 0, "handlerIndex": i}
                for i in range(len(commands))]
        args = {"scope": scope, "root": str(root or self.p), "event": "PostToolUse", "handlers": refs,
                "payload": payload if payload is not None else {}, "file": file, "runId": run_id}
        return self.call("hooks_run", args, timeout=wait)

    def allow_project(self):
        self.ok("hooks_set_policy", {"policy": {"allowProjectHooks": True, "allowPluginExecutables": False}})
        self.ok("hooks_set_trusted_roots", {"roots": [str(self.p)]})


class Approvals(unittest.TestCase):
    def test_load_approve_run_and_change(self):
        prog = Program(self)
        path = prog.settings(SETTINGS)
        hooks = json.loads(SETTINGS)["hooks"]
        digest = hooks_hash(hooks, path)
        bundle = prog.ok("agent_settings_load", {"roots": [str(prog.p) + "/"]})
        self.assertEqual(bundle["errors"], [])
        self.assertEqual(len(bundle["files"]), 1)
        entry = bundle["files"][0]
        self.assertEqual(entry["path"], str(path))
        self.assertEqual(entry["source"], "project")
        self.assertEqual(entry["permissions"], {"allow": ["x"]})
        self.assertEqual(entry["hash"], hashlib.sha256(b'{"allow":["x"]}').hexdigest())
        self.assertEqual(entry["hooksHash"], digest)
        self.assertFalse(entry["hooksApproved"])

        # Before any policy, a project file's hooks are refused.
        ref = {"path": str(path), "hooksHash": digest, "event": "PostToolUse", "groupIndex": 0, "handlerIndex": 0}
        run = {"scope": "code", "root": str(prog.p), "event": "PostToolUse", "handlers": [ref], "payload": {}}
        self.assertEqual(prog.ok("hooks_run", run)[0]["refused"],
                         "Die Organisation erlaubt keine Hooks aus Projektdateien.")
        prog.allow_project()
        self.assertEqual(prog.ok("hooks_run", run)[0]["refused"], "Diese Hooks sind nicht freigegeben.")
        self.assertEqual(prog.ok("hooks_approve", {"path": str(path), "hash": digest}), None)
        self.assertTrue(prog.ok("agent_settings_load", {"roots": [str(prog.p)]})["files"][0]["hooksApproved"])

        outcome = prog.ok("hooks_run", run)
        self.assertEqual(len(outcome), 1)
        self.assertGreaterEqual(outcome[0].pop("durationMs"), 0)
        self.assertEqual(outcome, [{"refIndices": [0], "command": "echo hi; exit 3", "source": "project",
                                    "refused": None, "exitCode": 3, "timedOut": False, "cancelled": False,
                                    "stdout": "hi\n", "stderr": "", "stdoutTruncated": False,
                                    "stderrTruncated": False}])

        written = prog.approvals.read_text()
        approved_at = json.loads(written)["files"][str(path)]["approvedAt"]
        self.assertAlmostEqual(approved_at / 1000, time.time(), delta=120)
        golden = GOLDEN.read_text().replace("{path}", str(path)).replace("{hash}", digest)
        self.assertEqual(written, golden.replace("{approvedAt}", str(approved_at)).rstrip("\n"))
        self.assertEqual(stat.S_IMODE(prog.approvals.stat().st_mode), 0o600)

        before = prog.approvals.read_bytes()
        path.write_text(SETTINGS.replace("echo hi", "echo ho"))
        self.assertEqual(prog.ok("hooks_run", run)[0]["refused"], CHANGED)
        answer = prog.call("hooks_approve", {"path": str(path), "hash": digest})
        self.assertEqual(answer["err"],
                         "Die Hooks haben sich geändert. Bitte die aktuelle Fassung prüfen und erneut freigeben.")
        self.assertEqual(prog.approvals.read_bytes(), before)

    def test_trust_is_by_exact_components(self):
        prog = Program(self)
        path = prog.settings(SETTINGS)
        digest = hooks_hash(json.loads(SETTINGS)["hooks"], path)
        prog.ok("hooks_set_policy", {"policy": {"allowProjectHooks": True, "allowPluginExecutables": False}})
        prog.ok("hooks_approve", {"path": str(path), "hash": digest})
        ref = {"path": str(path), "hooksHash": digest, "event": "PostToolUse", "groupIndex": 0, "handlerIndex": 0}
        run = {"scope": "code", "root": str(prog.p), "event": "PostToolUse", "handlers": [ref], "payload": {}}
        untrusted = "Dem Ordner wird nicht vertraut, seine Hooks laufen deshalb nicht."
        for trusted, refused in [(str(prog.p).upper(), untrusted), (str(prog.p).lower(), untrusted),
                                 (str(prog.p) + "//.", None)]:
            with self.subTest(trusted=trusted):
                prog.ok("hooks_set_trusted_roots", {"roots": [trusted]})
                self.assertEqual(prog.ok("hooks_run", run)[0]["refused"], refused)

    def test_a_damaged_file_is_kept_aside_before_the_next_write(self):
        prog = Program(self)
        path = prog.settings(SETTINGS)
        digest = hooks_hash(json.loads(SETTINGS)["hooks"], path)
        record = '{"hash": "%s", "approvedAt": 5}' % digest
        for damaged in ['{"files": {"%s": %s}, "files": {}}' % (path, record),
                        '{"files": {"%s": {"hash": "%s", "hash": "%s", "approvedAt": 5}}}' % (path, digest, digest),
                        '{"files": {"%s": {"hash": "%s", "approvedAt": -1}}}' % (path, digest),
                        '{"files": {"%s": %s}} x' % (path, record),
                        '{"files": ']:
            with self.subTest(damaged=damaged):
                prog.approvals.write_text(damaged)
                self.assertEqual(prog.ok("hooks_list_approvals"), [])
                self.assertEqual(prog.ok("hooks_revoke", {"path": "/nowhere"}), None)
                self.assertEqual(prog.approvals.with_name("hook-approvals.json.damaged").read_text(), damaged)
                self.assertEqual(prog.ok("hooks_list_approvals"), [])
        # The same path twice inside "files": the later entry counts; other keys are dropped.
        prog.approvals.write_text('{"other": 1, "files": {"%s": {"hash": "a", "approvedAt": 1}, "%s": %s}}'
                                  % (path, path, record))
        self.assertEqual(prog.ok("hooks_list_approvals"), [{"path": str(path), "hash": digest, "approvedAt": 5}])
        self.assertEqual(prog.ok("hooks_revoke", {"path": "/nowhere"}), None)
        self.assertNotIn("other", json.loads(prog.approvals.read_text()))
        prog.session.close()
        lines = [l for l in prog.session.stderr.splitlines() if l.startswith("[hooks] ")]
        self.assertEqual(len(lines), 5, lines)


class Runner(unittest.TestCase):
    def setUp(self):
        self.prog = Program(self)
        self.prog.allow_project()

    def test_time_limit(self):
        outcome = self.prog.run_hooks(["sleep 20"], timeout=1)["ok"][0]
        self.assertTrue(outcome["timedOut"])
        self.assertIsNone(outcome["exitCode"])
        self.assertFalse(outcome["cancelled"])
        # Ended at its 1 s limit, far from the 20 s it would sleep (the rest is margin for a loaded machine).
        self.assertTrue(1000 <= outcome["durationMs"] < 10_000, outcome)

    def test_background_children_go_with_the_shell(self):
        started = time.monotonic()
        outcome = self.prog.run_hooks(["echo $$; sleep 30 & exit 0"])["ok"][0]
        # Not held until the background child's 30 s are over.
        self.assertLess(time.monotonic() - started, 20)
        self.assertEqual(outcome["exitCode"], 0)
        group = outcome["stdout"].strip()
        self.assertTrue(group.isdigit(), outcome)
        # pgrep lists the killed child until init collects it; only live members count.
        def live(pid):
            try:
                return not Path(f"/proc/{pid}/stat").read_text().split(") ")[-1].startswith("Z")
            except FileNotFoundError:
                return False
        members = subprocess.run(["pgrep", "-g", group], capture_output=True, text=True).stdout.split()
        self.assertEqual([m for m in members if live(m)], [])

    def test_cancel_stops_every_job_of_the_run(self):
        marks = [self.prog.p / "a", self.prog.p / "b"]
        commands = [f"touch {marks[0]}; sleep 10", f"touch {marks[1]}; sleep 10"]
        # The run is sent without waiting for its answer, so the cancel can follow it.
        path = self.prog.p / ".ambrel" / "settings.json"
        handlers = [{"type": "command", "command": c} for c in commands]
        hooks = {"PostToolUse": [{"hooks": handlers}]}
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps({"hooks": hooks}))
        digest = hooks_hash(hooks, path)
        self.prog.ok("hooks_approve", {"path": str(path), "hash": digest})
        refs = [{"path": str(path), "hooksHash": digest, "event": "PostToolUse", "groupIndex": 0, "handlerIndex": i}
                for i in range(2)]
        run = self.prog.session.post("hooks_run", {
            "scope": "code", "root": str(self.prog.p), "event": "PostToolUse", "handlers": refs, "payload": {},
            "runId": "r"})
        # The hooks are shells of their own: their marks are files, not something the test can wait on.
        self.assertTrue(headless.wait_until(lambda: all(m.exists() for m in marks), 10, 0.02))
        cancelled_at = time.monotonic()
        self.prog.session.post("hooks_cancel", {"runId": "r"})
        outcomes = self.prog.session.answer(run, timeout=10)["ok"]
        # At the cancel, not when the jobs' 10 s are over (the rest is margin for a loaded machine).
        self.assertLess(time.monotonic() - cancelled_at, 5)
        self.assertEqual(len(outcomes), 2)
        for o in outcomes:
            self.assertTrue(o["cancelled"], o)
            self.assertFalse(o["timedOut"], o)
            self.assertIsNone(o["exitCode"], o)

    def test_a_cancel_before_the_run_keeps_it_from_starting(self):
        mark = self.prog.p / "m"
        self.assertEqual(self.prog.ok("hooks_cancel", {"runId": "q"}), None)
        outcome = self.prog.run_hooks([f"touch {mark}"], run_id="q")["ok"][0]
        self.assertTrue(outcome["cancelled"])
        self.assertIsNone(outcome["exitCode"])
        self.assertFalse(mark.exists())
        # A run without the name is not touched.
        self.assertEqual(self.prog.run_hooks([f"touch {mark}"])["ok"][0]["exitCode"], 0)
        self.assertTrue(mark.exists())

    def test_payload_on_standard_input_and_its_limit(self):
        target = self.prog.p / "f"
        payload = {"b": [1, 2.5, 1e21], "a": "ü\n", "c": {"z": None, "y": True}}
        outcome = self.prog.run_hooks([f"cat > {target}"], payload=payload, file="src/a.ts")["ok"][0]
        self.assertEqual(outcome["exitCode"], 0, outcome)
        self.assertEqual(target.read_text(), '{"a":"ü\\n","b":[1,2.5,1e21],"c":{"y":true,"z":null}}')
        env = self.prog.run_hooks(['printf "%s|%s|%s" "$ZORV_PROJECT_DIR" "$VIZARI_PROJECT_DIR" "$ZORV_FILE"'],
                                  file="src/a.ts")["ok"][0]
        self.assertEqual(env["stdout"], f"{self.prog.p}|{self.prog.p}|src/a.ts")
        base = {"scope": "code", "root": str(self.prog.p), "event": "PostToolUse", "handlers": []}
        exact = "a" * (8_388_608 - 2)
        self.assertEqual(self.prog.call("hooks_run", base | {"payload": exact}, timeout=60), {"id": self.prog.session.last_id, "ok": []})
        self.assertEqual(self.prog.call("hooks_run", base | {"payload": exact + "a"}, timeout=60)["err"],
                         "Die Eingabe für den Hook ist zu groß.")

    def test_protected_locations_in_the_documents_workspace(self):
        ssh = self.prog.home.home / ".ssh"
        ssh.mkdir()
        (ssh / "id_rsa").write_text("secret")
        user_file = self.prog.home.home / ".ambrel" / "settings.json"
        outcomes = self.prog.run_hooks(["cat ~/.ssh/id_rsa", "echo other"], scope="zorivu", path=user_file)["ok"]
        self.assertEqual(len(outcomes), 2, outcomes)
        refused, ran = outcomes
        self.assertEqual((refused["refIndices"], refused["source"], refused["refused"]), ([0], "user", PROTECTED))
        self.assertEqual((ran["refIndices"], ran["stdout"], ran["exitCode"]), ([1], "other\n", 0))
        # The code workspace has no such gate.
        code = self.prog.run_hooks(["cat ~/.ssh/id_rsa"], scope="code", path=user_file)["ok"][0]
        self.assertEqual(code["stdout"], "secret")

    def test_the_users_shell_with_its_snapshot(self):
        # zsh parses a -c script whole, so only bash's hooks see the snapshot's aliases; both see
        # its functions.
        for shell, rc, command, expected in (("/usr/bin/zsh", ".zshrc", "helper", "helped\n"),
                                             ("/bin/bash", ".bash_profile", "helper; greet", "helped\nhello\n")):
            with self.subTest(shell=shell):
                write_rc = lambda home: (home.home / rc).write_text(  # noqa: E731
                    "helper() { echo helped; }\nalias greet='echo hello'\n")
                prog = Program(self, extra_env={"SHELL": shell}, before_start=write_rc)
                prog.allow_project()
                outcome = prog.run_hooks([command])["ok"][0]
                self.assertEqual((outcome["stdout"], outcome["exitCode"]), (expected, 0), outcome)

    def test_request_checks(self):
        base = {"scope": "code", "root": str(self.prog.p), "event": "PostToolUse", "handlers": [], "payload": {}}
        cases = [
            ({"event": "stop"}, "Unbekanntes Hook-Ereignis: stop"),
            ({"handlers": [{"hooksHash": "", "event": "PostToolUse", "groupIndex": 0, "handlerIndex": 0}] * 65},
             "Zu viele Hooks für ein Ereignis."),
            ({"root": str(self.prog.p / "sub")}, "Der Ordner ist nicht freigegeben."),
        ]
        for change, error in cases:
            with self.subTest(error=error):
                self.assertEqual(self.prog.call("hooks_run", base | change)["err"], error)
        self.assertEqual(self.prog.ok("hooks_run", base | {"root": str(self.prog.p) + "/"}), [])


if __name__ == "__main__":
    unittest.main()
