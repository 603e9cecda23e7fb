#!/usr/bin/env python3
"""The read-ledger commands through the real program, before any file tool records a read:
an unknown key answers [], 0, null and null, and a missing argument fails the call."""

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "e2e"))
import headless  # noqa: E402


class ReadLedgerCommands(unittest.TestCase):
    def test_unknown_key_and_argument_errors(self):
        calls = [
            ({"id": 1, "cmd": "read_ledger_check_changes", "args": {"key": "s1", "paths": []}},
             '{"id":1,"ok":[]}'),
            ({"id": 2, "cmd": "read_ledger_mark_partial", "args": {"key": "s1", "paths": ["/etc/hosts"]}},
             '{"id":2,"ok":0}'),
            ({"id": 3, "cmd": "read_ledger_forget", "args": {"key": "s1"}}, '{"id":3,"ok":null}'),
            ({"id": 4, "cmd": "read_ledger_clear_snapshots", "args": {"key": "s1"}}, '{"id":4,"ok":null}'),
            ({"id": 5, "cmd": "read_ledger_mark_partial", "args": {"key": "s1"}},
             '{"id":5,"err":"invalid args `paths` for command `read_ledger_mark_partial`: '
             'command read_ledger_mark_partial missing required key paths"}'),
        ]
        result = headless.run([call for call, _ in calls], timeout=60)
        self.assertFalse(result.timed_out, result.describe())
        self.assertEqual(result.returncode, 0, result.describe())
        for call, expected in calls:
            with self.subTest(call=call):
                self.assertEqual(result.answer(call["id"]), expected, result.describe())


if __name__ == "__main__":
    unittest.main(verbosity=2)
