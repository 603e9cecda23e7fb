#!/usr/bin/env python3
"""The post-edit check through the real program: the project's real eslint, Debian's gofmt,
and a recording fake ruff on PATH (ruff is not packaged here) for its report, its time limit
and the line cap."""

import os
import shutil
import subprocess
import time
import unittest
from pathlib import Path

from tabs_program import Program, headless

FAKE_RUFF = r"""#!/bin/sh
echo "$*" >> "$(dirname "$0")/calls"
for a; do last=$a; done
case "$last" in
  *slow.py) sleep 10.321 & sleep 10.321; exit 1 ;;
  *many.py) i=1; while [ $i -le 41 ]; do echo "$last:$i:1: E$i long"; i=$((i+1)); done; exit 1 ;;
  *) echo "$last:1:1: F401 x"; exit 1 ;;
esac
"""


class DiagnosticsTest(unittest.TestCase):
    def setUp(self):
        self.home = headless.Home()
        self.g = self.home.root / "work"
        self.g.mkdir()
        self.fakes = self.home.root / "fakes"
        self.fakes.mkdir()
        ruff = self.fakes / "ruff"
        ruff.write_text(FAKE_RUFF)
        ruff.chmod(0o755)
        path = f"{self.fakes}:/usr/local/bin:/usr/bin:/bin:/usr/lib/go/bin"
        self.p = Program(self.home, grant=[self.g], extra_env={"PATH": path})

    def tearDown(self):
        self.p.__exit__(None, None, None)
        self.home.cleanup()

    def check(self, path, **extra):
        args = {"path": str(path), "allowProjectTools": True, "folderTrusted": False, **extra}
        return self.p.call("code_post_edit_diagnostics", args)

    def test_eslint_of_the_project(self):
        fixture = Path(os.environ.get("AMBREL_ESLINT_DIR", "/nonexistent"))
        if not (fixture / "node_modules/.bin/eslint").exists():
            self.skipTest("eslint fixture not installed")
        web = self.g / "web"
        web.mkdir()
        (web / "node_modules").symlink_to(fixture / "node_modules")
        (web / "eslint.config.js").write_text('module.exports = [{ rules: { "no-unused-vars": "error" } }];\n')
        (web / "a.js").write_text("var x = 1;\n")
        got = self.check(web / "a.js")["ok"]
        self.assertEqual((got["tool"], got["status"], got["truncated"]), ("eslint", "issues", False), got)
        self.assertTrue(got["output"].startswith("1:5 error "), got)
        self.assertTrue(got["output"].endswith("(no-unused-vars)"), got)
        self.assertIsNone(self.check(web / "a.js", allowProjectTools=False)["ok"])
        (web / "b.ts").write_text("let y = 2;\n")
        self.assertEqual(self.check(web / "b.ts", skipTools=["eslint"])["ok"], None)

    def test_gofmt(self):
        if not shutil.which("gofmt", path="/usr/bin:/usr/lib/go/bin"):
            self.skipTest("gofmt missing")
        (self.g / "main.go").write_text("package main\nfunc main(){}\n")
        self.assertEqual(self.check(self.g / "main.go")["ok"],
                         {"tool": "gofmt", "status": "issues", "output": "The file is not gofmt-formatted.",
                          "truncated": False})
        (self.g / "ok.go").write_text("package main\n\nfunc main() {}\n")
        self.assertEqual(self.check(self.g / "ok.go")["ok"]["status"], "clean")
        (self.g / "bad.go").write_text("package main\nfunc main( {}\n")
        got = self.check(self.g / "bad.go")["ok"]
        self.assertEqual(got["status"], "issues")
        self.assertTrue(got["output"].startswith("2:"), got)

    def test_fake_ruff_report_limit_and_cap(self):
        (self.g / "a.py").write_text("import os\n")
        self.assertEqual(self.check(self.g / "a.py")["ok"],
                         {"tool": "ruff", "status": "issues", "output": "1:1: F401 x", "truncated": False})
        calls = (self.fakes / "calls").read_text().splitlines()
        self.assertEqual(calls, [f"check --no-fix --no-cache --quiet --output-format concise {self.g / 'a.py'}"])
        (self.g / "b.PY").write_text("")
        self.assertEqual(self.check(self.g / "b.PY", skipTools=["Ruff"])["ok"]["tool"], "ruff")
        self.assertIsNone(self.check(self.g / "b.PY", skipTools=["ruff"])["ok"])

        (self.g / "many.py").write_text("")
        got = self.check(self.g / "many.py")["ok"]
        lines = got["output"].split("\n")
        self.assertEqual(len(lines), 41)
        self.assertEqual(lines[-1], "… 1 more line(s) not shown")
        self.assertTrue(got["truncated"])

        (self.g / "slow.py").write_text("")
        start = time.monotonic()
        got = self.check(self.g / "slow.py")["ok"]
        took = time.monotonic() - start
        self.assertEqual(got, {"tool": "ruff", "status": "timedOut", "output": "", "truncated": False})
        self.assertGreater(took, 4.5)
        self.assertLess(took, 8)
        left = subprocess.run(["pgrep", "-f", "sleep 10.321"], capture_output=True, text=True).stdout
        self.assertEqual(left, "")

    def test_no_check_applies(self):
        (self.g / "notes.txt").write_text("x")
        self.assertIsNone(self.check(self.g / "notes.txt")["ok"])
        self.assertIsNone(self.check(self.home.root / "outside.py")["ok"])
        self.assertIn("`folderTrusted`", self.p.call("code_post_edit_diagnostics",
                                                    {"path": "x", "allowProjectTools": True})["err"])


if __name__ == "__main__":
    headless.unittest_main()
