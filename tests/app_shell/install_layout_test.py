#!/usr/bin/python3
"""`cmake --install` into a temp prefix lays out the versioned tree that self-update switches:
the version folder, a relative `current` link, the bin link through it, and a desktop entry that
runs the bin link of that prefix; the program started through it finds its own bundle."""

import json
import os
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "e2e"))
import headless  # noqa: E402

BUILD = Path(os.environ["AMBREL_BUILD_DIR"])
VERSION = os.environ["AMBREL_VERSION"]


class InstallLayout(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = Path(tempfile.mkdtemp(prefix="ambrel-install-"))
        cls.addClassCleanup(shutil.rmtree, cls.prefix, True)
        r = subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(cls.prefix)], capture_output=True,
                           text=True, timeout=300)
        if r.returncode != 0:
            raise AssertionError(r.stdout[-2000:] + r.stderr[-2000:])
        cls.tree = cls.prefix / "lib" / "ambrel-desktop"

    def test_the_versioned_tree_and_its_links(self):
        folder = self.tree / VERSION
        self.assertEqual((folder / "version").read_text(), VERSION + "\n")
        for program in ("bin/ambrel-desktop", "libexec/ambrel-desktop/ambrel-desktop"):
            st = os.lstat(folder / program)
            self.assertTrue(stat.S_ISREG(st.st_mode) and st.st_mode & stat.S_IXUSR, program)
        self.assertEqual(os.path.getsize(folder / "bin" / "ambrel-desktop"), os.path.getsize(headless.binary()))
        self.assertEqual(sorted(os.listdir(self.tree)), [VERSION, "current"])
        self.assertEqual(os.readlink(self.tree / "current"), VERSION)
        self.assertEqual(os.readlink(self.prefix / "bin" / "ambrel-desktop"),
                         "../lib/ambrel-desktop/current/bin/ambrel-desktop")

    def test_the_desktop_entry_runs_the_bin_link_which_finds_its_bundle(self):
        entry = (self.prefix / "share" / "applications" / "dev.ambrel.desktop.desktop").read_text()
        execs = [line[len("Exec="):] for line in entry.splitlines() if line.startswith("Exec=")]
        self.assertEqual(len(execs), 1, entry)
        program, *rest = shlex.split(execs[0])
        self.assertEqual((program, rest), (str(self.prefix / "bin" / "ambrel-desktop"), ["%u"]))
        # A version folder this process may not write is the machine's, for root too; the build
        # tree, where no bundle is found, is not.
        os.chmod(self.tree / VERSION, 0o555)
        self.addCleanup(os.chmod, self.tree / VERSION, 0o755)
        r = headless.run([{"id": 1, "cmd": "install_context"}], program=program)
        self.assertEqual(json.loads(r.answer(1)).get("ok", {}).get("isPerMachine"), True, r.describe())


if __name__ == "__main__":
    headless.unittest_main()
