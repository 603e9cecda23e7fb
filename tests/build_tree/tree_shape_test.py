#!/usr/bin/python3
"""The program's tree builds the two programs, their libraries and the packed front end, and no
test or benchmark unless asked; the sanitizer tree's tests load the folders' shared libraries
instead of carrying copies, and its install runs after the prefix is moved."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "e2e"))
import headless  # noqa: E402

SOURCE = Path(os.environ["AMBREL_SOURCE_DIR"])
BUILD = Path(os.environ["AMBREL_BUILD_DIR"])


def built_targets(tree, target):
    """The targets whose objects building `target` compiles (ninja's order-only stamps name them)."""
    out = subprocess.run(["ninja", "-C", str(tree), "-t", "inputs", target], capture_output=True, text=True,
                         check=True).stdout
    prefix = "cmake_object_order_depends_target_"
    return {line[len(prefix):] for line in out.splitlines() if line.startswith(prefix)}


def needed(path):
    out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
    return {line.split("[", 1)[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line}


def strong_functions(path, dynamic):
    args = ["nm", "--defined-only"] + (["-D"] if dynamic else []) + [path]
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    return {p[2] for p in (line.split() for line in out.splitlines()) if len(p) == 3 and p[1] == "T"}


def core_beside(launcher: str) -> str:
    """The headless core the launcher `bin/ambrel-desktop` goes on in; the launcher itself links only libc."""
    return str(Path(launcher).resolve().parent.parent / "libexec" / "ambrel-desktop" / "ambrel-desktop-headless")


class ReleaseTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = Path(tempfile.mkdtemp(prefix="ambrel-release-tree-"))
        cls.addClassCleanup(shutil.rmtree, cls.tree, True)
        r = subprocess.run(["cmake", "--preset", "default", "-B", str(cls.tree)], cwd=SOURCE, capture_output=True,
                           text=True, timeout=240)
        if r.returncode != 0:
            raise AssertionError(r.stdout[-2000:] + r.stderr[-2000:])

    def test_the_default_build_is_the_programs_and_their_libraries(self):
        targets = built_targets(self.tree, "all")
        self.assertTrue({"ambrel-desktop", "ambrel-desktop-headless", "ambrel-desktop-gui",
                         "ambrel-desktop-crash-reporter", "ambrel_frontend_assets"} <= targets, targets)
        # Every library and program of ours is named ambrel…; tests, their helpers and benchmarks are not.
        self.assertEqual(sorted(t for t in targets if not t.startswith("ambrel")), [])

    def test_the_benchmarks_target_builds_every_benchmark_and_the_program(self):
        targets = built_targets(self.tree, "benchmarks")
        self.assertTrue({"ambrel-desktop", "bench_watcher", "bench_search_driver", "assets_bench",
                         "ipc_transports", "worktree_overlay_timing"} <= targets, targets)
        self.assertEqual(sorted(t for t in targets if t.endswith("_tests")), [])


class SanitizerTree(unittest.TestCase):
    def setUp(self):
        if os.environ.get("AMBREL_SHARED_LIBS") != "1":
            self.skipTest("this tree links its libraries statically")

    def test_a_test_loads_the_library_it_tests_instead_of_a_copy(self):
        lib = os.environ["AMBREL_APP_SHELL_LIB"]
        for program in (os.environ["AMBREL_TEST_BIN"], core_beside(headless.binary())):
            with self.subTest(program=Path(program).name):
                self.assertIn(Path(lib).name, needed(program))
                copied = strong_functions(lib, dynamic=True) & strong_functions(program, dynamic=False)
                self.assertEqual(sorted(copied)[:10], [])

    def test_the_installed_tree_runs_after_its_prefix_moved(self):
        root = Path(tempfile.mkdtemp(prefix="ambrel-moved-install-"))
        self.addCleanup(shutil.rmtree, root, True)
        r = subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(root / "first")], capture_output=True,
                           text=True, timeout=240)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:] + r.stderr[-2000:])
        (root / "first").rename(root / "moved")
        program = root / "moved" / "bin" / "ambrel-desktop"
        got = headless.run([{"id": 1, "cmd": "install_context"}], program=str(program))
        self.assertIn("ok", json.loads(got.answer(1)), got.describe())
        # Nothing of the build tree is reached: every library comes from the moved prefix.
        libs = subprocess.run(["ldd", core_beside(os.path.realpath(program))], capture_output=True, text=True, check=True).stdout
        ours = [line for line in libs.splitlines() if "libambrel_" in line]
        self.assertTrue(ours)
        for line in ours:
            self.assertIn(str(root / "moved"), line)


if __name__ == "__main__":
    headless.unittest_main()
