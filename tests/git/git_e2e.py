#!/usr/bin/env python3
"""The code_git_ commands through the real program against real git, in temporary repositories
made by the test (fixed identities and dates, no system configuration, a temporary HOME), with
the folder granted in the code workspace."""

import json
import os
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import headless  # noqa: E402

REAL_GIT = "/usr/bin/git"
FIXED_ENV = {"GIT_CONFIG_NOSYSTEM": "1", "SHELL": "/bin/bash"}
OUTSIDE = ("Zugriff außerhalb der freigegebenen Ordner: der angeforderte Pfad liegt nicht in einem "
           "freigegebenen Ordner.")

# A recording git first on the imported PATH (through the login shell's ~/.profile): it notes the
# subcommand of every run and refuses "init -b" while the flag file exists.
RECORDER = """#!/bin/sh
for a in "$@"; do case "$a" in -c|--no-optional-locks) skip=1;; *) if [ -z "$next" ]; then :; fi;; esac; done
sub=""; expect_value=0
for a in "$@"; do
  if [ $expect_value = 1 ]; then expect_value=0; continue; fi
  case "$a" in --no-optional-locks) ;; -c) expect_value=1 ;; *) sub="$a"; break ;; esac
done
echo "$sub" >> "{log}"
if [ "$sub" = init ] && [ -e "{flag}" ]; then
  for a in "$@"; do [ "$a" = -b ] && {{ echo "error: unknown switch 'b'" >&2; exit 129; }}; done
fi
exec {git} "$@"
"""


class Program:
    def __init__(self, record=False):
        self.home = headless.Home()
        self.g = self.home.root / "G"
        self.g.mkdir()
        self.log = self.home.root / "git-calls.log"
        self.flag = self.home.root / "no-init-b"
        if record:
            bin_dir = self.home.root / "bin"
            bin_dir.mkdir()
            rec = bin_dir / "git"
            rec.write_text(RECORDER.format(log=self.log, flag=self.flag, git=REAL_GIT))
            rec.chmod(0o755)
            (self.home.home / ".profile").write_text(f'export PATH="{bin_dir}:$PATH"\n')
        # git would answer in German under LANGUAGE=de; the program's parsers need its English.
        env = dict(FIXED_ENV, LANGUAGE="de")
        env["AMBREL_HEADLESS_DIALOGS"] = json.dumps([str(self.g)])
        self.session = headless.Session(home=self.home, extra_env=env)
        self.session.last_id = 100
        answer = self.call("zorivu_pick_folder", {"scope": "code"})
        assert "ok" in answer, answer
        self.git("config", "--global", "user.name", "Tess Tester", cwd=self.g)
        self.git("config", "--global", "user.email", "tess@example.org", cwd=self.g)
        self.git("config", "--global", "init.defaultBranch", "main", cwd=self.g)
        self.clock = 1_700_000_000

    def call(self, cmd, args, timeout=60):
        return self.session.call(cmd, args, timeout=timeout)

    def ok(self, cmd, args):
        return self.session.ok(cmd, args, timeout=60)

    def err(self, cmd, args):
        return self.session.err(cmd, args, timeout=60)

    def git(self, *args, cwd, check=True, input=None, env=None):
        e = self.home.env(FIXED_ENV)
        e.update(env or {})
        r = subprocess.run([REAL_GIT, *args], cwd=cwd, env=e, capture_output=True, input=input, check=False)
        if check and r.returncode != 0:
            raise AssertionError(f"git {args} failed: {r.stderr.decode()}")
        return r.stdout

    def commit(self, repo, message, *extra):
        self.clock += 60
        date = f"@{self.clock} +0000"
        self.git("commit", "-q", "-m", message, *extra, cwd=repo,
                 env={"GIT_AUTHOR_DATE": date, "GIT_COMMITTER_DATE": date})

    def calls(self):
        return self.log.read_text().split() if self.log.exists() else []

    def cleanup(self):
        self.session.__exit__(None, None, None)
        self.home.cleanup()


