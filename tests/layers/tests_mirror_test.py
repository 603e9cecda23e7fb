#!/usr/bin/python3
"""The mirror check on small trees: each case plants folders under src/ and tests/ and names the
folders of tests/ the check must report."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import tests_mirror  # noqa: E402

# (folders under src, folders under tests, the folders of tests reported)
CASES = [
    (["git", "voice"], ["git", "voice"], []),
    (["git"], ["git", "voice"], ["voice"]),
    (["git"], ["support", "e2e", "conformance", "layers", "build_tree", "commands", "fake_vizari"], []),
    (["git"], ["fakes", "supports", "git_helpers"], ["fakes", "git_helpers", "supports"]),
    (["framework"], ["framework", "desktop"], ["desktop"]),
]


class TestsMirror(unittest.TestCase):
    def tree(self, src, tests, files=()):
        root = tempfile.mkdtemp(prefix="tests-mirror-")
        self.addCleanup(shutil.rmtree, root, True)
        for name in src:
            os.makedirs(os.path.join(root, "src", name))
        os.makedirs(os.path.join(root, "tests"), exist_ok=True)
        for name in tests:
            os.makedirs(os.path.join(root, "tests", name))
        for name in files:
            open(os.path.join(root, "tests", name), "w").close()
        return root

    def test_cases(self):
        for src, tests, want in CASES:
            with self.subTest(src=src, tests=tests):
                self.assertEqual(tests_mirror.unmirrored(self.tree(src, tests)), want)

    def test_a_file_in_tests_is_no_folder(self):
        self.assertEqual(tests_mirror.unmirrored(self.tree(["git"], ["git"], ["CMakeLists.txt"])), [])

    def test_the_program_fails_naming_the_folder(self):
        root = self.tree(["git"], ["git", "gits"])
        run = subprocess.run([sys.executable, os.path.join(HERE, "tests_mirror.py"), root], capture_output=True,
                             text=True)
        self.assertEqual(run.returncode, 1)
        self.assertIn("tests/gits/ has no src/gits/", run.stderr)
        root = self.tree(["git"], ["git"])
        self.assertEqual(subprocess.run([sys.executable, os.path.join(HERE, "tests_mirror.py"), root]).returncode, 0)


if __name__ == "__main__":
    unittest.main()
