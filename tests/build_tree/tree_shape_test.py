#!/usr/bin/python3
"""The program's tree builds the two programs, their libraries and the packed front end, and no
test or benchmark unless asked."""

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


def built_targets(tree, target):
    """The targets whose objects building `target` compiles (ninja's order-only stamps name them)."""
    out = subprocess.run(["ninja", "-C", str(tree), "-t", "inputs", target], capture_output=True, text=True,
                         check=True).stdout
    prefix = "cmake_object_order_depends_target_"
    return {line[len(prefix):] for line in out.splitlines() if line.startswith(prefix)}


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
        self.assertTrue({"ambrel-desktop", "ambrel-desktop-gui", "ambrel_frontend_assets"} <= targets, targets)
        # Every library and program of ours is named ambrel…; tests, their helpers and benchmarks are not.
        self.assertEqual(sorted(t for t in targets if not t.startswith("ambrel")), [])

    def test_the_benchmarks_target_builds_every_benchmark_and_the_program(self):
        targets = built_targets(self.tree, "benchmarks")
        self.assertTrue({"ambrel-desktop", "bench_watcher", "bench_search_driver", "assets_bench",
                         "ipc_transports", "worktree_overlay_timing"} <= targets, targets)
        self.assertEqual(sorted(t for t in targets if t.endswith("_tests")), [])


if __name__ == "__main__":
    headless.unittest_main()
