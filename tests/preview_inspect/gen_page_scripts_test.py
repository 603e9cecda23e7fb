#!/usr/bin/env python3
"""The page-script generator: which scripts it takes and what the header holds."""
import os
import subprocess
import sys
import tempfile
import unittest

GENERATOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "gen_page_scripts.py")

GOOD = "// leading note\n(function () {\n  'use strict';\n  const s = \"a\\\\b ä \" + '`';\n})();\n"


class GenPageScriptsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def script(self, name, text):
        path = os.path.join(self.dir.name, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def run_gen(self, *paths):
        out = os.path.join(self.dir.name, "gen", "page_scripts.h")
        proc = subprocess.run([sys.executable, GENERATOR, out, *paths], capture_output=True, text=True)
        return proc, out

    def test_header_holds_each_script_unchanged_under_its_name(self):
        arrow = "(() => {\n  \"use strict\";\n})();\n"
        proc, out = self.run_gen(self.script("console_recorder.js", GOOD), self.script("nav_strip.js", arrow))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(out, encoding="utf-8") as f:
            header = f.read()
        self.assertIn('inline constexpr std::string_view kConsoleRecorder = R"zorvjs(' + GOOD + ')zorvjs";', header)
        self.assertIn('inline constexpr std::string_view kNavStrip = R"zorvjs(' + arrow + ')zorvjs";', header)

    def test_unchanged_header_is_not_rewritten(self):
        path = self.script("console_recorder.js", GOOD)
        proc, out = self.run_gen(path)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        os.utime(out, (1, 1))
        proc, out = self.run_gen(path)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(os.stat(out).st_mtime, 1)

    def test_refusals(self):
        cases = [
            ("not_iife.js", "'use strict';\nwindow.x = 1;\n", "immediately invoked"),
            ("no_strict.js", "(function () {\n  window.x = 1;\n})();\n", "immediately invoked"),
            ("not_called.js", "(function () {\n  'use strict';\n});\n", "call of its function"),
            ("delim.js", "(function () {\n  'use strict';\n  const s = ')zorvjs\"';\n})();\n", "delimiter"),
            ("Bad-Name.js", GOOD, "file name"),
        ]
        for name, text, message in cases:
            with self.subTest(name=name):
                proc, out = self.run_gen(self.script(name, text))
                self.assertEqual(proc.returncode, 1)
                self.assertIn(message, proc.stderr)
                self.assertFalse(os.path.exists(out))

    def test_refuses_two_scripts_of_one_name(self):
        first = self.script("rec.js", GOOD)
        os.makedirs(os.path.join(self.dir.name, "other"))
        second = self.script(os.path.join("other", "rec.js"), GOOD)
        proc, _ = self.run_gen(first, second)
        self.assertEqual(proc.returncode, 1)
        self.assertIn("a second script named kRec", proc.stderr)


if __name__ == "__main__":
    unittest.main()
