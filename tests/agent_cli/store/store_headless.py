#!/usr/bin/python3
"""The session-metadata commands and the task-output reader through the real program: a store
lands in the data folder as a private file that a later run finds again, and a task's output
file below TMPDIR answers its tail."""

import json
import os
import stat
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "e2e"))
import headless  # noqa: E402

UUID = "0f8fad5b-d9cb-469f-a165-70867728950e"


class StoreCommands(unittest.TestCase):
    def setUp(self):
        self.home = headless.Home()
        self.addCleanup(self.home.cleanup)

    def answers(self, lines):
        result = headless.run(lines, home=self.home)
        self.assertEqual(result.returncode, 0, result.describe())
        return {n: json.loads(result.answer(n)) for n in (line["id"] for line in lines)}

    def test_store_then_look_up_in_a_later_run(self):
        meta = {"model": "vovo", "product": "code", "foo": 1}
        first = self.answers([
            {"id": 1, "cmd": "vizari_cli_store_session", "args": {"keys": ["a", "b"], "sessionId": UUID, "meta": meta}},
            {"id": 2, "cmd": "vizari_cli_store_session", "args": {"keys": ["a/b"], "sessionId": UUID}},
            {"id": 3, "cmd": "vizari_cli_store_session", "args": {"keys": ["a"], "sessionId": "abc"}},
        ])
        self.assertEqual(first[1], {"id": 1, "ok": None})
        self.assertEqual(first[2]["err"], "Ungültiger Schlüssel für die Sitzungskennung.")
        self.assertEqual(first[3]["err"], "Die Sitzungskennung ist keine gültige UUID.")
        store = self.home.data / "dev.ambrel.desktop" / "vizari-cli-sessions.json"
        self.assertEqual(stat.S_IMODE(store.stat().st_mode), 0o600)
        self.assertEqual(store.read_text(), json.dumps(
            [{"key": k, "sessionId": UUID, "meta": {"model": "vovo", "product": "code"}} for k in ("a", "b")],
            separators=(",", ":")))
        later = self.answers([
            {"id": 1, "cmd": "vizari_cli_stored_session", "args": {"keys": ["x", "b"]}},
            {"id": 2, "cmd": "vizari_cli_session_meta", "args": {"keys": ["b"]}},
            {"id": 3, "cmd": "vizari_cli_stored_session", "args": {"keys": ["x"]}},
        ])
        self.assertEqual(later[1], {"id": 1, "ok": UUID})
        self.assertEqual(later[2]["ok"], {"key": "b", "sessionId": UUID, "meta": {"model": "vovo", "product": "code"}})
        self.assertEqual(later[3], {"id": 3, "ok": None})

    def test_task_output(self):
        tasks = self.home.tmp / "vizari-501" / "p" / "tasks"
        tasks.mkdir(parents=True)
        (tasks / "b3k9x.output").write_bytes(b"a" * 65537)
        (tasks / "b_3.output").write_bytes(b"x")
        os.mkfifo(tasks / "f1.output")
        got = self.answers([
            {"id": 1, "cmd": "vizari_cli_task_output", "args": {"path": str(tasks / "b3k9x.output")}},
            {"id": 2, "cmd": "vizari_cli_task_output", "args": {"path": str(tasks / "b_3.output")}},
            {"id": 3, "cmd": "vizari_cli_task_output", "args": {"path": str(tasks / "f1.output")}},
        ])
        self.assertEqual(got[1]["ok"], {"text": "a" * 65536, "size": 65537, "truncated": True})
        self.assertEqual(got[2]["err"], "Diese Datei ist keine Ausgabe einer Hintergrundaufgabe.")
        self.assertEqual(got[3]["err"], "Die Ausgabe dieser Aufgabe konnte nicht gelesen werden.")


if __name__ == "__main__":
    unittest.main()
