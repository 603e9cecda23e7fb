#!/usr/bin/env python3
"""The code_worktree_ commands through the real program against real git, in temporary
repositories made by the test (fixed identities, no system configuration, a temporary HOME),
with a folder granted in the code workspace."""

import faulthandler
import json
import os
import stat
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import headless  # noqa: E402

REAL_GIT = "/usr/bin/git"
FIXED_ENV = {"GIT_CONFIG_NOSYSTEM": "1", "SHELL": "/bin/bash"}
LINK_MESSAGE = ("Der Worktree-Ordner ist ein symbolischer Link oder liegt außerhalb des Repositorys. Entferne "
                ".ambrel/worktrees und versuche es erneut.")
EXCLUDE = b"# Ambrel: worktrees of isolated sub-agents\n/.ambrel/worktrees/\n"
OWNER = {"conversationId": "c1"}
NOBODY = 65534
# Root may write into any folder: a refusal by the file modes needs an ordinary user.
AS_USER = ("setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups") if os.geteuid() == 0 else ()
# A git first on the imported PATH (through the login shell's ~/.profile) that cannot abort a merge.
NO_MERGE_ABORT = """#!/bin/sh
case " $* " in *" merge --abort "*) echo "fatal: this git cannot abort" >&2; exit 128 ;; esac
exec {git} "$@"
"""


def chown_tree(root, uid):
    os.chown(root, uid, uid)
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            os.lchown(os.path.join(dirpath, name), uid, uid)


class Program:
    def __init__(self, grant=None, home=None):
        self.home = home or headless.Home()
        self.g = self.home.root / "G"
        self.g.mkdir(exist_ok=True)
        self.start(grant or self.g)
        self.git("config", "--global", "user.name", "Tess Tester", cwd=self.g)
        self.git("config", "--global", "user.email", "tess@example.org", cwd=self.g)
        self.git("config", "--global", "init.defaultBranch", "main", cwd=self.g)

    def start(self, grant):
        env = dict(FIXED_ENV, AMBREL_HEADLESS_DIALOGS=json.dumps([str(grant)]))
        self.session = headless.Session(home=self.home, extra_env=env)
        self.session.last_id = 100
        assert "ok" in self.call("zorivu_pick_folder", {"scope": "code"})

    def restart(self, prefix=()):
        self.stop()
        self.resume(prefix)

    def stop(self):
        # A quit, not a kill: the grants are written behind the calls and finish at exit.
        self.session.close()
        self.session.__exit__(None, None, None)

    def resume(self, prefix=()):
        env = dict(FIXED_ENV)
        self.session = headless.Session(home=self.home, extra_env=env, prefix=prefix)
        self.session.last_id = 100

    def call(self, cmd, args=None, timeout=120):
        return self.session.call(cmd, args or {}, timeout=timeout)

    def ok(self, cmd, args=None):
        return self.session.ok(cmd, args or {}, timeout=120)

    def err(self, cmd, args=None):
        return self.session.err(cmd, args or {}, timeout=120)

    def git(self, *args, cwd, check=True):
        r = subprocess.run([REAL_GIT, *args], cwd=cwd, env=self.home.env(FIXED_ENV), capture_output=True, check=False,
                           timeout=120)
        if check and r.returncode != 0:
            raise AssertionError(f"git {args} failed: {r.stderr.decode()}")
        return r.stdout.decode()

    def repo(self, name="R", files=None):
        r = self.g / name
        r.mkdir()
        self.git("init", "-q", "-b", "main", cwd=r)
        for rel, text in (files or {"a.txt": "one\n"}).items():
            (r / rel).parent.mkdir(parents=True, exist_ok=True)
            (r / rel).write_text(text)
        self.git("add", "-A", cwd=r)
        self.git("commit", "-q", "-m", "start", cwd=r)
        return r

    def create(self, root, name, **extra):
        return self.ok("code_worktree_create", dict({"repoRoot": str(root), "name": name, "owner": OWNER}, **extra))

    def commit_in(self, tree, rel, text, message):
        (Path(tree) / rel).write_text(text)
        self.git("add", "-A", cwd=tree)
        self.git("commit", "-q", "-m", message, cwd=tree)

    @property
    def registry(self):
        return self.home.data / "dev.ambrel.desktop" / "worktrees.json"

    def cleanup(self):
        self.session.__exit__(None, None, None)
        self.home.cleanup()


