#!/usr/bin/env python3
"""The stdin gate through the real program against the fake agent program: what reaches the
program's standard input (the fake records it byte for byte) for passed, rewritten and refused
lines, and the deny answers that replace refused permission answers."""

import json
import os
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import headless  # noqa: E402
import keyring_session  # noqa: E402

FAKE = os.environ["FAKE_VIZARI"]
REFUSED = "vizari_cli_control_refused: "
NOT_ASKED = "Freigabe für eine Anfrage, die die Vizari-CLI nicht gestellt hat."


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def request(request_id, tool, tool_input):
    return compact({"type": "control_request", "request_id": request_id,
                    "request": {"subtype": "can_use_tool", "tool_name": tool, "input": tool_input}})


def allow(request_id, **inner):
    return compact({"type": "control_response", "response": {
        "subtype": "success", "request_id": request_id, "response": {"behavior": "allow", **inner}}})


def deny(request_id, message):
    return compact({"response": {"request_id": request_id, "response": {"behavior": "deny", "message": message},
                                 "subtype": "success"}, "type": "control_response"})


class Program:
    """Folder G granted in both workspaces, the fake as the agent program running `script` (one
    session per program start: the fake's script and record come from the program's environment)."""

    def __init__(self, script):
        self.home = headless.Home()
        self.g = (self.home.root / "G").resolve()
        (self.g / ".ssh").mkdir(parents=True)
        self.key = self.home.home / ".ssh" / "id_rsa"
        self.key.parent.mkdir(parents=True)
        self.key.write_text("secret")
        self.record = self.home.root / "record.ndjson"
        script_file = self.home.root / "script.ndjson"
        script_file.write_text("".join(compact(a) + "\n" for a in script(self)))
        env = {"AMBREL_HEADLESS_DIALOGS": json.dumps([str(self.g), str(self.g)]), "ZORV_VIZARI_CLI_PATH": FAKE,
               "FAKE_VIZARI_RECORD": str(self.record), "FAKE_VIZARI_SCRIPT": str(script_file)}
        # Organisation access reads its credentials from the real keyring.
        keyring_session.shared()
        env.update(keyring_session.bus_env())
        self.session = headless.Session(home=self.home, extra_env=env)
        keyring_session.store_org_credentials(self.session)
        self.session.last_id = 100
        for scope in ("code", "zorivu"):
            answer = self.session.call("zorivu_pick_folder", {"scope": scope})
            assert "ok" in answer, answer
        self.seen = []

    def start(self, **options):
        base = {"scope": "code", "cwd": str(self.g), "model": "vizari-fable-5", "permissionMode": "default"}
        base.update(options)
        answer = self.session.call("vizari_cli_spawn", {"options": base})
        assert "ok" in answer, answer
        self.id = answer["ok"]["id"]

    def wait_output(self, text, within=60.0):
        """Waits until an output line of the session contains `text`."""
        deadline = time.monotonic() + within
        while not any(text in line for line in self.seen):
            event = self.session.wait_event(
                lambda e: e.get("event") == "vizari-cli-message" and e["payload"]["id"] == self.id,
                timeout=max(0.1, deadline - time.monotonic()))
            self.seen.extend(event["payload"]["lines"])

    def write(self, line):
        """None when the line was queued, else the error text."""
        answer = self.session.call("vizari_cli_write", {"id": self.id, "line": line})
        return answer["ok"] if "ok" in answer else answer["err"]

    def stdin(self, count, within=60.0):
        """The lines the fake read, once it has recorded `count` of them (or the time is up), then
        the session is stopped."""
        def read():
            text = self.record.read_text() if self.record.exists() else ""
            whole = text[:text.rfind("\n") + 1]
            entries = [json.loads(line) for line in whole.splitlines()]
            return [bytes.fromhex(e["stdin"]).decode() for e in entries if "stdin" in e]
        headless.wait_until(lambda: len(read()) >= count, within)
        lines = read()
        self.session.call("vizari_cli_kill", {"id": self.id})
        self.session.wait_event(lambda e: e.get("event") == "vizari-cli-exit", timeout=20)
        return lines

    def cleanup(self):
        self.session.close()
        self.session.rest()
        self.session.__exit__(None, None, None)
        self.home.cleanup()


