#!/usr/bin/env python3
"""code_preview_console and code_preview_console_clear through the real program: the report of a
buffer no page has posted to, the argument checks, and the clear."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import headless  # noqa: E402

EMPTY = {"entries": [], "total": 0, "dropped": 0, "captured": False, "errorCount": 0, "warningCount": 0}


class ConsoleCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = headless.Session()
        cls.session.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.session.__exit__(None, None, None)

    def test_a_buffer_nobody_posted_to_is_empty(self):
        for args in ({}, {"previewKey": "tab-1_A"}, {"previewKey": "a b", "level": "warn", "limit": 0},
                     {"previewKey": None, "level": None, "limit": None}, {"limit": 100000}):
            self.assertEqual(self.session.ok("code_preview_console", args), EMPTY, args)
        self.assertIsNone(self.session.ok("code_preview_console_clear", {"previewKey": "tab-1_A"}))
        self.assertIsNone(self.session.ok("code_preview_console_clear", {}))

    def test_arguments_of_the_wrong_type_fail(self):
        for args, name in (({"limit": -1}, "limit"), ({"limit": 1.5}, "limit"), ({"limit": "5"}, "limit"),
                           ({"level": 3}, "level"), ({"previewKey": 7}, "previewKey")):
            err = self.session.err("code_preview_console", args)
            self.assertIn(name, str(err), args)
        self.assertIn("previewKey", str(self.session.err("code_preview_console_clear", {"previewKey": ["x"]})))
        # Read in the order of the command table: level, limit, previewKey.
        err = str(self.session.err("code_preview_console", {"previewKey": 1, "limit": -1, "level": 2}))
        self.assertIn("level", err)
        self.assertNotIn("limit", err)


if __name__ == "__main__":
    headless.unittest_main()