class WorktreeTest(unittest.TestCase):
    def setUp(self):
        self.p = Program()
        self.addCleanup(self.p.cleanup)

    def test_creation_registry_and_names(self):
        p = self.p
        r = p.repo(files={"a.txt": "one\n", "src/app/x.txt": "x\n"})
        exclude = r / ".git/info/exclude"
        old = exclude.read_bytes() + b"\xff\xfe not utf-8"
        exclude.write_bytes(old)
        # A seeded registry: one entry with a 39-digit base is dropped, an unknown member goes.
        p.registry.parent.mkdir(parents=True, exist_ok=True)
        seeded = {"schemaVersion": 1, "future": 1, "worktrees": [{
            "id": "task-z-1", "name": "task-z", "repoRoot": str(r), "path": str(r / ".ambrel/worktrees/task-z"),
            "branch": "zorv/task-z", "baseRef": "HEAD", "baseSha": "a" * 39, "owner": OWNER, "createdAt": 1,
            "lastUsedAt": 1}]}
        p.registry.write_text(json.dumps(seeded))
        head = p.git("rev-parse", "HEAD", cwd=r).strip()
        a = p.create(r, "task-x")
        b = p.create(r / "src/app", "task-x", baseRef="main")
        self.assertEqual(list(a), ["id", "name", "repoRoot", "path", "branch", "baseRef", "baseSha", "owner",
                                   "createdAt", "lastUsedAt", "sharedSubdir", "overlay"])
        self.assertEqual((a["name"], a["sharedSubdir"], a["baseRef"]), ("task-x", "", "HEAD"))
        self.assertEqual((b["name"], b["sharedSubdir"], b["baseRef"]), ("task-x-2", "src/app", "main"))
        self.assertEqual((a["baseSha"], b["baseSha"]), (head, head))
        self.assertEqual(a["path"], str(r / ".ambrel/worktrees/task-x"))
        self.assertEqual(a["owner"], OWNER)
        self.assertEqual(a["id"], f"task-x-{a['createdAt']}")
        self.assertEqual(a["overlay"], {"copied": [], "incomplete": None})
        listing = p.git("worktree", "list", "--porcelain", cwd=r)
        self.assertIn("branch refs/heads/zorv/task-x\n", listing)
        self.assertIn("branch refs/heads/zorv/task-x-2\n", listing)
        self.assertEqual(exclude.read_bytes(), old + b"\n" + EXCLUDE)
        self.assertEqual(p.git("status", "--porcelain", "--untracked-files=all", cwd=r), "")
        text = p.registry.read_text()
        saved = json.loads(text)
        self.assertEqual(text, json.dumps(saved, indent=2, ensure_ascii=False))
        self.assertEqual(list(saved), ["schemaVersion", "worktrees"])
        self.assertEqual([e["name"] for e in saved["worktrees"]], ["task-x", "task-x-2"])
        self.assertEqual(stat.S_IMODE(p.registry.stat().st_mode), 0o600)
        # A third creation leaves the exclude file as it is.
        p.create(r, "task-x")
        self.assertEqual(exclude.read_bytes(), old + b"\n" + EXCLUDE)

    def test_concurrent_and_refused_creations(self):
        p = self.p
        r = p.repo()
        # Two calls sent before either answer is read.
        ids = [p.session.post("code_worktree_create", {"repoRoot": str(r), "name": "task-y", "owner": OWNER},
                              flush=False) for _ in range(2)]
        p.session.send()
        got = [p.session.answer(i, timeout=120) for i in ids]
        self.assertEqual(sorted(m["ok"]["name"] for m in got), ["task-y", "task-y-2"])
        (r / ".ambrel/worktrees/task-w").symlink_to(r / "nowhere")
        self.assertEqual(p.create(r, "task-w")["name"], "task-w-2")
        p.git("branch", "zorv/task-b", cwd=r)
        self.assertEqual(p.create(r, "task-b")["name"], "task-b-2")
        plain = p.g / "plain"
        plain.mkdir()
        empty = p.g / "empty"
        empty.mkdir()
        p.git("init", "-q", cwd=empty)
        args = {"repoRoot": str(r), "owner": OWNER}
        for extra, message in [
            ({"repoRoot": str(plain), "name": "task-a"}, "ENOTGIT: Der Ordner ist kein Git-Repository."),
            ({"name": "Task-a"}, "Der Name des Worktrees ist ungültig."),
            ({"name": "task-a", "baseRef": "main~1"}, "Die Basis des Worktrees ist ungültig."),
            ({"name": "task-a", "baseRef": "nope"}, "Die Basis nope gibt es in diesem Repository nicht."),
            ({"repoRoot": str(empty), "name": "task-a"}, "ENOHEAD: Das Repository hat noch keinen Commit."),
        ]:
            with self.subTest(message=message):
                self.assertEqual(p.err("code_worktree_create", dict(args, **extra)), message)
        self.assertFalse((empty / ".ambrel").exists())
        self.assertFalse((plain / ".ambrel").exists())
        err = p.err("code_worktree_create", dict(args, name="task-a", owner={"taskId": "t"}))
        self.assertIn("missing field `conversationId`", err)
        # An owner that names its conversation twice is refused, not taken as its last value.
        p.session.last_id += 1
        p.session.send(f'{{"id":{p.session.last_id},"cmd":"code_worktree_create","args":{{"repoRoot":'
                       f'{json.dumps(str(r))},"name":"task-a","owner":{{"conversationId":"a","conversationId":"b"}}}}}}')
        self.assertEqual(p.session.answer(p.session.last_id, timeout=120).get("err"),
                         "invalid args `owner` for command `code_worktree_create`: duplicate field `conversationId`")

    def test_failed_steps_leave_no_worktree_or_branch(self):
        p = self.p
        r = p.repo()
        # An exclude file that cannot be read is neither replaced nor passed over.
        exclude = r / ".git/info/exclude"
        exclude.unlink()
        exclude.mkdir()
        err = p.err("code_worktree_create", {"repoRoot": str(r), "name": "task-a", "owner": OWNER})
        self.assertTrue(err.startswith("info/exclude: Is a directory"), err)
        self.assertTrue(exclude.is_dir())
        self.assertFalse((r / ".ambrel").exists())
        exclude.rmdir()
        # A registry that cannot be saved: the new worktree and its branch are taken away again.
        p.registry.mkdir(parents=True)
        err = p.err("code_worktree_create", {"repoRoot": str(r), "name": "task-a", "owner": OWNER})
        self.assertTrue(err.startswith("Die Worktree-Liste konnte nicht gespeichert werden: "), err)
        self.assertEqual(os.listdir(r / ".ambrel/worktrees"), [])
        self.assertEqual(p.git("for-each-ref", "refs/heads/zorv/", cwd=r), "")
        self.assertNotIn("task-a", p.git("worktree", "list", "--porcelain", cwd=r))
        p.registry.rmdir()
        # git refuses the branch (a branch below its name exists): git's message, and that branch stays.
        p.git("branch", "zorv/task-q/sub", cwd=r)
        err = p.err("code_worktree_create", {"repoRoot": str(r), "name": "task-q", "owner": OWNER})
        self.assertTrue(err.startswith("Git-Fehler: "), err)
        self.assertFalse(os.path.lexists(r / ".ambrel/worktrees/task-q"))
        self.assertEqual(p.git("for-each-ref", "--format=%(refname)", "refs/heads/zorv/", cwd=r),
                         "refs/heads/zorv/task-q/sub\n")

    def test_a_failed_add_takes_away_the_branch_it_made(self):
        # git makes the branch first, then cannot make the folder in a read-only worktrees folder.
        p = self.p
        r = p.repo()
        (r / ".ambrel/worktrees").mkdir(parents=True)
        p.stop()
        if AS_USER:
            chown_tree(p.home.root, NOBODY)
        (r / ".ambrel/worktrees").chmod(0o555)
        p.resume(AS_USER)
        err = p.err("code_worktree_create", {"repoRoot": str(r), "name": "task-p", "owner": OWNER})
        p.stop()
        if AS_USER:
            chown_tree(p.home.root, 0)
        self.assertTrue(err.startswith("Git-Fehler: "), err)
        self.assertIn("Permission denied", err)
        self.assertEqual(os.listdir(r / ".ambrel/worktrees"), [])
        self.assertEqual(p.git("for-each-ref", "refs/heads/zorv/", cwd=r), "")
        self.assertNotIn("task-p", p.git("worktree", "list", "--porcelain", cwd=r))
        self.assertFalse((r / ".git/worktrees").exists())

    def test_untrusted_repository_configuration_never_runs(self):
        p = self.p
        r = p.repo(files={"a.txt": "one\n", ".gitattributes": "*.txt filter=evil\n"})
        marks = p.home.root / "marks"
        marks.mkdir()
        hook = r / ".git/hooks/post-checkout"
        hook.write_text(f"#!/bin/sh\ntouch {marks}/hook\n")
        hook.chmod(0o755)
        monitor = p.home.root / "monitor.sh"
        monitor.write_text(f"#!/bin/sh\ntouch {marks}/fsmonitor\n")
        monitor.chmod(0o755)
        p.git("config", "core.fsmonitor", str(monitor), cwd=r)
        p.git("config", "filter.evil.smudge", f"sh -c 'touch {marks}/smudge; cat'", cwd=r)
        created = p.create(r, "task-h")
        self.assertTrue(Path(created["path"], "a.txt").is_file())
        self.assertEqual(sorted(os.listdir(marks)), [])
        # A linked .ambrel is refused and nothing is made through it.
        r2 = p.repo("R2")
        target = p.home.root / "elsewhere"
        target.mkdir()
        (r2 / ".ambrel").symlink_to(target)
        self.assertEqual(p.err("code_worktree_create", {"repoRoot": str(r2), "name": "task-l", "owner": OWNER}),
                         LINK_MESSAGE)
        self.assertEqual(os.listdir(target), [])
        self.assertEqual(os.listdir(target), [])
        r3 = p.repo("R3")
        (r3 / ".ambrel").mkdir()
        (r3 / ".ambrel/worktrees").write_text("a file")
        self.assertEqual(p.err("code_worktree_create", {"repoRoot": str(r3), "name": "task-l", "owner": OWNER}),
                         LINK_MESSAGE)

    def test_overlay_copies_ignored_configuration_only(self):
        p = self.p
        r = p.repo(files={"a.txt": "one\n", "zorv.md": "tracked\n",
                          ".gitignore": "VIZARI.md\n.ambrel/settings.local.json\n*.local\nnode_modules/\n"})
        (r / ".worktreeinclude").write_text("# local files\n*.local\n")
        (r / "VIZARI.md").write_text("instructions\n")
        (r / ".ambrel").mkdir()
        (r / ".ambrel/settings.local.json").write_text('{"x":1}')
        (r / "app.local").write_bytes(b"secret\x00bytes")
        (r / "app.local").chmod(0o600)
        (r / "zorv.md").write_text("changed but tracked\n")
        (p.home.root / "key").write_text("key")
        (r / "key.local").symlink_to(p.home.root / "key")
        (r / "node_modules").mkdir()
        (r / "node_modules/m.local").write_text("m")
        created = p.create(r, "task-o")
        w = Path(created["path"])
        self.assertEqual(created["overlay"], {"copied": [".ambrel/settings.local.json", "VIZARI.md", "app.local"],
                                              "incomplete": None})
        for rel in (".ambrel/settings.local.json", "VIZARI.md", "app.local"):
            self.assertEqual((w / rel).read_bytes(), (r / rel).read_bytes(), rel)
            self.assertEqual(stat.S_IMODE((w / rel).stat().st_mode), stat.S_IMODE((r / rel).stat().st_mode), rel)
        self.assertEqual((w / "zorv.md").read_text(), "tracked\n")
        self.assertFalse(os.path.lexists(w / "key.local"))
        self.assertFalse(os.path.lexists(w / "node_modules"))
        # More files than one ignore test takes: every group counts, in list order.
        many = p.repo("R3", files={".gitignore": "*.local\n", "t.txt": "t\n"})
        (many / ".worktreeinclude").write_text("*.local\n")
        names = [f"c/{n:03}.local" for n in range(450)]
        (many / "c").mkdir()
        for name in names:
            (many / name).write_text(name)
        self.assertEqual(p.create(many, "task-g")["overlay"], {"copied": names, "incomplete": None})
        # A linked include file: nothing is copied and the reason is told.
        (r / ".worktreeinclude").unlink()
        (r / ".worktreeinclude").symlink_to(p.home.root / "key")
        linked = p.create(r, "task-o")
        self.assertEqual(linked["overlay"], {"copied": [], "incomplete": ".worktreeinclude ist keine normale Datei."})
        p.session.close()
        self.assertIn("[worktree] Konfiguration nicht vollständig übernommen: .worktreeinclude ist keine normale "
                      "Datei.", p.session.stderr)

    def test_status_and_integration(self):
        p = self.p
        r = p.repo()
        s = p.create(r, "task-s")
        p.commit_in(s["path"], "a.txt", "one\ntwo\n", "first change")
        p.commit_in(s["path"], "b.txt", "b\n", "second change")
        st = p.ok("code_worktree_status", {"path": s["path"]})
        short = p.git("diff", "--shortstat", s["baseSha"], "HEAD", cwd=s["path"])
        self.assertEqual(list(st), ["path", "branch", "baseSha", "dirty", "commits", "filesChanged", "insertions",
                                    "deletions"])
        self.assertEqual((st["dirty"], st["commits"], st["filesChanged"], st["insertions"], st["deletions"]),
                         (False, 2, 2, 2, 0), short)
        self.assertIn("2 files changed, 2 insertions(+)", short)
        Path(s["path"], "untracked.txt").write_text("u")
        self.assertTrue(p.ok("code_worktree_status", {"path": s["path"]})["dirty"])
        os.remove(Path(s["path"], "untracked.txt"))
        out = p.ok("code_worktree_integrate", {"path": s["path"], "mode": {"squash": None}})
        self.assertEqual(out, {"integrated": True, "conflicts": [], "removed": True, "uncommittedLeft": False})
        self.assertEqual(p.git("log", "-1", "--format=%B", cwd=r).rstrip("\n"),
                         "Squashed zorv/task-s\n\n- second change\n- first change")
        self.assertEqual(p.git("for-each-ref", "refs/heads/zorv/task-s", cwd=r), "")
        self.assertFalse(Path(s["path"]).exists())
        self.assertEqual(p.ok("code_worktree_list"), [])

        m = p.create(r, "task-m")
        p.commit_in(m["path"], "m.txt", "m\n", "merge me")
        out = p.ok("code_worktree_integrate", {"path": m["path"], "mode": "merge"})
        self.assertEqual((out["integrated"], out["removed"]), (True, True))
        self.assertEqual(len(p.git("log", "-1", "--format=%P", cwd=r).split()), 2)

        d = p.create(r, "task-d")
        p.commit_in(d["path"], "d.txt", "d\n", "dirty one")
        Path(d["path"], "left.txt").write_text("left")
        out = p.ok("code_worktree_integrate", {"path": d["path"], "mode": "cherryPick"})
        self.assertEqual(out, {"integrated": True, "conflicts": [], "removed": False, "uncommittedLeft": True})
        self.assertTrue(Path(d["path"], "left.txt").exists())
        self.assertEqual(p.git("log", "-1", "--format=%s", cwd=r).strip(), "dirty one")

        n = p.create(r, "task-n")
        self.assertEqual(p.err("code_worktree_integrate", {"path": n["path"], "mode": "merge"}),
                         "Der Worktree hat keine Commits, die übernommen werden könnten.")
        self.assertIn("mode", p.err("code_worktree_integrate", {"path": n["path"], "mode": "Squash"}))

    def test_failed_integration_is_undone(self):
        p = self.p
        r = p.repo(files={"c.txt": "base\n", "u.txt": "u\n"})
        for mode in ("merge", "cherryPick", "squash"):
            with self.subTest(mode=mode):
                w = p.create(r, "task-c")
                p.commit_in(w["path"], "c.txt", f"theirs {mode}\n", "their change")
                p.commit_in(r, "c.txt", f"ours {mode}\n", "our change")
                (r / "u.txt").write_text(f"unstaged {mode}\n")
                head = p.git("rev-parse", "HEAD", cwd=r)
                out = p.ok("code_worktree_integrate", {"path": w["path"], "mode": mode})
                self.assertEqual(out, {"integrated": False, "conflicts": ["c.txt"], "removed": False,
                                       "uncommittedLeft": False})
                git_dir = r / ".git"
                for leftover in ("MERGE_HEAD", "CHERRY_PICK_HEAD", "sequencer"):
                    self.assertFalse((git_dir / leftover).exists(), leftover)
                self.assertEqual(p.git("rev-parse", "HEAD", cwd=r), head)
                self.assertEqual((r / "u.txt").read_text(), f"unstaged {mode}\n")
                self.assertEqual(p.git("diff", "--cached", "--name-only", cwd=r), "")
                p.git("checkout", "-q", "--", "u.txt", cwd=r)
                self.assertIsNone(p.ok("code_worktree_remove", {"path": w["path"], "force": True}))
        w = p.create(r, "task-c")
        p.commit_in(w["path"], "new.txt", "n\n", "n")
        (r / "staged.txt").write_text("s")
        p.git("add", "staged.txt", cwd=r)
        self.assertEqual(p.err("code_worktree_integrate", {"path": w["path"], "mode": "merge"}),
                         "Im Original-Checkout liegen vorgemerkte oder ungelöste Änderungen. Committe sie oder nimm "
                         "sie zurück, dann übernimm den Worktree erneut.")

    def test_a_failed_undo_is_reported_with_both_messages(self):
        p = self.p
        bin_dir = p.home.root / "bin"
        bin_dir.mkdir()
        (bin_dir / "git").write_text(NO_MERGE_ABORT.format(git=REAL_GIT))
        (bin_dir / "git").chmod(0o755)
        (p.home.home / ".profile").write_text(f'export PATH="{bin_dir}:$PATH"\n')
        p.restart()
        r = p.repo(files={"c.txt": "base\n"})
        w = p.create(r, "task-c")
        p.commit_in(w["path"], "c.txt", "theirs\n", "their change")
        p.commit_in(r, "c.txt", "ours\n", "our change")
        err = p.err("code_worktree_integrate", {"path": w["path"], "mode": "merge"})
        merge, sep, undo = err.partition("; Der Original-Checkout konnte nicht zurückgesetzt werden: ")
        self.assertTrue(sep, err)
        self.assertTrue(merge.startswith("Git-Fehler: "), err)
        self.assertIn("CONFLICT (content): Merge conflict in c.txt", merge)
        self.assertEqual(undo, "Git-Fehler: fatal: this git cannot abort")
        self.assertTrue((r / ".git/MERGE_HEAD").exists())

    def test_removal_release_sweep_and_listing(self):
        p = self.p
        r = p.repo(files={"a.txt": "a\n", "src/s.txt": "s\n"})
        w = p.create(r, "task-r")
        Path(w["path"], "a.txt").write_text("dirty\n")
        err = p.err("code_worktree_remove", {"path": w["path"], "force": False})
        self.assertTrue(err.startswith("Git-Fehler: "), err)
        self.assertTrue(Path(w["path"]).exists())
        self.assertIn("zorv/task-r", p.git("branch", "--list", "zorv/*", cwd=r))
        subprocess.run(["rm", "-rf", w["path"]], check=True)
        self.assertIsNone(p.ok("code_worktree_remove", {"path": w["path"], "force": False}))
        self.assertNotIn("task-r", p.git("worktree", "list", "--porcelain", cwd=r))
        self.assertEqual(p.git("branch", "--list", "zorv/task-r", cwd=r), "")
        self.assertEqual(p.ok("code_worktree_list"), [])

        owner = {"conversationId": "rel"}
        dirty = p.ok("code_worktree_create", {"repoRoot": str(r), "name": "task-d", "owner": owner})
        Path(dirty["path"], "new.txt").write_text("n")
        committed = p.ok("code_worktree_create", {"repoRoot": str(r), "name": "task-k", "owner": owner})
        p.commit_in(committed["path"], "k.txt", "k\n", "k")
        clean = p.ok("code_worktree_create", {"repoRoot": str(r), "name": "task-e", "owner": owner})
        out = p.ok("code_worktree_release_conversation", {"conversationId": "rel", "force": False})
        self.assertEqual(out["removed"], [clean["path"]])
        self.assertEqual([(k["path"], k["dirty"], k["commits"]) for k in out["kept"]],
                         [(dirty["path"], True, 0), (committed["path"], False, 1)])
        self.assertEqual(out["failed"], [])
        self.assertEqual(p.ok("code_worktree_release_conversation", {"conversationId": "none", "force": False}),
                         {"removed": [], "kept": [], "failed": []})

        dot_git = Path(dirty["path"], ".git")
        dot_git.unlink()
        dot_git.mkdir()
        before = p.registry.read_bytes()
        self.assertEqual(p.ok("code_worktree_sweep"), 1)
        after = p.registry.read_bytes()
        self.assertNotEqual(before, after)
        mtime = p.registry.stat().st_mtime_ns
        self.assertEqual(p.ok("code_worktree_sweep"), 0)
        self.assertEqual(p.registry.stat().st_mtime_ns, mtime)

        listed = p.ok("code_worktree_list", {"repoRoot": str(r / "src")})
        self.assertEqual([e["name"] for e in listed], ["task-k"])
        # An entry of a repository outside the granted folders: not listed, and no status.
        outside = p.home.root / "O"
        outside.mkdir()
        p.git("init", "-q", "-b", "main", cwd=outside)
        (outside / "f").write_text("f")
        p.git("add", "f", cwd=outside)
        p.git("commit", "-q", "-m", "f", cwd=outside)
        (outside / ".ambrel/worktrees").mkdir(parents=True)
        p.git("worktree", "add", "-q", "-b", "zorv/task-o", str(outside / ".ambrel/worktrees/task-o"), cwd=outside)
        saved = json.loads(p.registry.read_text())
        saved["worktrees"].append(dict(saved["worktrees"][0], id="task-o-1", name="task-o", repoRoot=str(outside),
                                       path=str(outside / ".ambrel/worktrees/task-o"), branch="zorv/task-o",
                                       baseSha=p.git("rev-parse", "HEAD", cwd=outside).strip(),
                                       owner={"conversationId": "outside"}))
        p.registry.write_text(json.dumps(saved, indent=2))
        self.assertEqual([e["name"] for e in p.ok("code_worktree_list")], ["task-k"])
        self.assertEqual(p.err("code_worktree_status", {"path": str(outside / ".ambrel/worktrees/task-o")}),
                         "Dieser Worktree gehört zu keinem freigegebenen Ordner.")
        self.assertEqual(p.err("code_worktree_status", {"path": str(r)}), "Dieser Ordner ist kein Worktree der App.")
        # Releasing a conversation reaches its worktrees in any repository.
        self.assertEqual(p.ok("code_worktree_release_conversation", {"conversationId": "outside", "force": False}),
                         {"removed": [str(outside / ".ambrel/worktrees/task-o")], "kept": [], "failed": []})
        self.assertFalse((outside / ".ambrel/worktrees/task-o").exists())
        self.assertEqual(p.git("for-each-ref", "refs/heads/zorv/", cwd=outside), "")