class GateE2E(unittest.TestCase):
    def program(self, script):
        p = Program(script)
        self.addCleanup(p.cleanup)
        return p

    def test_permission_answers_in_the_documents_workspace(self):
        def script(p):
            g = str(p.g)
            return [
                {"ask": {"requestId": "r1", "tool": "Write", "input": {"file_path": g + "/a.txt", "content": "x"}}},
                {"emit": request("r3", "Write", {"file_path": g + "/b.txt", "content": "x"})},
                {"emit": request("r4", "Write", {"file_path": g + "/.ssh/x", "content": "x"})},
                {"emit": request("r5", "Read", {"file_path": str(p.key)})},
                {"emit": request("r6", "Bash", {"description": "no command"})},
                {"emit": request("r7", "Edit", {"file_path": g + "/a.txt"})},
                {"emit": request("r2", "Write", {"file_path": g + "/a.txt"})},
                {"cancel": "r2"},
                {"echo": True},
            ]

        p = self.program(script)
        p.start(scope="zorivu", product="zorivu")
        p.wait_output('"r1"')
        first = allow("r1")
        self.assertIsNone(p.write(first))
        p.wait_output("control_cancel_request")
        answers = [
            (allow("r1"), NOT_ASKED),
            (allow("r3", updatedInput={"file_path": str(p.home.root / "outside.txt")}),
             "Zugriff außerhalb der freigegebenen Ordner: der angeforderte Pfad liegt nicht in einem freigegebenen Ordner."),
            (allow("r4"), "ZORV_FS_ERROR:protectedLocation:"),
            (allow("r5"), "ZORV_FS_ERROR:protectedLocation:"),
            (allow("r6"), "Freigabe ohne Befehl."),
            (allow("r7", updatedPermissions=[{"type": "addRules", "destination": "userSettings", "rules": []}]),
             "Regeln dürfen nur für diese Sitzung gelten."),
            (allow("r2"), NOT_ASKED),
        ]
        expected = [first]
        for line, reason in answers:
            error = p.write(line)
            self.assertTrue(error.startswith(REFUSED + reason), (line, error))
            request_id = json.loads(line)["response"]["request_id"]
            expected.append(deny(request_id, error[len(REFUSED):]))
        self.assertEqual(p.stdin(len(expected)), expected)

    def test_the_oldest_of_513_requests_is_forgotten(self):
        p = self.program(lambda p: [{"emitLines": 513, "bytes": 100, "permissionEvery": 1}, {"echo": True}])
        p.start(scope="zorivu", product="zorivu")
        p.wait_output('"flood-513"')
        self.assertEqual(p.write(allow("flood-1")), REFUSED + NOT_ASKED)
        # The flood asks for a file outside G; the answer moves it inside.
        last = allow("flood-2", updatedInput={"file_path": str(p.g / "c.txt"), "content": "y"})
        self.assertIsNone(p.write(last))
        self.assertEqual(p.stdin(2), [deny("flood-1", NOT_ASKED), last])

    def test_code_workspace_and_plain_lines(self):
        def script(p):
            return [
                {"emit": request("r4", "Write", {"file_path": str(p.g / ".ssh" / "x"), "content": "x"})},
                {"emit": request("r5", "Read", {"file_path": str(p.key)})},
                {"echo": True},
            ]

        p = self.program(script)
        p.start(access={"kind": "org_cloud"})
        p.wait_output('"r5"')
        user = '{ "type" : "user",\t"message":{"role":"user","content":"Hallo „Welt“"}  }\r'
        # Refused lines first: one that leaked would come before the last passed line.
        refused = [
            ('{"type":"system"}', REFUSED + "Zeilentyp „system“ ist nicht erlaubt."),
            ('{"type":"user","type":"control_response"}', REFUSED + "Die Zeile ist kein gültiges JSON."),
            ('{"type":"control_request"}', REFUSED + "Steueranfrage „“ ist nicht erlaubt."),
            ('{"type":"user"}\n', "Eine NDJSON-Zeile darf keinen Zeilenumbruch enthalten."),
            ('{"type":"user","m":"' + "x" * 4194283 + '"}', "Die Eingabe ist zu groß."),
        ]
        for line, error in refused:
            self.assertEqual(p.write(line), error, line[:80])
        largest = '{"type":"user","m":"' + "x" * 4194282 + '"}'
        passed = [user, largest, allow("r4"), allow("r5"),
                  '{"type":"control_request","request_id":"m","request":{"subtype":"set_model","model":null}}']
        for line in passed:
            self.assertIsNone(p.write(line), line)
        self.assertIsNone(p.write(
            '{"type":"control_request", "request_id":"m2","request":{"subtype":"set_model","model":"vizari-vovo-5-5"}}'))
        self.assertEqual(p.stdin(len(passed) + 1), passed + [
            '{"request":{"model":"vovo","subtype":"set_model"},"request_id":"m2","type":"control_request"}'])


if __name__ == "__main__":
    unittest.main()
