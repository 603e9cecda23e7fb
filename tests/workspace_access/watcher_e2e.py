#!/usr/bin/env python3
"""The change watcher of a shared folder through the real program, against inotifywait
watching the same tree, and with the watch limit and a lost-events overflow forced on it."""

import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
import headless  # noqa: E402
from headless import watched_inodes  # noqa: E402
from sharing_e2e import Program  # noqa: E402

# inotify's events as the watcher maps them; ACCESS, OPEN and the rest are not asked for.
KINDS = {"CREATE": "create", "MOVED_TO": "create", "MODIFY": "modify", "CLOSE_WRITE": "modify",
         "ATTRIB": "modify", "DELETE": "remove", "MOVED_FROM": "remove", "DELETE_SELF": "remove"}

DEPENDENCY_FOLDERS = {".next", ".venv", ".turbo", ".cache", ".gradle", "__pycache__", "node_modules",
                      ".pytest_cache"}
GIT_TOP_FILES = {"HEAD", "ORIG_HEAD", "MERGE_HEAD", "CHERRY_PICK_HEAD", "REVERT_HEAD", "REBASE_HEAD",
                 "packed-refs"}


def reported(root, path):
    """Whether a change of `path` below `root` is worth reporting: the filter's rules, written
    out independently so the comparison says what inotify saw minus what may be dropped."""
    c = Path(path).relative_to(root).parts
    folders = c[:-1]
    if any(f in DEPENDENCY_FOLDERS for f in folders):
        return False
    if any(a == "target" and b in ("debug", "release") for a, b in zip(folders, folders[1:])):
        return False
    if ".git" in c:
        r = c[len(c) - c[::-1].index(".git"):]
        if not r:
            return True
        if c[-1].endswith(".lock") or r[:2] == ("refs", "zorv"):
            return False
        if len(r) == 1 and r[0] in GIT_TOP_FILES:
            return True
        return r[0] in ("refs", "worktrees")
    return True


def wait_watched(pid, path, who):
    ino = os.stat(path).st_ino
    if not headless.wait_until(lambda: ino in watched_inodes(pid), 5, 0.025):
        raise AssertionError(f"{who} placed no watch on {path}")