def z_split(data):
    parts = data.split(b"\0")
    return [p.decode("utf-8", "replace") for p in parts[:-1]] if parts and parts[-1] == b"" else \
        [p.decode("utf-8", "replace") for p in parts]


class GitCommandsTest(unittest.TestCase):
    def setUp(self):
        self.p = Program(record=self.id().endswith("_recorded"))
        self.addCleanup(self.p.cleanup)
        self.g = self.p.g

    def repo(self, name="r"):
        r = self.g / name
        r.mkdir()
        self.p.git("init", "-q", "-b", "main", cwd=r)
        return r

    # ---- probe and init -------------------------------------------------------------------

    def test_probe_and_init_recorded(self):
        plain = self.g / "plain"
        plain.mkdir()
        self.assertIs(self.p.ok("code_git_is_repo", {"cwd": str(plain)}), False)
        self.assertIsNone(self.p.ok("code_git_init", {"cwd": str(plain)}))
        self.assertIs(self.p.ok("code_git_is_repo", {"cwd": str(plain)}), True)
        self.assertEqual((plain / ".git/HEAD").read_text(), "ref: refs/heads/main\n")
        (plain / "sub").mkdir()
        self.assertIs(self.p.ok("code_git_is_repo", {"cwd": str(plain / "sub")}), True)
        self.assertIs(self.p.ok("code_git_is_repo", {"cwd": str(plain / ".git")}), False)
        bare = self.g / "bare.git"
        self.p.git("init", "-q", "--bare", str(bare), cwd=self.g)
        self.assertIs(self.p.ok("code_git_is_repo", {"cwd": str(bare)}), False)
        # Again on a repository on another branch: nothing changes.
        self.p.git("symbolic-ref", "HEAD", "refs/heads/other", cwd=plain)
        before = sorted(str(p) for p in (plain / ".git").rglob("*"))
        self.assertIsNone(self.p.ok("code_git_init", {"cwd": str(plain)}))
        self.assertEqual((plain / ".git/HEAD").read_text(), "ref: refs/heads/other\n")
        self.assertEqual(sorted(str(p) for p in (plain / ".git").rglob("*")), before)
        # A git that does not know "init -b".
        self.p.flag.touch()
        old = self.g / "old"
        old.mkdir()
        start = len(self.p.calls())
        self.assertIsNone(self.p.ok("code_git_init", {"cwd": str(old)}))
        self.assertEqual((old / ".git/HEAD").read_text(), "ref: refs/heads/main\n")
        self.assertEqual(self.p.calls()[start:], ["rev-parse", "init", "init", "symbolic-ref"])
        self.assertEqual(self.p.err("code_git_is_repo", {"cwd": str(self.g / "missing")}),
                         "Das Arbeitsverzeichnis ist kein Ordner.")
        self.assertEqual(self.p.err("code_git_is_repo", {"cwd": str(self.p.home.root)}), OUTSIDE)
        (self.g / "file").write_text("x")
        self.assertEqual(self.p.err("code_git_init", {"cwd": str(self.g / "file")}),
                         "Das Arbeitsverzeichnis ist kein Ordner.")

    def test_status_and_log_runs_recorded(self):
        r = self.repo()
        (r / "a.txt").write_text("a\n")
        self.p.git("add", "-A", cwd=r)
        self.p.commit(r, "one")
        (r / "a.txt").write_text("b\n")
        start = len(self.p.calls())
        self.p.ok("code_git_status", {"cwd": str(r)})
        self.assertEqual(sorted(set(self.p.calls()[start:])), ["config", "diff", "rev-parse", "status"])
        start = len(self.p.calls())
        self.p.ok("code_git_log_graph", {"cwd": str(r)})
        self.assertEqual(self.p.calls()[start:], ["log", "remote"])

    def test_has_hooks(self):
        r = self.repo()
        hooks = r / ".git/hooks"
        hooks.mkdir(exist_ok=True)
        (hooks / "pre-commit.sample").write_text("#!/bin/sh\n")
        (hooks / "pre-commit.sample").chmod(0o755)
        self.assertIs(self.p.ok("code_git_has_hooks", {"cwd": str(r)}), False)
        (hooks / "pre-commit").write_text("#!/bin/sh\n")
        (hooks / "pre-commit").chmod(0o644)
        self.assertIs(self.p.ok("code_git_has_hooks", {"cwd": str(r)}), False)
        self.p.git("config", "core.hooksPath", "", cwd=r)
        self.assertIs(self.p.ok("code_git_has_hooks", {"cwd": str(r)}), False)
        (hooks / "pre-commit").chmod(0o755)
        self.assertIs(self.p.ok("code_git_has_hooks", {"cwd": str(r)}), True)
        (hooks / "pre-commit").unlink()
        self.p.git("config", "core.hooksPath", "h", cwd=r)
        self.assertIs(self.p.ok("code_git_has_hooks", {"cwd": str(r)}), True)
        self.p.git("config", "--unset", "core.hooksPath", cwd=r)
        self.p.git("config", "hook.pre-commit.command", "echo hi", cwd=r)
        self.assertIs(self.p.ok("code_git_has_hooks", {"cwd": str(r)}), True)

    # ---- status ---------------------------------------------------------------------------

    def status_fixture(self):
        g = self.g
        origin = g / "origin.git"
        self.p.git("init", "-q", "--bare", "-b", "main", str(origin), cwd=g)
        r = self.repo()
        (r / "sub").mkdir()
        (r / "edit.txt").write_text("1\n2\n3\n")
        (r / "old name.txt").write_text("rename me\nplease\n")
        (r / "bin.dat").write_bytes(b"\0\1\2")
        (r / "sub/deep.txt").write_text("deep\n")
        self.p.git("add", "-A", cwd=r)
        self.p.commit(r, "base")
        # a submodule (modified below)
        lib = g / "lib"
        lib.mkdir()
        self.p.git("init", "-q", "-b", "main", cwd=lib)
        (lib / "l.txt").write_text("l\n")
        self.p.git("add", "-A", cwd=lib)
        self.p.commit(lib, "lib")
        self.p.git("-c", "protocol.file.allow=always", "submodule", "add", "-q", str(lib), "mod", cwd=r)
        self.p.commit(r, "submodule")
        self.p.git("remote", "add", "origin", str(origin), cwd=r)
        self.p.git("push", "-q", "-u", "origin", "main", cwd=r)
        # behind 1: a commit on the remote only
        other = g / "other"
        self.p.git("clone", "-q", str(origin), str(other), cwd=g)
        (other / "remote.txt").write_text("r\n")
        self.p.git("add", "-A", cwd=other)
        self.p.commit(other, "remote side")
        self.p.git("push", "-q", "origin", "main", cwd=other)
        self.p.git("fetch", "-q", "origin", cwd=r)
        for n in range(2):  # ahead 2
            (r / f"ahead{n}.txt").write_text(f"{n}\n")
            self.p.git("add", "-A", cwd=r)
            self.p.commit(r, f"ahead {n}")
        (r / "mod/l.txt").write_text("changed\n")  # the modified submodule
        # staged and unstaged edits, a staged rename, a binary change
        (r / "edit.txt").write_text("1\n2\nthree\n4\n")
        self.p.git("add", "edit.txt", cwd=r)
        (r / "edit.txt").write_text("1\n2\nthree\n4\n5\n")
        self.p.git("mv", "old name.txt", "new name.txt", cwd=r)
        (r / "bin.dat").write_bytes(b"\0\3\4\5")
        (r / 'q"uote.txt').write_text("q\n")
        self.p.git("add", 'q"uote.txt', cwd=r)
        (r / 'q"uote.txt').write_text("q\nq2\n")
        # untracked
        (r / "three.txt").write_text("a\nb\nc")
        (r / "three lf.txt").write_text("a\nb\nc\n")
        (r / "sub/nul100.bin").write_bytes(b"x" * 100 + b"\0" + b"y\n" * 10)
        (r / "sub/nul9000.txt").write_bytes(b"x" * 8999 + b"\n" + b"\0" + b"\n")
        (r / "big.txt").write_bytes(b"z\n" * 524288 + b"!")
        (r / 'un"q.txt').write_text("1\n")
        nested = r / "nested"
        nested.mkdir()
        self.p.git("init", "-q", cwd=nested)
        (nested / "n.txt").write_text("n\n")
        return r

    def expected_status(self, repo, cwd):
        prefix = os.path.relpath(cwd, repo)
        prefix = "" if prefix == "." else prefix

        def shown(top_path):  # git prints paths relative to the working folder without -z
            return os.path.relpath(os.path.join(repo, top_path), cwd) + ("/" if top_path.endswith("/") else "")

        def numstat(*flags):
            fields = z_split(self.p.git("-c", "core.quotepath=false", "diff", *flags, "--numstat", "-z", cwd=repo))
            m, i = {}, 0
            while i < len(fields):
                added, deleted, path = fields[i].split("\t", 2)
                if path == "":  # rename: old and new path follow
                    path = fields[i + 2]
                    i += 2
                binary = added == "-" or deleted == "-"
                m[path] = (0 if binary else int(added), 0 if binary else int(deleted), binary)
                i += 1
            return m

        staged_counts, unstaged_counts = numstat("--staged"), numstat()
        fields = z_split(self.p.git("status", "--porcelain=v2", "--branch", "--untracked-files=all", "-z", cwd=cwd))
        out = {"branch": "", "ahead": 0, "behind": 0, "staged": [], "unstaged": [], "untracked": []}

        def entry(path, status, counts):
            a, d, b = counts.get(path, (0, 0, False))
            return {"path": shown(path), "status": status, "additions": a, "deletions": d, "binary": b}

        i = 0
        while i < len(fields):
            f = fields[i]
            if f.startswith("# branch.head "):
                out["branch"] = f[14:]
            elif f.startswith("# branch.ab "):
                a, b = f[12:].split()
                out["ahead"], out["behind"] = int(a[1:]), int(b[1:])
            elif f.startswith("? "):
                if not f.endswith("/"):
                    path = f[2:]
                    full = Path(repo) / path
                    data = full.read_bytes()
                    e = {"path": shown(path), "status": "U", "additions": 0, "deletions": 0, "binary": False}
                    if len(data) <= 1048576:
                        if b"\0" in data[:8192]:
                            e["binary"] = True
                        else:
                            e["additions"] = data.count(b"\n") + (1 if data and not data.endswith(b"\n") else 0)
                    out["untracked"].append(e)
            elif f[:2] in ("1 ", "2 "):
                parts = f.split(" ", 9 if f[0] == "2" else 8)
                xy, sub, path = parts[1], parts[2], parts[-1]
                if f[0] == "2":
                    i += 1  # the old path
                if not sub.startswith("S"):
                    if xy[0] != ".":
                        out["staged"].append(entry(path, xy[0], staged_counts))
                    if xy[1] != ".":
                        out["unstaged"].append(entry(path, xy[1], unstaged_counts))
            i += 1
        del prefix
        return out

    def test_status_matches_git(self):
        r = self.status_fixture()
        for cwd in (r, r / "sub"):
            got_answer = self.p.call("code_git_status", {"cwd": str(cwd)})
            self.assertIn("ok", got_answer, got_answer)
            got = got_answer["ok"]
            want = self.expected_status(r, cwd)
            self.assertEqual(got, want, cwd)
            self.assertEqual(list(got), ["branch", "ahead", "behind", "staged", "unstaged", "untracked"])
            self.assertEqual(list(got["staged"][0]), ["path", "status", "additions", "deletions", "binary"])
        top = self.p.ok("code_git_status", {"cwd": str(r)})
        # The fixture holds what it claims to hold.
        self.assertEqual((top["ahead"], top["behind"]), (2, 1))
        by_path = {f["path"]: f for f in top["staged"]}
        self.assertEqual(by_path["new name.txt"]["status"], "R")
        self.assertEqual(by_path['q"uote.txt']["additions"], 1)
        self.assertEqual({f["path"]: f["additions"] for f in top["untracked"]}["three.txt"], 3)
        self.assertIn("bin.dat", [f["path"] for f in top["unstaged"] if f["binary"]])
        self.assertNotIn("mod", [f["path"] for f in top["unstaged"]])
        sub = self.p.ok("code_git_status", {"cwd": str(r / "sub")})
        self.assertIn("../edit.txt", [f["path"] for f in sub["unstaged"] if f["additions"] == 1])

    # ---- file diff and HEAD content -------------------------------------------------------

    def test_diff_and_show_head(self):
        r = self.repo()
        (r / "sub").mkdir()
        for name in ("p.txt", "-dash.txt", "sub/s.txt"):
            (r / name).write_text("one\n")
        self.p.git("add", "-A", cwd=r)
        self.p.commit(r, "base")
        (r / "p.txt").write_text("one\ntwo\n")
        self.p.git("add", "p.txt", cwd=r)
        (r / "p.txt").write_text("one\ntwo\nthree\n")
        staged = self.p.git("diff", "--staged", "--", "p.txt", cwd=r).decode()
        work = self.p.git("diff", "--", "p.txt", cwd=r).decode()
        self.assertEqual(self.p.ok("code_git_diff", {"cwd": str(r), "path": "p.txt"}), staged + "\n" + work)
        self.assertEqual(self.p.ok("code_git_diff", {"cwd": str(r), "path": "p.txt", "mode": "staged"}), staged)
        self.assertEqual(self.p.ok("code_git_diff", {"cwd": str(r), "path": "p.txt", "mode": "Staged"}),
                         staged + "\n" + work)
        self.assertEqual(self.p.ok("code_git_diff", {"cwd": str(r), "path": "-dash.txt"}), "")
        (r / "new.txt").write_text("n1\nn2\n")
        no_index = self.p.git("diff", "--no-index", "--", "/dev/null", "new.txt", cwd=r, check=False).decode()
        self.assertEqual(self.p.ok("code_git_diff", {"cwd": str(r), "path": "new.txt", "mode": "unstaged"}), no_index)
        self.assertIn("+n2", no_index)
        (r / "-x").write_text("dash\n")
        self.assertIn("+dash", self.p.ok("code_git_diff", {"cwd": str(r), "path": "-x"}))
        # Through an untracked link to a folder outside the workspace nothing is read.
        outside = self.p.home.root / "outside"
        outside.mkdir()
        (outside / "secret.txt").write_text("secret\n")
        (r / "lnk").symlink_to(outside)
        self.assertEqual(self.p.err("code_git_diff", {"cwd": str(r), "path": "lnk/secret.txt"}), OUTSIDE)

        self.assertEqual(self.p.ok("code_git_show_head", {"cwd": str(r), "path": "-dash.txt"}), "one\n")
        self.assertEqual(self.p.ok("code_git_show_head", {"cwd": str(r / "sub"), "path": "s.txt"}), "one\n")
        self.assertEqual(self.p.err("code_git_show_head", {"cwd": str(r), "path": "  "}), "Der Pfad darf nicht leer sein.")
        self.assertEqual(self.p.err("code_git_show_head", {"cwd": str(r), "path": "nope.txt"}),
                         "Git-Fehler: fatal: path 'nope.txt' does not exist in 'HEAD'")

    # ---- history --------------------------------------------------------------------------

    def test_log_graph_matches_git(self):
        r = self.repo()
        self.assertEqual(self.p.ok("code_git_log_graph", {"cwd": str(r)}), [])
        (r / "a").write_text("1\n")
        self.p.git("add", "-A", cwd=r)
        self.p.commit(r, "root")
        self.p.git("checkout", "-q", "-b", "side", cwd=r)
        (r / "b").write_text("1\n")
        self.p.git("add", "-A", cwd=r)
        self.p.commit(r, "side work\r")
        self.p.git("checkout", "-q", "main", cwd=r)
        (r / "c").write_text("1\n")
        self.p.git("add", "-A", cwd=r)
        self.p.commit(r, "main work")
        self.p.clock += 60
        date = f"@{self.p.clock} +0000"
        self.p.git("merge", "-q", "--no-ff", "-m", "merge side", "side", cwd=r,
                   env={"GIT_AUTHOR_DATE": date, "GIT_COMMITTER_DATE": date})
        self.p.git("tag", "v1", cwd=r)
        self.p.git("branch", "originx/foo", "HEAD~1", cwd=r)
        self.p.git("remote", "add", "origin", "https://example.invalid/x.git", cwd=r)
        head = self.p.git("rev-parse", "HEAD", cwd=r).decode().strip()
        self.p.git("update-ref", "refs/remotes/origin/main", head, cwd=r)
        self.p.git("symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main", cwd=r)
        fmt = "%H%x1f%h%x1f%P%x1f%an%x1f%ae%x1f%ct%x1f%D%x1f%s%x1e"
        raw = self.p.git("log", "--all", "--date-order", "--max-count=400", f"--format={fmt}", cwd=r).decode()
        want = []
        for rec in raw.split("\x1e"):
            rec = rec.lstrip("\r\n")
            if not rec.strip():
                continue
            f = rec.split("\x1f")
            refs = []
            for piece in [x.strip() for x in f[6].split(", ") if x.strip()]:
                if piece.startswith("tag: "):
                    refs.append({"name": piece[5:], "kind": "tag"})
                elif " -> " in piece:
                    refs += [{"name": "HEAD", "kind": "head"}, {"name": piece.split(" -> ")[1], "kind": "localBranch"}]
                else:
                    kind = "remoteBranch" if piece.startswith("origin/") else "localBranch"
                    refs.append({"name": piece, "kind": kind})
            want.append({"hash": f[0], "shortHash": f[1], "parents": f[2].split(), "subject": f[7].rstrip("\r\n"),
                         "author": f[3], "authorEmail": f[4], "timestampUnix": int(f[5]), "refs": refs})
        got = self.p.ok("code_git_log_graph", {"cwd": str(r)})
        self.assertEqual(got, want)
        self.assertEqual(list(got[0]), ["hash", "shortHash", "parents", "subject", "author", "authorEmail",
                                        "timestampUnix", "refs"])
        self.assertEqual(got[0]["refs"], [{"name": "HEAD", "kind": "head"}, {"name": "main", "kind": "localBranch"},
                                          {"name": "v1", "kind": "tag"},
                                          {"name": "origin/main", "kind": "remoteBranch"},
                                          {"name": "origin/HEAD", "kind": "remoteBranch"}])
        self.assertEqual(len(got[0]["parents"]), 2)
        self.assertEqual(got[-1]["parents"], [])
        self.assertIn({"name": "originx/foo", "kind": "localBranch"}, [x for c in got for x in c["refs"]])
        self.assertEqual(len(self.p.ok("code_git_log_graph", {"cwd": str(r), "limit": 0})), 1)
        self.assertEqual(len(self.p.ok("code_git_log_graph", {"cwd": str(r), "limit": 2})), 2)
        self.assertEqual(len(self.p.ok("code_git_log_graph", {"cwd": str(r), "limit": None})), 4)

    def test_commit_details_and_diff(self):
        r = self.repo()
        (r / "sub").mkdir()
        (r / "old.txt").write_text("".join(f"line {n}\n" for n in range(20)))
        (r / "sub/s.txt").write_text("s\n")
        self.p.git("add", "-A", cwd=r)
        self.p.commit(r, "root", "-m", "body line\n\n\n")
        root = self.p.git("rev-parse", "HEAD", cwd=r).decode().strip()
        self.p.git("mv", "old.txt", "new.txt", cwd=r)
        (r / "img.bin").write_bytes(b"\0\1\2")
        (r / "sub/s.txt").write_text("s\nt\n")
        self.p.git("add", "-A", cwd=r)
        self.p.commit(r, "rename")
        h = self.p.git("rev-parse", "HEAD", cwd=r).decode().strip()
        d = self.p.ok("code_git_commit_details", {"cwd": str(r), "hash": h})
        self.assertEqual(list(d), ["hash", "shortHash", "parents", "subject", "body", "author", "authorEmail",
                                   "timestampUnix", "files"])
        self.assertEqual((d["hash"], d["parents"], d["subject"], d["body"]), (h, [root], "rename", ""))
        files = {f["path"]: f for f in d["files"]}
        self.assertEqual(sorted(files), ["img.bin", "new.txt", "sub/s.txt"])
        self.assertEqual(files["new.txt"]["status"], "R")
        self.assertEqual((files["img.bin"]["binary"], files["img.bin"]["additions"], files["img.bin"]["status"]),
                         (True, 0, "A"))
        self.assertEqual((files["sub/s.txt"]["additions"], files["sub/s.txt"]["status"]), (1, "M"))
        self.assertEqual(self.p.ok("code_git_commit_details", {"cwd": str(r), "hash": root})["body"], "body line")
        self.assertEqual(self.p.err("code_git_commit_details", {"cwd": str(r), "hash": "abc"}),
                         "Der Commit-Hash ist ungültig (erwartet werden 4 bis 64 Hex-Zeichen).")
        self.p.git("checkout", "-q", "-b", "side", root, cwd=r)
        (r / "x").write_text("x\n")
        self.p.git("add", "-A", cwd=r)
        self.p.commit(r, "side")
        self.p.git("checkout", "-q", "main", cwd=r)
        self.p.git("merge", "-q", "--no-ff", "-m", "m", "side", cwd=r)
        merge = self.p.git("rev-parse", "HEAD", cwd=r).decode().strip()
        self.assertEqual(len(self.p.ok("code_git_commit_details", {"cwd": str(r), "hash": merge})["parents"]), 2)

        want = self.p.git("show", "--format=", h, "--", "sub/s.txt", cwd=r).decode()
        self.assertIn("+t", want)
        self.assertEqual(self.p.ok("code_git_commit_diff", {"cwd": str(r), "hash": h, "path": "sub/s.txt"}), want)
        self.assertEqual(self.p.ok("code_git_commit_diff", {"cwd": str(r / "sub"), "hash": h, "path": "sub/s.txt"}),
                         want)
        self.assertEqual(self.p.ok("code_git_commit_diff", {"cwd": str(r), "hash": h, "path": "untouched"}), "")
        self.assertEqual(self.p.err("code_git_commit_diff", {"cwd": str(r), "hash": h, "path": " "}),
                         "Der Pfad darf nicht leer sein.")

    def test_branches(self):
        r = self.repo()
        self.assertEqual(self.p.ok("code_git_branches", {"cwd": str(r)}), {"current": "", "all": []})
        (r / "a").write_text("1\n")
        self.p.git("add", "-A", cwd=r)
        self.p.commit(r, "root")
        self.assertIsNone(self.p.ok("code_git_create_branch", {"cwd": str(r), "name": "feat/x"}))
        self.p.git("checkout", "-q", "feat/x", cwd=r)
        (r / "b").write_text("1\n")
        self.p.git("add", "-A", cwd=r)
        self.p.commit(r, "feature")
        self.p.git("checkout", "-q", "main", cwd=r)
        root = self.p.git("rev-parse", "HEAD", cwd=r).decode().strip()
        self.assertIsNone(self.p.ok("code_git_create_branch", {"cwd": str(r), "name": "at-root", "startPoint": root}))
        b = self.p.ok("code_git_branches", {"cwd": str(r)})
        self.assertEqual(list(b), ["current", "all"])
        self.assertEqual(b["current"], "main")
        self.assertEqual([x["name"] for x in b["all"]][0], "feat/x")
        self.assertEqual(list(b["all"][0]), ["name", "lastCommitUnix", "lastAuthor"])
        self.assertEqual((b["all"][0]["lastCommitUnix"], b["all"][0]["lastAuthor"]),
                         (self.p.clock, "Tess Tester"))
        self.assertIsNone(self.p.ok("code_git_rename_branch", {"cwd": str(r), "name": "at-root", "newName": "renamed"}))
        err = self.p.err("code_git_delete_branch", {"cwd": str(r), "name": "feat/x", "force": False})
        self.assertTrue(err.startswith("Git-Fehler: error: The branch 'feat/x' is not fully merged."), err)
        self.assertIsNone(self.p.ok("code_git_delete_branch", {"cwd": str(r), "name": "feat/x", "force": True}))
        names = sorted(x["name"] for x in self.p.ok("code_git_branches", {"cwd": str(r)})["all"])
        self.assertEqual(names, ["main", "renamed"])
        self.assertEqual(self.p.err("code_git_create_branch", {"cwd": str(r), "name": "-x"}),
                         "Der Branch-Name darf nicht mit '-' beginnen.")
        self.assertEqual(self.p.err("code_git_create_branch", {"cwd": str(r), "name": "--upload-pack=touch x"}),
                         "Der Branch-Name darf nicht mit '-' beginnen.")
        self.assertEqual(self.p.err("code_git_create_branch", {"cwd": str(r), "name": "y", "startPoint": ""}),
                         "Der Startpunkt darf nicht leer sein.")
        self.assertTrue(self.p.err("code_git_delete_branch", {"cwd": str(r), "name": "x"}).startswith("invalid args `force`"))
        self.assertFalse((r / "x").exists())

    # ---- repository programs ---------------------------------------------------------------

    def test_repository_programs_never_start(self):
        r = self.repo()
        marks = self.p.home.root / "marks"
        marks.mkdir()
        (r / ".gitattributes").write_text("*.txt filter=x diff=tc\n")
        (r / "a.txt").write_text("one\n")
        self.p.git("add", "-A", cwd=r)
        self.p.commit(r, "first")
        h = self.p.git("rev-parse", "HEAD", cwd=r).decode().strip()
        for key, name in (("filter.x.clean", "clean"), ("filter.x.smudge", "smudge"), ("core.fsmonitor", "fsmonitor"),
                          ("diff.tc.textconv", "textconv"), ("diff.external", "external")):
            self.p.git("config", key, f"touch {marks}/{name}; cat", cwd=r)
        (r / "a.txt").write_text("two\n")
        self.p.ok("code_git_status", {"cwd": str(r)})
        self.p.ok("code_git_diff", {"cwd": str(r), "path": "a.txt"})
        self.p.ok("code_git_commit_details", {"cwd": str(r), "hash": h})
        self.p.ok("code_git_commit_diff", {"cwd": str(r), "hash": h, "path": "a.txt"})
        self.p.ok("code_git_log_graph", {"cwd": str(r)})
        self.assertEqual(sorted(os.listdir(marks)), [])
        self.p.git("config", "filter.a=b.clean", "x", cwd=r)
        self.assertEqual(self.p.err("code_git_status", {"cwd": str(r)}),
                         "Das Repository definiert einen Git-Filter mit ungültigem Namen (a=b). Aus "
                         "Sicherheitsgründen wird der Befehl nicht ausgeführt.")


if __name__ == "__main__":
    headless.unittest_main()