class IsolationTest(unittest.TestCase):
    def test_granted_subfolder_is_mirrored_into_the_worktree(self):
        home = headless.Home()
        self.addCleanup(home.cleanup)
        g = home.root / "G"
        (g / "R/src").mkdir(parents=True)
        p = Program(grant=g / "R/src", home=home)
        self.addCleanup(lambda: p.session.__exit__(None, None, None))
        r = g / "R"
        p.git("init", "-q", "-b", "main", cwd=r)
        (r / "src/s.txt").write_text("s\n")
        p.git("add", "-A", cwd=r)
        p.git("commit", "-q", "-m", "s", cwd=r)
        w = p.create(r / "src", "task-i")
        self.assertEqual(w["sharedSubdir"], "src")
        inside = str(Path(w["path"]) / "src")

        def run_in(cwd, **extra):
            return p.call("code_run_command", dict({"scope": "code", "cwd": cwd, "command": "pwd"}, **extra))

        got = run_in(inside)
        self.assertEqual(got.get("ok", {}).get("stdout", "").strip(), inside, got)
        p.restart()
        got = run_in(inside)
        self.assertEqual(got.get("ok", {}).get("stdout", "").strip(), inside, got)
        refused = run_in(str(r / "src"), isolatedWorktree=w["path"])
        self.assertIn("err", refused)
        self.assertIn("isolated worktree", refused["err"])


if __name__ == "__main__":
    # Below the script's ctest limit: a hang shows every thread's stack instead of nothing.
    faulthandler.dump_traceback_later(540, exit=True)
    unittest.main()