class Inotifywait:
    """`inotifywait -mr` on a tree, its lines collected as (kind, path)."""

    def __init__(self, root):
        events = ",".join(k.lower() for k in KINDS)
        self.proc = subprocess.Popen(["inotifywait", "-m", "-r", "-e", events, "--format", "%e %w%f", str(root)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for line in self.proc.stderr:
            if "Watches established." in line:
                break
        else:
            raise AssertionError("inotifywait did not start")
        self.seen = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            names, _, path = line.rstrip("\n").partition(" ")
            kinds = {KINDS[n] for n in names.split(",") if n in KINDS}
            with self.cond:
                # DELETE_SELF names the folder with a trailing slash.
                self.seen.extend((k, path.rstrip("/")) for k in kinds)
                self.cond.notify_all()

    def wait_for(self, path):
        with self.cond:
            if not self.cond.wait_for(lambda: any(p == str(path) for _, p in self.seen), timeout=10):
                raise AssertionError(f"inotifywait did not report {path}")

    def close(self):
        self.proc.terminate()
        self.proc.wait(5)
        self.proc.stdout.close()
        self.proc.stderr.close()


def event_paths(program):
    return {p for _, e in program.events if e.get("event") == "zorivu-external-changes"
            for p in e["payload"]["paths"]}


def wait_for_report(program, path, seconds=10):
    end = time.monotonic() + seconds
    while str(path) not in event_paths(program):
        if time.monotonic() > end:
            raise AssertionError(f"{path} was not reported; got {sorted(event_paths(program))}")
        program.events_for(0.1)


def share_code(home, folder, extra_env=None):
    """The program with `folder` shared in the code scope, its root watch placed."""
    p = Program(home, [str(folder)], extra_env=extra_env)
    assert p.call("zorivu_pick_folder", {"scope": "code"})["ok"]["path"] == str(folder)
    wait_watched(p.s.proc.pid, folder, "the program")
    return p


class WatcherTest(unittest.TestCase):
    def setUp(self):
        self.home = headless.Home()
        self.addCleanup(self.home.cleanup)
        self.repo = Path(os.path.realpath(self.home.home / "repo"))
        self.repo.mkdir()
        self.git = ["git", "-C", str(self.repo)]
        subprocess.run(self.git + ["init", "-q", "-b", "main"], check=True)
        subprocess.run(self.git + ["config", "user.email", "t@example.org"], check=True)
        subprocess.run(self.git + ["config", "user.name", "t"], check=True)

    @unittest.skipUnless(shutil.which("inotifywait"), "inotifywait (inotify-tools) is not installed")
    def test_reports_what_inotifywait_sees_minus_the_filtered_paths(self):
        r = self.repo
        (r / "keep").mkdir()
        (r / "keep/old.txt").write_text("old")
        (r / "gone.txt").write_text("gone")
        (r / "a").mkdir()
        (r / "b").mkdir()
        (r / "a/move-me.txt").write_text("m")
        (r / "a/sub").mkdir()
        p = share_code(self.home, r, {"AMBREL_LOG": "debug"})
        self.addCleanup(p.s.__exit__)
        both = [(p.s.proc.pid, "the program")]
        for d in ("keep", "a", "b", "a/sub"):
            wait_watched(p.s.proc.pid, r / d, "the program")
        iw = Inotifywait(r)
        self.addCleanup(iw.close)
        both.append((iw.proc.pid, "inotifywait"))

        def new_folder(path, watched_by_us=True):
            path.mkdir()
            for pid, who in both if watched_by_us else both[1:]:
                wait_watched(pid, path, who)

        (r / "new.txt").write_text("n")
        (r / "keep/old.txt").write_text("changed")
        os.chmod(r / "keep/old.txt", 0o600)
        os.chmod(r / "keep", 0o700)
        os.rename(r / "new.txt", r / "renamed.txt")
        os.rename(r / "a/move-me.txt", r / "b/moved.txt")
        os.rename(r / "a/sub", r / "b/sub")
        (r / "b/sub/after-move.txt").write_text("x")
        new_folder(r / "made")
        (r / "made/one.txt").write_text("1")
        new_folder(r / "made/deeper")
        (r / "made/deeper/two.txt").write_text("2")
        os.rename(r / "made/deeper", r / "made/renamed")
        (r / "made/renamed/three.txt").write_text("3")
        new_folder(r / "empty")
        (r / "empty").rmdir()
        (r / "gone.txt").unlink()
        # Dependency and build folders: the folder itself is reported, nothing inside it.
        new_folder(r / "node_modules", watched_by_us=False)
        new_folder(r / "node_modules/pkg", watched_by_us=False)
        (r / "node_modules/pkg/index.js").write_text("js")
        new_folder(r / "target")
        new_folder(r / "target/release", watched_by_us=False)
        (r / "target/release/bin").write_text("b")
        new_folder(r / ".venv", watched_by_us=False)
        (r / ".venv/y").write_text("y")
        # In from outside with content, written to, and out again.
        outside = Path(os.path.realpath(self.home.root)) / "outside"
        (outside / "in/deep").mkdir(parents=True)
        (outside / "in/deep/file").write_text("q")
        (outside / "in/top").write_text("t")
        os.rename(outside / "in", r / "in")
        for pid, who in both:
            wait_watched(pid, r / "in/deep", who)
        (r / "in/deep/later").write_text("l")
        os.rename(r / "in", outside / "back")
        subprocess.run(self.git + ["add", "renamed.txt", "b"], check=True)
        subprocess.run(self.git + ["commit", "-qm", "m"], check=True)
        # Events of one watcher arrive in order: once the last one is in, so is everything before.
        (r / "zz-end").write_text("end")
        iw.wait_for(r / "zz-end")
        wait_for_report(p, r / "zz-end")
        p.events_for(0.6)
        self.assertEqual(p.close(), 0)

        expected = {"create": set(), "modify": set(), "remove": set()}
        for kind, path in iw.seen:
            if reported(r, path):
                expected[kind].add(path)
        ours = {"create": set(), "modify": set(), "remove": set()}
        for m in re.finditer(r'^\[zorivu\] change (create|modify|remove) "(.*)"$', p.s.stderr, re.M):
            ours[m.group(1)].add(m.group(2))
        # What was inside the folder moved in existed before its watch: the watcher's scan
        # reports it, inotifywait cannot.
        scanned = {str(r / x) for x in ("in/deep", "in/deep/file", "in/top")}
        self.assertEqual(ours["create"] - scanned, expected["create"] - scanned)
        self.assertLessEqual(scanned, ours["create"])
        self.assertEqual(ours["modify"], expected["modify"])
        self.assertEqual(ours["remove"], expected["remove"])
        # The fixture reaches every rule that matters here: kept and dropped on both sides.
        seen = {path for _, path in iw.seen}
        for path in ("node_modules/pkg/index.js", "target/release/bin", ".venv/y", ".git/index"):
            self.assertIn(str(r / path), seen)
        for path in ("node_modules", "target/release", ".git/refs/heads/main", "b/sub/after-move.txt",
                     "in/deep/later", "made/deeper/two.txt", "made/renamed/three.txt", "empty", "keep"):
            self.assertIn(str(r / path), set().union(*ours.values()))
        # And what the program logged is what it told the front end.
        self.assertEqual(event_paths(p), set().union(*ours.values()))

    def test_running_out_of_watches_keeps_the_placed_ones_and_says_so_once(self):
        for i in range(80):
            (self.repo / f"d{i:02}").mkdir()
        p = share_code(self.home, self.repo, {"AMBREL_TEST_WATCH_LIMIT": "50"})
        self.addCleanup(p.s.__exit__)
        # The 50th placement fails: 49 stay, the root's among them, and changes still come in.
        # The tree is walked on a thread of its own; once 49 are placed, no more may follow.
        headless.wait_until(lambda: len(watched_inodes(p.s.proc.pid)) >= 49, 10, 0.025)
        # Room for a wrong 50th placement to show; nothing announces that none comes.
        time.sleep(0.2)
        self.assertEqual(len(watched_inodes(p.s.proc.pid)), 49)
        (self.repo / "top.txt").write_text("t")
        wait_for_report(p, self.repo / "top.txt")
        self.assertEqual(p.close(), 0)
        lines = [line for line in p.s.stderr.splitlines() if "max_user_watches" in line]
        self.assertEqual(len(lines), 1, p.s.stderr)
        self.assertTrue(lines[0].startswith("[zorivu] "), lines[0])
        self.assertIn(f'"{self.repo}"', lines[0])

    def test_lost_events_report_the_root_and_watch_folders_made_meanwhile(self):
        p = share_code(self.home, self.repo, {"AMBREL_TEST_WATCH_OVERFLOW_AT": "1"})
        self.addCleanup(p.s.__exit__)
        # The folder's creation is the event that is lost; the overflow stands for it.
        (self.repo / "made").mkdir()
        p.events_for(0.6)
        batches = [e["payload"] for _, e in p.events if e.get("event") == "zorivu-external-changes"]
        self.assertEqual(batches, [{"scope": "code", "paths": [str(self.repo)]}])
        # The rescan after the overflow placed the missed folder's watch.
        wait_watched(p.s.proc.pid, self.repo / "made", "the program")
        (self.repo / "made/inside.txt").write_text("i")
        wait_for_report(p, self.repo / "made/inside.txt")
        self.assertEqual(p.close(), 0)


if __name__ == "__main__":
    headless.unittest_main()
