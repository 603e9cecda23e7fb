#!/usr/bin/env python3
"""The real program, headless: plugin calls are checked against the grants of the calling window."""
import json
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "e2e"))
import headless  # noqa: E402

class PluginAccessTest(unittest.TestCase):
    def test_grants_decide_by_window(self):
        calls = [
            {"id": 1, "cmd": "plugin:dialog|open", "window": "quick-input"},
            {"id": 2, "cmd": "plugin:dialog|open", "window": "main"},
            {"id": 3, "cmd": "plugin:window|show", "window": "panel-1"},
            {"id": 4, "cmd": "plugin:webview|internal_toggle_devtools", "window": "panel-2"},
        ]
        r = headless.run(calls)
        answers = {i: json.loads(r.answer(i)) for i in (1, 2, 3, 4)}
        self.assertEqual(answers[1], {"id": 1, "err": "Command plugin:dialog|open not allowed by ACL"})
        # Granted to main: it reaches the dialog, which nothing answers here.
        self.assertEqual(answers[2], {"id": 2, "ok": None})
        self.assertEqual(answers[3], {"id": 3, "err": "Command plugin:window|show not allowed by ACL"})
        # The setup step's capability denies the inspector toggle everywhere.
        self.assertEqual(answers[4], {"id": 4, "err": "Command plugin:webview|internal_toggle_devtools not allowed by ACL"})

    def test_default_grants_reach_the_plugin(self):
        r = headless.run([{"id": 1, "cmd": "plugin:app|version", "window": "main"}])
        self.assertEqual(json.loads(r.answer(1)), {"id": 1, "ok": "0.16.5"})


if __name__ == "__main__":
    unittest.main()
