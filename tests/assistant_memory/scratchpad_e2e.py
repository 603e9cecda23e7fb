#!/usr/bin/python3
"""Scratch folders through the real program: ensure, adopt and delete with their scratch-root
registration (seen through the file tools, which reach a scratch folder without a grant), the
id refusal, and the sweep that runs at start-up."""

import os
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "e2e"))
import headless  # noqa: E402

BAD_ID = "Ungültige Dialog-ID für den Arbeitsordner."
WEEK = 604_800


class Scratchpad(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = headless.Home()
        cls.base = cls.home.data / "dev.ambrel.desktop" / "scratchpad"
        # Left from an earlier run: one folder unused for over a week, one used a day ago.
        now = time.time()
        for name, age in (("stale", WEEK + 3600), ("fresh", 86_400)):
            (cls.base / name).mkdir(parents=True)
            marker = cls.base / f"{name}.last-used"
            marker.write_text("0")
            for p in (marker, cls.base / name):
                os.utime(p, (now - age, now - age))
        cls.s = headless.Session(home=cls.home)

    @classmethod
    def tearDownClass(cls):
        cls.s.close()
        cls.home.cleanup()

    def readable(self, path):
        return "ok" in self.s.call("zorivu_read_file", {"scope": "code", "path": str(path)}, timeout=60)

    def test_sweep_at_start_up(self):
        self.assertTrue(headless.wait_until(lambda: not (self.base / "stale").exists(), timeout=20))
        self.assertFalse((self.base / "stale.last-used").exists())
        self.assertTrue((self.base / "fresh").is_dir())

    def test_ensure_adopt_delete(self):
        path = Path(self.s.ok("scratchpad_ensure", {"conversationId": "c1"}))
        self.assertEqual(path, (self.base / "c1").resolve())
        self.assertEqual(path.stat().st_mode & 0o777, 0o700)
        (path / "notes.txt").write_text("hier")
        self.assertTrue(self.readable(path / "notes.txt"))

        moved = Path(self.s.ok("scratchpad_adopt", {"fromConversationId": "c1", "toConversationId": "c2"}))
        self.assertEqual(moved, (self.base / "c2").resolve())
        self.assertEqual((moved / "notes.txt").read_text(), "hier")
        self.assertFalse((self.base / "c1").exists())
        self.assertFalse((self.base / "c1.last-used").exists())
        self.assertTrue(self.readable(moved / "notes.txt"))
        # The old place is forgotten: a file put there again is out of reach.
        (self.base / "c1").mkdir()
        (self.base / "c1" / "x.txt").write_text("x")
        self.assertFalse(self.readable(self.base / "c1" / "x.txt"))

        self.assertIsNone(self.s.ok("scratchpad_delete", {"conversationId": "c2"}))
        self.assertFalse((self.base / "c2").exists())
        self.assertIsNone(self.s.ok("scratchpad_delete", {"conversationId": "never"}))
        (self.base / "c2").mkdir()
        (self.base / "c2" / "y.txt").write_text("y")
        self.assertFalse(self.readable(self.base / "c2" / "y.txt"))

    def test_ids_refused(self):
        for cmd, args in (
            ("scratchpad_ensure", {"conversationId": "../x"}),
            ("scratchpad_delete", {"conversationId": ""}),
            ("scratchpad_adopt", {"fromConversationId": "a", "toConversationId": "a.b"}),
        ):
            self.assertEqual(self.s.err(cmd, args), BAD_ID, cmd)
        self.assertFalse((self.base / "a").exists())


if __name__ == "__main__":
    unittest.main()
