#!/usr/bin/env python3
"""Turn checkpoints through the real program against real git in temporary repositories:
creation without touching the user's index, branches or stash; the turn diff against git's own
numbers; rewinds (dry run, real run, changes after the agent, ignore-rule swaps, filters and
hooks, a folder in the way); discard and pruning."""

import filecmp
import hashlib
import os
import select
import shutil
import signal
import stat
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "git"))
import headless  # noqa: E402,F401
from git_e2e import Program, z_split  # noqa: E402

NS = "refs/zorv/checkpoints"


def fnv(data: bytes) -> str:
    h = 14695981039346656037
    for b in data:
        h ^= b
        h = (h * 1099511628211) % (1 << 64)
    return f"{h:016x}"


def workspace(root: Path, prefix: str = "") -> str:
    return "r" + fnv(str(root).encode() + b"\0" + prefix.encode())


def sha(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def same_tree(a: Path, b: Path) -> list:
    """Differences between two folders, .git left out: names, contents and the executable bit."""
    out = []
    cmp = filecmp.dircmp(a, b, ignore=[".git"])

    def walk(c, rel):
        out.extend(f"{rel}{n}: only left" for n in c.left_only)
        out.extend(f"{rel}{n}: only right" for n in c.right_only)
        for n in c.common_files:
            pa, pb = Path(c.left) / n, Path(c.right) / n
            if pa.read_bytes() != pb.read_bytes():
                out.append(f"{rel}{n}: content")
            if (pa.stat().st_mode & 0o111) != (pb.stat().st_mode & 0o111):
                out.append(f"{rel}{n}: mode")
        for n, sub in c.subdirs.items():
            walk(sub, f"{rel}{n}/")

    walk(cmp, "")
    return out


class CheckpointTest(unittest.TestCase):
    def setUp(self):
        self.p = Program()
        self.addCleanup(self.p.cleanup)
        self.g = self.p.g

    # ---- helpers ------------------------------------------------------------------------

    def repo(self, name="r", files=None):
        r = self.g / name
        r.mkdir()
        self.git("init", "-q", "-b", "main", cwd=r)
        for rel, text in (files or {}).items():
            (r / rel).parent.mkdir(parents=True, exist_ok=True)
            (r / rel).write_text(text)
        if files:
            self.git("add", "-A", cwd=r)
            self.p.commit(r, "base")
        return r

    def git(self, *args, cwd, check=True, env=None, input=None):
        return self.p.git(*args, cwd=cwd, check=check, env=env, input=input)

    def refs(self, r):
        return self.git("for-each-ref", "--format=%(refname)", "refs/zorv/", cwd=r).decode().split()

    def create(self, r, turn, phase, session="s1", **extra):
        return self.p.ok("code_git_checkpoint_create",
                         dict({"cwd": str(r), "session": session, "turn": turn, "phase": phase}, **extra))

    def rewind(self, r, turns, dry, force=(), sessions=("s1",)):
        return self.p.ok("code_git_checkpoint_rewind", {"cwd": str(r), "sessions": list(sessions),
                                                        "turns": list(turns), "dryRun": dry,
                                                        "forcePaths": list(force)})

    def tree_names(self, r, commit):
        return sorted(z_split(self.git("ls-tree", "-r", "-z", "--name-only", commit, cwd=r)))

    def temp_files(self, r):
        left = [p.name for p in (r / ".git").iterdir() if p.name.startswith("zorv-checkpoint-")]
        left += [p.name for p in self.p.home.tmp.iterdir() if p.name.startswith("zorv-checkpoint-")]
        return left

    def copy(self, r):
        dst = self.p.home.root / ("copy-" + r.name)
        shutil.copytree(r, dst, symlinks=True, ignore=shutil.ignore_patterns(".git"))
        return dst

    # ---- creation -----------------------------------------------------------------------

    def test_start_checkpoint_leaves_user_state_alone(self):
        r = self.repo(files={"tracked.txt": "one\n", "staged.txt": "s\n", ".gitignore": "*.log\n"})
        (r / "stashed.txt").write_text("x\n")
        self.git("stash", "-q", "-u", cwd=r)
        (r / "staged.txt").write_text("staged change\n")
        self.git("add", "staged.txt", cwd=r)
        (r / "tracked.txt").write_text("unstaged change\n")
        (r / "untracked.txt").write_text("new\n")
        (r / "ignored.log").write_text("noise\n")
        before = (sha(r / ".git/index"), (r / ".git/HEAD").read_text(),
                  self.git("--no-optional-locks", "status", "--porcelain=v2", cwd=r),
                  self.git("stash", "list", cwd=r), self.git("for-each-ref", "refs/heads", cwd=r))

        first = self.create(r, "t1", "start")
        self.assertEqual(list(first), ["commit", "created"])
        self.assertTrue(first["created"])
        again = self.create(r, "t1", "start")
        self.assertEqual(again, {"commit": first["commit"], "created": False})

        ref = f"{NS}/s1/t1/{workspace(r)}/start"
        self.assertEqual(self.refs(r), [ref])
        body = self.git("cat-file", "-p", first["commit"], cwd=r).decode()
        self.assertNotIn("\nparent ", body)
        self.assertRegex(body, r"\nauthor Ambrel <[^>]+\.invalid> ")
        self.assertRegex(body, r"\ncommitter Ambrel <[^>]+\.invalid> ")
        self.assertTrue(body.endswith(f"\n\nzorv checkpoint {ref}\n"), body)
        self.assertEqual(self.tree_names(r, first["commit"]),
                         [".gitignore", "staged.txt", "tracked.txt", "untracked.txt"])
        self.assertEqual(self.git("show", f"{first['commit']}:tracked.txt", cwd=r), b"unstaged change\n")
        self.assertEqual(self.git("show", f"{first['commit']}:staged.txt", cwd=r), b"staged change\n")
        after = (sha(r / ".git/index"), (r / ".git/HEAD").read_text(),
                 self.git("--no-optional-locks", "status", "--porcelain=v2", cwd=r),
                 self.git("stash", "list", cwd=r), self.git("for-each-ref", "refs/heads", cwd=r))
        self.assertEqual(after, before)
        self.assertEqual(self.temp_files(r), [])

    def test_a_killed_program_takes_its_git_child_along(self):
        p = Program(record=True)
        self.addCleanup(p.cleanup)
        r = p.g / "k"
        r.mkdir()
        p.git("init", "-q", "-b", "main", cwd=r)
        pids = p.home.root / "git-pids"
        # Held open for reading and writing, so the wait below ends only when an id arrives.
        os.mkfifo(pids)
        ids = os.open(pids, os.O_RDWR | os.O_NONBLOCK)
        self.addCleanup(os.close, ids)
        # The listing of untracked files hangs: its git notes its id and becomes a long sleep.
        (p.home.root / "bin" / "git").write_text(
            f'#!/bin/sh\ncase " $* " in *" ls-files "*) echo $$ >> "{pids}"; exec sleep 300;; esac\n'
            f'exec /usr/bin/git "$@"\n')
        p.session.send({"id": 1, "cmd": "code_git_checkpoint_create",
                        "args": {"cwd": str(r), "session": "s1", "turn": "t1", "phase": "start"}})
        ready, _, _ = select.select([ids], [], [], 30)
        self.assertEqual(ready, [ids], "no git child listed the untracked files")
        pid = int(os.read(ids, 64).split()[0])
        pidfd = os.pidfd_open(pid)
        self.addCleanup(os.close, pidfd)
        def end_sleep():  # whatever happens below, the sleep this test started goes
            try:
                signal.pidfd_send_signal(pidfd, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.addCleanup(end_sleep)
        p.session.proc.kill()
        p.session.proc.wait()
        ended, _, _ = select.select([pidfd], [], [], 10)
        self.assertEqual(ended, [pidfd], "the git child runs on after the program was killed")

    def test_ids_phases_folders(self):
        r = self.repo(files={"a.txt": "a\n", "src/b.txt": "b\n"})
        self.assertEqual(self.p.err("code_git_checkpoint_create",
                                    {"cwd": str(r), "session": "s1", "turn": "t1", "phase": "Start"}),
                         "Unbekannte Checkpoint-Phase: Start")
        self.assertEqual(self.p.err("code_git_checkpoint_create",
                                    {"cwd": str(r), "session": "", "turn": "t1", "phase": "Start"}),
                         "Die Checkpoint-Kennung darf nicht leer sein.")
        plain = self.g / "plain"
        plain.mkdir()
        self.assertIsNone(self.create(plain, "t1", "start"))
        self.assertIsNone(self.create(plain, "", "Start"))
        self.assertIsNotNone(self.create(r, "t1", "start", session="a.b"))
        self.assertIsNotNone(self.create(r / "src", "t1", "start", session="a.b"))
        self.assertEqual(sorted(self.refs(r)), sorted([f"{NS}/he61d99190466522c/t1/{workspace(r)}/start",
                                                       f"{NS}/he61d99190466522c/t1/{workspace(r, 'src')}/start"]))
        self.assertNotEqual(workspace(r), workspace(r, "src"))
        self.assertTrue(self.create(r, "t2", "start", alias=None)["created"])
        self.assertIn("invalid args `sessions`", self.p.err("code_git_checkpoint_rewind", {
            "cwd": str(r), "sessions": "s1", "turns": ["t1"], "dryRun": True, "forcePaths": []}))
        self.assertIn("invalid args `dryRun`", self.p.err("code_git_checkpoint_rewind", {
            "cwd": str(r), "sessions": ["s1"], "turns": ["t1"], "dryRun": 1, "forcePaths": []}))
        self.assertIn("invalid args `patches`", self.p.err("code_git_checkpoint_diff", {
            "cwd": str(r), "sessions": ["s1"], "turn": "t1"}))
        self.assertEqual(self.rewind(plain, ["t1"], True), [])

    def test_concurrent_starts_make_one_checkpoint(self):
        r = self.repo(files={f"f{i}.txt": f"{i}\n" for i in range(300)})
        s = self.p.session
        ids = [s.post("code_git_checkpoint_create", {"cwd": str(r), "session": "s1", "turn": "t1", "phase": "start"},
                      flush=False) for _ in range(4)]
        s.send()
        answers = {i: s.answer(i, timeout=60)["ok"] for i in ids}
        self.assertEqual(sorted(a["created"] for a in answers.values()), [False, False, False, True])
        self.assertEqual(len({a["commit"] for a in answers.values()}), 1)
        self.assertEqual(self.refs(r), [f"{NS}/s1/t1/{workspace(r)}/start"])

    def test_end_replaces_and_alias_moves(self):
        r = self.repo(files={"a.txt": "a\n"})
        self.create(r, "t1", "start")
        (r / "a.txt").write_text("b\n")
        e1 = self.create(r, "t1", "end")
        (r / "a.txt").write_text("c\n")
        e2 = self.create(r, "t1", "end", alias="s9")
        self.assertTrue(e2["created"])
        self.assertNotEqual(e1["commit"], e2["commit"])
        w = workspace(r)
        self.assertEqual(sorted(self.refs(r)), [f"{NS}/s9/t1/{w}/end", f"{NS}/s9/t1/{w}/start"])
        self.assertEqual(self.git("rev-parse", f"{NS}/s9/t1/{w}/end", cwd=r).decode().strip(), e2["commit"])

    def test_too_many_untracked_bytes(self):
        r = self.repo(files={"a.txt": "a\n"})
        self.create(r, "t1", "start")
        with open(r / "big.bin", "wb") as f:
            f.truncate(104857601)
        self.assertIsNone(self.create(r, "t1", "end"))
        self.assertEqual(self.refs(r), [])
        self.assertIsNone(self.create(r, "t2", "start"))
        os.truncate(r / "big.bin", 104857600)
        self.assertIsNotNone(self.create(r, "t2", "start"))
        # From a subfolder only what lies beneath it counts.
        (r / "src").mkdir()
        (r / "big.bin").rename(r / "src/big.bin")
        (r / "top.bin").write_bytes(b"1")
        self.assertIsNotNone(self.create(r / "src", "t3", "start"))
        os.truncate(r / "src/big.bin", 104857601)
        self.assertIsNone(self.create(r / "src", "t4", "start"))
        self.p.session.close()
        w = workspace(r)
        self.assertIn(f"[git-checkpoint] Ungetrackte Dateien zu groß, kein Checkpoint für {NS}/s1/t1/{w}/end\n",
                      self.p.session.stderr)
        self.assertIn(f"[git-checkpoint] Ungetrackte Dateien zu groß, kein Checkpoint für {NS}/s1/t2/{w}/start\n",
                      self.p.session.stderr)
        self.assertIn(f"[git-checkpoint] Ungetrackte Dateien zu groß, kein Checkpoint für "
                      f"{NS}/s1/t4/{workspace(r, 'src')}/start\n", self.p.session.stderr)

    def test_cut_untracked_listing_refuses_the_checkpoint(self):
        r = self.repo(files={"a.txt": "a\n", "deep/keep.txt": "k\n"})
        self.create(r, "t1", "start")
        # Empty files, far under the size limit, whose names alone list over 4 MiB.
        folder = r / "deep" / ("d" * 200) / ("e" * 200)
        folder.mkdir(parents=True)
        stem = "f" * 200
        for i in range(7500):
            (folder / f"{stem}{i:04}").touch()
        self.assertIsNone(self.create(r, "t1", "end"))
        self.assertIsNone(self.create(r, "t2", "start"))
        self.assertIsNone(self.create(r / "deep", "t2", "start"))
        self.assertEqual(self.refs(r), [])
        self.assertEqual(self.temp_files(r), [])
        self.p.session.close()
        for turn, w, phase in (("t1", workspace(r), "end"), ("t2", workspace(r), "start"),
                               ("t2", workspace(r, "deep"), "start")):
            line = f"[git-checkpoint] Ungetrackte Dateien zu groß, kein Checkpoint für {NS}/s1/{turn}/{w}/{phase}\n"
            self.assertIn(line, self.p.session.stderr)

    def test_a_file_git_cannot_add_makes_the_snapshot_partial(self):
        r = self.repo(files={"a.txt": "a\n"})
        self.create(r, "t1", "start")
        # git refuses this name (it can stand for ".git" on other file systems) and adds the rest.
        (r / "git~1").write_text("x\n")
        (r / "a.txt").write_text("a by agent\n")
        end = self.create(r, "t1", "end")
        self.assertTrue(end["created"])
        self.assertEqual(self.tree_names(r, end["commit"]), ["a.txt"])
        self.assertEqual(self.git("show", f"{end['commit']}:a.txt", cwd=r), b"a by agent\n")
        self.assertIsNone(self.create(r, "t2", "start"))
        w = workspace(r)
        self.assertEqual(sorted(self.refs(r)), [f"{NS}/s1/t1/{w}/end", f"{NS}/s1/t1/{w}/start"])
        self.assertEqual(self.temp_files(r), [])
        self.p.session.close()
        lines = [x for x in self.p.session.stderr.splitlines() if x.startswith("[git-checkpoint] ")]
        self.assertEqual(lines, [f"[git-checkpoint] Nicht jede Datei lesbar, kein Checkpoint für {NS}/s1/t2/{w}/start"])

    def test_repository_without_a_commit(self):
        r = self.repo()
        (r / "src").mkdir()
        (r / "a.txt").write_text("a\n")
        (r / "src/b.txt").write_text("b\n")
        # No index file yet and no HEAD to read: the snapshot starts empty, and the rewind too.
        start = self.create(r, "t1", "start")["commit"]
        self.assertEqual(self.tree_names(r, start), ["a.txt", "src/b.txt"])
        (r / "a.txt").write_text("a by agent\n")
        (r / "new.txt").write_text("n\n")
        self.create(r, "t1", "end")
        got = self.rewind(r, ["t1"], False)
        self.assertEqual([(f["name"], f["action"], f["conflict"], f["restored"]) for f in got],
                         [("a.txt", "restore", None, True), ("new.txt", "delete", None, True)])
        self.assertEqual(((r / "a.txt").read_text(), (r / "new.txt").exists()), ("a\n", False))
        self.assertFalse((r / ".git/index").exists())
        # With entries staged the snapshot starts from the index: outside the working folder it
        # keeps what is staged.
        (r / "staged.txt").write_text("staged\n")
        self.git("add", "staged.txt", cwd=r)
        (r / "staged.txt").write_text("unstaged\n")
        index = sha(r / ".git/index")
        sub = self.create(r / "src", "t2", "start")["commit"]
        self.assertEqual(self.tree_names(r, sub), ["src/b.txt", "staged.txt"])
        self.assertEqual(self.git("show", f"{sub}:staged.txt", cwd=r), b"staged\n")
        self.assertEqual(sha(r / ".git/index"), index)
        self.assertEqual(self.temp_files(r), [])

    # ---- diff ---------------------------------------------------------------------------

    def test_turn_diff_totals_and_lookup(self):
        files = {f"d/f{i:03}.txt": "".join(f"l{j}\n" for j in range(5)) for i in range(215)}
        r = self.repo(files=files)
        start = self.create(r, "t1", "start")["commit"]
        for i in range(210):
            (r / f"d/f{i:03}.txt").write_text(f"changed {i}\n" * (i % 4 + 1))
        end = self.create(r, "t1", "end")["commit"]
        self.create(r, "t2", "start")

        d = self.p.ok("code_git_checkpoint_diff", {"cwd": str(r), "sessions": ["", "s1"], "turn": "t1",
                                                   "patches": False})
        self.assertEqual(list(d), ["root", "files", "additions", "deletions", "diff"])
        adds = dels = 0
        for line in self.git("diff", "-M", "--numstat", start, end, cwd=r).decode().splitlines():
            a, b, _ = line.split("\t", 2)
            adds, dels = adds + int(a), dels + int(b)
        self.assertEqual((d["root"], d["files"], d["additions"], d["deletions"]), (str(r), 210, adds, dels))
        self.assertEqual(len(d["diff"]["files"]), 200)
        self.assertEqual(d["diff"]["overflow"]["files"], 10)
        self.assertTrue(all(f["patch"] is None for f in d["diff"]["files"]))

        self.assertIsNone(self.p.ok("code_git_checkpoint_diff", {"cwd": str(r), "sessions": ["s2"], "turn": "t1",
                                                                 "patches": False}))
        self.assertIsNone(self.p.ok("code_git_checkpoint_diff", {"cwd": str(r), "sessions": ["s1"], "turn": "t2",
                                                                 "patches": False}))

    def test_turn_lookup_takes_the_first_session_per_phase(self):
        r = self.repo(files={"a.txt": "a\n"})
        s1 = self.create(r, "t1", "start", session="s1")["commit"]
        (r / "a.txt").write_text("b\n")
        s2 = self.create(r, "t1", "start", session="s2")["commit"]
        (r / "a.txt").write_text("c\n")
        end = self.create(r, "t1", "end", session="s1")["commit"]
        args = {"cwd": str(r), "turn": "t1", "patches": False}
        d = self.p.ok("code_git_checkpoint_diff", dict(args, sessions=["", "s2", "s1"]))
        self.assertEqual((d["diff"]["target"], d["files"]), (s2, 1))
        d = self.p.ok("code_git_checkpoint_diff", dict(args, sessions=["s1", "s2"]))
        self.assertEqual(d["diff"]["target"], s1)
        # An end ref naming an annotated tag is peeled to its commit.
        self.git("tag", "-a", "-m", "t", "peel", end, cwd=r)
        tag = self.git("rev-parse", "peel", cwd=r).decode().strip()
        self.git("update-ref", f"{NS}/s3/t1/{workspace(r)}/end", tag, cwd=r)
        d = self.p.ok("code_git_checkpoint_diff", dict(args, sessions=["s3", "s2"]))
        self.assertEqual((d["diff"]["target"], d["additions"]), (s2, 1))
        self.assertEqual(self.p.err("code_git_checkpoint_diff", dict(args, sessions=["s1"], turn="")),
                         "Die Checkpoint-Kennung darf nicht leer sein.")
        self.assertIsNone(self.p.ok("code_git_checkpoint_diff", dict(args, sessions=[""], turn="")))

    def test_turn_diff_patches_and_subfolder(self):
        r = self.repo(files={"src/a.txt": "a\n", "b.txt": "b\n", "c.txt": "c\n"})
        (r / "b.txt").write_text("staged outside\n")
        self.git("add", "b.txt", cwd=r)
        (r / "c.txt").write_text("unstaged outside\n")
        start = self.create(r / "src", "t1", "start")["commit"]
        # Outside the working folder the snapshot keeps what the user's index holds.
        self.assertEqual(self.git("show", f"{start}:b.txt", cwd=r), b"staged outside\n")
        self.assertEqual(self.git("show", f"{start}:c.txt", cwd=r), b"c\n")
        self.assertEqual(self.temp_files(r), [])
        (r / "src/a.txt").write_text("a2\n")
        (r / "src/new.txt").write_text("n\n")
        (r / "b.txt").write_text("b2\n")
        self.create(r / "src", "t1", "end")
        d = self.p.ok("code_git_checkpoint_diff", {"cwd": str(r / "src"), "sessions": ["s1"], "turn": "t1",
                                                   "patches": True})
        self.assertEqual([f["path"] for f in d["diff"]["files"]], ["src/a.txt", "src/new.txt"])
        self.assertEqual((d["files"], d["additions"], d["deletions"]), (2, 2, 1))
        for f in d["diff"]["files"]:
            self.assertTrue(f["patch"].startswith("diff --git "), f["patch"])

    # ---- rewind -------------------------------------------------------------------------

    def turn_fixture(self):
        r = self.repo(files={"gone.txt": "gone\n", "mod.txt": "mod\n", "script.sh": "echo\n", "same.txt": "same\n",
                             "keep.txt": "keep\n"})
        before = self.copy(r)
        self.create(r, "t1", "start")
        (r / "new.txt").write_text("new\n")
        (r / "new/deep").mkdir(parents=True)
        (r / "new/deep/x.txt").write_text("x\n")
        (r / "gone.txt").unlink()
        (r / "mod.txt").write_text("modified\n")
        (r / "script.sh").chmod(0o755)
        (r / "same.txt").write_text("other\n")
        (r / "same.txt").write_text("same\n")
        self.create(r, "t1", "end")
        return r, before

    def test_rewind_dry_run_then_real(self):
        r, before = self.turn_fixture()
        index = sha(r / ".git/index")
        dry = self.rewind(r, ["t1"], True)
        self.assertEqual(list(dry[0]), ["path", "name", "action", "conflict", "restored", "error"])
        self.assertEqual([(f["path"], f["name"], f["action"], f["conflict"], f["restored"], f["error"]) for f in dry],
                         [(str(r / "gone.txt"), "gone.txt", "recreate", None, False, None),
                          (str(r / "mod.txt"), "mod.txt", "restore", None, False, None),
                          (str(r / "new.txt"), "new.txt", "delete", None, False, None),
                          (str(r / "new/deep/x.txt"), "x.txt", "delete", None, False, None),
                          (str(r / "script.sh"), "script.sh", "restore", None, False, None)])
        self.assertTrue((r / "new.txt").exists() and not (r / "gone.txt").exists())
        real = self.rewind(r, ["t1"], False)
        self.assertEqual([(f["action"], f["restored"], f["error"]) for f in real],
                         [(f["action"], True, None) for f in dry])
        self.assertEqual(same_tree(before, r), [])
        self.assertEqual(stat.S_IMODE((r / "script.sh").stat().st_mode), 0o644)
        self.assertFalse((r / "new").exists())
        self.assertEqual(sha(r / ".git/index"), index)
        self.assertEqual(self.temp_files(r), [])
        self.assertEqual(self.rewind(r, ["t1"], True), [])

    def test_too_long_change_list_refuses_the_rewind(self):
        r = self.repo(files={"a.txt": "a\n"})
        self.create(r, "t1", "start")
        (r / "a.txt").write_text("changed\n")
        many = r / "many"
        many.mkdir()
        stem = "n" * 200
        for i in range(15000):  # about 300 bytes of raw diff each: over 4 MiB
            (many / f"{stem}{i:05}").write_text("")
        self.create(r, "t1", "end")
        self.assertEqual(self.p.err("code_git_checkpoint_rewind", {
            "cwd": str(r), "sessions": ["s1"], "turns": ["t1"], "dryRun": False, "forcePaths": []}),
            "Die Liste der geänderten Dateien ist zu lang für ein Zurücksetzen.")
        self.assertEqual((r / "a.txt").read_text(), "changed\n")
        self.assertEqual(len(list(many.iterdir())), 15000)

    def test_names_that_are_not_utf8_are_held_back(self):
        r = self.repo(files={"a.txt": "a\n"})
        self.create(r, "t1", "start")
        bad = os.fsencode(str(r)) + b"/bad\xff.txt"
        with open(bad, "wb") as f:
            f.write(b"made by the turn\n")
        (r / "a.txt").write_text("changed\n")
        self.create(r, "t1", "end")
        got = {f["name"]: f for f in self.rewind(r, ["t1"], False)}
        self.assertEqual((got["a.txt"]["conflict"], got["a.txt"]["restored"]), (None, True))
        self.assertEqual((got["bad\ufffd.txt"]["conflict"], got["bad\ufffd.txt"]["restored"]), ("noBackup", False))
        self.assertTrue(os.path.exists(bad))

    def test_one_unwritable_file_keeps_its_neighbours(self):
        r = self.repo(files={"a.txt": "a\n", "locked/x.txt": "x\n", "c.txt": "c\n"})
        self.create(r, "t1", "start")
        for rel in ("a.txt", "locked/x.txt", "c.txt"):
            (r / rel).write_text("by agent\n")
        self.create(r, "t1", "end")
        # An immutable folder: even root cannot write into it.
        subprocess.run(["chattr", "+i", str(r / "locked")], check=True)
        self.addCleanup(subprocess.run, ["chattr", "-i", str(r / "locked")])
        got = {f["name"]: f for f in self.rewind(r, ["t1"], False)}
        self.assertEqual([got[n]["restored"] for n in ("a.txt", "x.txt", "c.txt")], [True, False, True])
        # The copy is put in place by the program itself, one rename per file.
        self.assertEqual(got["x.txt"]["error"], "Operation not permitted (os error 1)")
        self.assertEqual(((r / "a.txt").read_text(), (r / "c.txt").read_text()), ("a\n", "c\n"))

    def test_changed_after_agent_and_force(self):
        r, _ = self.turn_fixture()
        (r / "mod.txt").write_text("user edit\n")
        dry = {f["name"]: f["conflict"] for f in self.rewind(r, ["t1"], True)}
        self.assertEqual(dry["mod.txt"], "changedAfterAgent")
        self.assertIsNone(dry["new.txt"])
        real = {f["name"]: f for f in self.rewind(r, ["t1"], False)}
        self.assertFalse(real["mod.txt"]["restored"])
        self.assertEqual((r / "mod.txt").read_text(), "user edit\n")
        forced = {f["name"]: f for f in self.rewind(r, ["t1"], False, force=[str(r / "mod.txt").replace("/", "\\")])}
        self.assertEqual(list(forced), ["mod.txt"])
        self.assertEqual((forced["mod.txt"]["conflict"], forced["mod.txt"]["restored"]), (None, True))
        self.assertEqual((r / "mod.txt").read_text(), "mod\n")

    def test_unfinished_turn_is_all_changed_after_agent(self):
        r = self.repo(files={"a.txt": "a\n", "b.txt": "b\n"})
        self.create(r, "t1", "start")
        (r / "a.txt").write_text("a2\n")
        (r / "c.txt").write_text("c\n")
        got = self.rewind(r, ["t1"], False)
        self.assertEqual([(f["name"], f["conflict"], f["restored"]) for f in got],
                         [("a.txt", "changedAfterAgent", False), ("c.txt", "changedAfterAgent", False)])
        self.assertEqual(self.rewind(r, ["t2", "t1"], True, sessions=["s2"]), [])

    def test_two_turns_go_back_to_the_earlier_start(self):
        r = self.repo(files={"a.txt": "v0\n"})
        self.create(r, "t1", "start")
        (r / "a.txt").write_text("v1\n")
        self.create(r, "t1", "end")
        time.sleep(1.1)  # checkpoints are stamped in whole seconds: the second turn's start is a later one
        self.create(r, "t2", "start")
        (r / "a.txt").write_text("v2\n")
        self.create(r, "t2", "end")
        got = self.rewind(r, ["t2", "t1"], False)
        self.assertEqual([(f["name"], f["conflict"], f["restored"]) for f in got], [("a.txt", None, True)])
        self.assertEqual((r / "a.txt").read_text(), "v0\n")

    def test_ignore_swap_holds_files_without_backup(self):
        r = self.repo(files={".gitignore": "*.env\n", "a.txt": "a\n"})
        (r / "secret.env").write_bytes(b"KEY=1\n\xff")
        (r / "notes.txt").write_bytes(b"my notes\n")
        time.sleep(1.1)  # checkpoints are stamped in whole seconds: the turn starts a second after the writes
        self.create(r, "t1", "start")
        (r / ".gitignore").write_text("notes.txt\n")
        self.create(r, "t1", "end")
        dry = self.rewind(r, ["t1"], True)
        self.assertEqual([(f["name"], f["action"], f["conflict"]) for f in dry],
                         [(".gitignore", "restore", None), ("notes.txt", "recreate", "noBackup"),
                          ("secret.env", "delete", "noBackup")])
        real = self.rewind(r, ["t1"], False)
        self.assertEqual([f["restored"] for f in real], [True, False, False])
        self.assertEqual((r / "secret.env").read_bytes(), b"KEY=1\n\xff")
        self.assertEqual((r / "notes.txt").read_bytes(), b"my notes\n")
        self.assertEqual((r / ".gitignore").read_text(), "*.env\n")
        self.assertEqual(self.temp_files(r), [])

    def test_hooks_fsmonitor_and_filters_stay_silent(self):
        r = self.repo(files={"plain.txt": "p\n", "data.flt": "f\n", ".gitattributes": "*.flt filter=mark\n"})
        marker = self.p.home.root / "marker"
        script = self.p.home.root / "mark.sh"
        script.write_text(f"#!/bin/sh\necho \"$0 $*\" >> {marker}\ncat\n")
        script.chmod(0o755)
        for hook in ("reference-transaction", "post-index-change", "pre-commit", "post-checkout"):
            (r / ".git/hooks" / hook).write_text(f"#!/bin/sh\necho {hook} >> {marker}\n")
            (r / ".git/hooks" / hook).chmod(0o755)
        self.git("config", "core.fsmonitor", str(script), cwd=r)
        self.git("config", "filter.mark.clean", str(script), cwd=r)
        self.git("config", "filter.mark.smudge", str(script), cwd=r)
        if marker.exists():
            marker.unlink()
        self.create(r, "t1", "start")
        (r / "plain.txt").write_text("p2\n")
        (r / "data.flt").write_text("f2\n")
        self.create(r, "t1", "end")
        self.p.ok("code_git_checkpoint_diff", {"cwd": str(r), "sessions": ["s1"], "turn": "t1", "patches": True})
        got = {f["name"]: f for f in self.rewind(r, ["t1"], False)}
        self.assertEqual((got["data.flt"]["conflict"], got["data.flt"]["restored"]), ("noBackup", False))
        self.assertEqual((got["plain.txt"]["conflict"], got["plain.txt"]["restored"]), (None, True))
        self.assertEqual((r / "plain.txt").read_text(), "p\n")
        self.assertFalse(marker.exists(), marker.read_text() if marker.exists() else "")

    def test_folder_in_the_way_then_finished(self):
        r = self.repo(files={"a.txt": "a\n", "b.txt": "b\n", "c.txt": "c\n"})
        before = self.copy(r)
        self.create(r, "t1", "start")
        for n in ("a", "b", "c"):
            (r / f"{n}.txt").write_text(f"{n} by agent\n")
        self.create(r, "t1", "end")
        (r / "b.txt").unlink()
        (r / "b.txt").mkdir()
        force = [str(r / "b.txt")]
        got = {f["name"]: f for f in self.rewind(r, ["t1"], False, force=force)}
        self.assertEqual(got["b.txt"]["error"], "Ein Ordner liegt an dieser Stelle.")
        self.assertEqual([got[n]["restored"] for n in ("a.txt", "b.txt", "c.txt")], [True, False, True])
        (r / "b.txt").rmdir()
        again = self.rewind(r, ["t1"], False, force=force)
        self.assertEqual([(f["name"], f["restored"], f["error"]) for f in again], [("b.txt", True, None)])
        self.assertEqual(same_tree(before, r), [])

    def test_rewind_in_a_subfolder(self):
        r = self.repo(files={"src/a.txt": "a\n", "src/gone.txt": "gone\n", "top.txt": "top\n"})
        src = r / "src"
        self.create(src, "t1", "start")
        (src / "a.txt").write_text("a by agent\n")
        (src / "gone.txt").unlink()
        (src / "new/deep").mkdir(parents=True)
        (src / "new/deep/x.txt").write_text("x\n")
        # Outside the working folder the snapshots take the user's index, so this staged change
        # differs between start and end.
        (r / "top.txt").write_text("top staged\n")
        self.git("add", "top.txt", cwd=r)
        self.create(src, "t1", "end")
        dry = self.rewind(src, ["t1"], True)
        self.assertEqual([(f["path"], f["name"], f["action"], f["conflict"]) for f in dry],
                         [(str(src / "a.txt"), "a.txt", "restore", None),
                          (str(src / "gone.txt"), "gone.txt", "recreate", None),
                          (str(src / "new/deep/x.txt"), "x.txt", "delete", None)])
        real = self.rewind(src, ["t1"], False)
        self.assertEqual([(f["path"], f["restored"], f["error"]) for f in real],
                         [(f["path"], True, None) for f in dry])
        self.assertEqual(((src / "a.txt").read_text(), (src / "gone.txt").read_text()), ("a\n", "gone\n"))
        self.assertFalse((src / "new").exists())
        self.assertEqual((r / "top.txt").read_text(), "top staged\n")
        self.assertEqual(self.rewind(r, ["t1"], True), [])

    def test_submodule_entries_are_left_alone(self):
        r = self.repo(files={"a.txt": "a\n"})

        def nested(path, text):
            path.mkdir(exist_ok=True)
            self.git("init", "-q", cwd=path)
            (path / "f.txt").write_text(text)
            self.git("add", "-A", cwd=path)
            self.p.commit(path, text)
            return self.git("rev-parse", "HEAD", cwd=path).decode().strip()

        nested(r / "sub", "one\n")
        self.create(r, "t1", "start")
        moved = nested(r / "sub", "two\n")
        nested(r / "made", "made\n")
        (r / "a.txt").write_text("a by agent\n")
        end = self.create(r, "t1", "end")["commit"]
        tree = self.git("ls-tree", end, cwd=r).decode()
        self.assertRegex(tree, r"160000 commit \w+\tmade\n")
        self.assertIn(f"160000 commit {moved}\tsub\n", tree)
        got = self.rewind(r, ["t1"], False)
        self.assertEqual([(f["name"], f["restored"]) for f in got], [("a.txt", True)])
        self.assertEqual((r / "a.txt").read_text(), "a\n")
        self.assertEqual(self.git("rev-parse", "HEAD", cwd=r / "sub").decode().strip(), moved)
        self.assertEqual((r / "made/f.txt").read_text(), "made\n")

    # ---- discard and pruning ------------------------------------------------------------

    def test_discard(self):
        r = self.repo(files={"a.txt": "a\n"})
        self.create(r, "t1", "start")
        self.create(r, "t1", "end")
        self.create(r, "t2", "start")
        args = {"cwd": str(r), "session": "s1", "turn": "t1"}
        self.assertIsNone(self.p.ok("code_git_checkpoint_discard", args))
        self.assertEqual(self.refs(r), [f"{NS}/s1/t2/{workspace(r)}/start"])
        self.assertIsNone(self.p.ok("code_git_checkpoint_discard", dict(args, turn="nope")))
        self.assertEqual(len(self.refs(r)), 1)
        self.assertEqual(self.p.err("code_git_checkpoint_discard", dict(args, session="")),
                         "Die Checkpoint-Kennung darf nicht leer sein.")

    def dated(self, r, when):
        """A commit of the index's tree made at `when` (seconds since 1970)."""
        tree = self.git("write-tree", cwd=r).decode().strip()
        date = f"@{when} +0000"
        return self.git("commit-tree", "-m", "seed", tree, cwd=r,
                        env={"GIT_COMMITTER_DATE": date, "GIT_AUTHOR_DATE": date}).decode().strip()

    def seed(self, r, ref, when):
        self.git("update-ref", ref, self.dated(r, when), cwd=r)

    def test_pruning(self):
        r = self.repo(files={"a.txt": "a\n", "src/b.txt": "b\n"})
        now = int(time.time())
        w, ws = workspace(r), workspace(r, "src")
        for i in range(50):
            self.seed(r, f"{NS}/s1/t{i:02}/{w}/start", now - 10000 + i)
        self.seed(r, f"{NS}/s1/t00/{ws}/start", now - 10000)
        self.seed(r, f"{NS}/s1/t00/{ws}/end", now - 10000)
        self.seed(r, f"{NS}/old/t1/{w}/start", now - 31 * 86400)
        self.seed(r, f"{NS}/young/t1/{w}/start", now - 29 * 86400)
        self.seed(r, "refs/heads/keep", now - 40 * 86400)
        self.assertTrue(self.create(r, "new", "start")["created"])
        refs = self.refs(r)
        self.assertFalse([x for x in refs if "/s1/t00/" in x])
        self.assertEqual(len([x for x in refs if x.startswith(f"{NS}/s1/")]), 50)
        self.assertNotIn(f"{NS}/old/t1/{w}/start", refs)
        self.assertIn(f"{NS}/young/t1/{w}/start", refs)
        self.assertTrue(self.git("rev-parse", "--verify", "refs/heads/keep", cwd=r))


    def test_pruning_ties_and_batches(self):
        r = self.repo(files={"a.txt": "a\n"})
        now = int(time.time())
        w = workspace(r)
        newer, oldest, stale = self.dated(r, now - 100), self.dated(r, now - 5000), self.dated(r, now - 40 * 86400)
        lines = [f"update {NS}/s1/k{i:02}/{w}/start {newer}" for i in range(48)]
        lines += [f"update {NS}/s1/ta/{w}/start {oldest}", f"update {NS}/s1/tb/{w}/start {oldest}"]
        lines += [f"update {NS}/z{i:03}/t/{w}/start {stale}" for i in range(150)]
        self.git("update-ref", "--stdin", cwd=r, input=("\n".join(lines) + "\n").encode())
        self.create(r, "new1", "start")
        refs = self.refs(r)
        self.assertNotIn(f"{NS}/s1/ta/{w}/start", refs)
        self.assertIn(f"{NS}/s1/tb/{w}/start", refs)
        self.assertEqual(len([x for x in refs if x.startswith(f"{NS}/z")]), 50)
        self.create(r, "new2", "start")
        refs = self.refs(r)
        self.assertEqual(len([x for x in refs if x.startswith(f"{NS}/z")]), 0)
        self.assertNotIn(f"{NS}/s1/tb/{w}/start", refs)
    def test_pruning_by_turn_count_alone(self):
        # No stale session anywhere: only the session's turn count decides.
        r = self.repo(files={"a.txt": "a\n"})
        now = int(time.time())
        w = workspace(r)
        oldest, newer = self.dated(r, now - 5000), self.dated(r, now - 100)
        lines = [f"update {NS}/s1/t00/{w}/start {oldest}"]
        lines += [f"update {NS}/s1/t{i:02}/{w}/start {newer}" for i in range(1, 48)]
        self.git("update-ref", "--stdin", cwd=r, input=("\n".join(lines) + "\n").encode())
        for turn, kept in (("n1", 49), ("n2", 50), ("n3", 50)):
            self.assertTrue(self.create(r, turn, "start")["created"])
            self.assertEqual(len([x for x in self.refs(r) if x.startswith(f"{NS}/s1/")]), kept, turn)
        refs = self.refs(r)
        self.assertNotIn(f"{NS}/s1/t00/{w}/start", refs)
        self.assertIn(f"{NS}/s1/t01/{w}/start", refs)

if __name__ == "__main__":
    unittest.main()
