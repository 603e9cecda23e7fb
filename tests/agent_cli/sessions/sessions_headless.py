#!/usr/bin/python3
"""The session-stopping commands through the real program: an id that names no session is
answered with null, a missing or non-text id with the argument error."""

import json
import os
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "e2e"))
import headless  # noqa: E402


class StopCommands(unittest.TestCase):
    def test_unknown_missing_and_wrong_ids(self):
        lines = []
        for n, cmd in enumerate(["vizari_cli_kill", "vizari_cli_evict"]):
            base = n * 10
            lines += [
                {"id": base + 1, "cmd": cmd, "args": {"id": "9"}},
                {"id": base + 2, "cmd": cmd, "args": {}},
                {"id": base + 3, "cmd": cmd, "args": {"id": 9}},
            ]
        result = headless.run(lines)
        self.assertEqual(result.returncode, 0, result.describe())
        for base, cmd in ((0, "vizari_cli_kill"), (10, "vizari_cli_evict")):
            self.assertEqual(json.loads(result.answer(base + 1)), {"id": base + 1, "ok": None})
            prefix = f"invalid args `id` for command `{cmd}`: "
            self.assertEqual(json.loads(result.answer(base + 2))["err"],
                             prefix + f"command {cmd} missing required key id")
            self.assertEqual(json.loads(result.answer(base + 3))["err"],
                             prefix + "invalid type: integer `9`, expected a string")


if __name__ == "__main__":
    unittest.main()
