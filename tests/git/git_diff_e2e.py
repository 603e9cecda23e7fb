#!/usr/bin/env python3
"""The branch diff and one file's patch through the real program against real git: a fixture
with an upstream, a local commit, many changed files (one name beyond ASCII), a rename, a binary,
untracked files at the size limit and a link, compared with git's own listings and patches."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import headless  # noqa: E402
from git_e2e import OUTSIDE, Program, z_split  # noqa: E402

EMPTY_TREE = "4b825dc642cb6eb9a060e54bf8d69288fbee4904"


class BranchDiffTest(unittest.TestCase):
    def setUp(self):
        self.p = Program()
        self.addCleanup(self.p.cleanup)
        self.g = self.p.g

    def fixture(self):
        up = self.g / "up.git"
        self.p.git("init", "-q", "--bare", "-b", "main", str(up), cwd=self.g)
        r = self.g / "r"
        r.mkdir()
        self.p.git("init", "-q", "-b", "main", cwd=r)
        (r / "z").mkdir()
        for i in range(250):
            (r / "z" / f"f{i:03}.txt").write_text(f"line {i}\n" * 3)
        (r / "moved.txt").write_text("".join(f"row {i}\n" for i in range(20)))
        (r / "bin.dat").write_bytes(b"\0\1\2")
        # Its byte 0xC3 sorts after "bin.dat"'s "i" as an unsigned byte, before it as a signed one.
        (r / "bé.txt").write_text("b\n")
        self.p.git("add", "-A", cwd=r)
        self.p.commit(r, "base")
        self.p.git("remote", "add", "origin", str(up), cwd=r)
        self.p.git("push", "-q", "-u", "origin", "main", cwd=r)
        (r / "local.txt").write_text("local\n")
        self.p.git("add", "local.txt", cwd=r)
        self.p.commit(r, "local")
        for i in range(250):
            (r / "z" / f"f{i:03}.txt").write_text(f"line {i}\n" * 2 + "changed\n")
        self.p.git("mv", "moved.txt", "renamed.txt", cwd=r)
        with open(r / "renamed.txt", "a") as f:
            f.write("one more\n")
        (r / "bin.dat").write_bytes(b"\0\3\4")
        (r / "bé.txt").write_text("b\nchanged\n")
        (r / "u2.txt").write_text("x\ny")
        (r / "mib.txt").write_bytes(b"a" * 1048575 + b"\n")
        (r / "mib1.txt").write_bytes(b"a" * 1048576 + b"\n")
        os.symlink("/etc/passwd", r / "link")
        return r

    def test_branch_diff_matches_git(self):
        r = self.fixture()
        d = self.p.ok("code_git_branch_diff", {"cwd": str(r)})
        self.assertEqual(list(d), ["baseRef", "target", "baseUnknown", "files", "overflow", "listingTruncated"])
        target = self.p.git("merge-base", "origin/main", "HEAD", cwd=r).decode().strip()
        self.assertEqual((d["baseRef"], d["target"], d["baseUnknown"], d["listingTruncated"]),
                         ("origin/main", target, False, False))
        names = z_split(self.p.git("-c", "core.quotepath=false", "diff", "-M", "--name-status", "-z", target, cwd=r))
        tracked, i = [], 0
        while i < len(names):
            if names[i][0] in "RC":
                tracked.append(names[i + 2])
                i += 3
            else:
                tracked.append(names[i + 1])
                i += 2
        untracked = z_split(self.p.git("ls-files", "--others", "--exclude-standard", "-z", cwd=r))
        every = sorted(tracked + untracked, key=lambda s: s.encode())
        self.assertEqual([f["path"] for f in d["files"]], every[:200])
        # The rest by git's own numstat.
        counts = {}
        fields = z_split(self.p.git("diff", "-M", "--numstat", "-z", target, cwd=r))
        i = 0
        while i < len(fields):
            a, b, rest = fields[i].split("\t", 2)
            if rest == "":
                rest, i = fields[i + 2], i + 3
            else:
                i += 1
            counts[rest] = (int(a) if a != "-" else 0, int(b) if b != "-" else 0)
        left = every[200:]
        self.assertEqual(d["overflow"], {"files": len(left), "additions": sum(counts[p][0] for p in left),
                                         "deletions": sum(counts[p][1] for p in left)})
        by = {f["path"]: f for f in d["files"]}
        self.assertEqual(list(by["local.txt"]), ["path", "oldPath", "status", "additions", "deletions", "binary",
                                                 "patch", "tooLarge"])
        for f in d["files"]:
            if f["status"] == "U":
                continue
            specs = ([f":(top,literal){f['oldPath']}"] if f["oldPath"] else []) + [f":(top,literal){f['path']}"]
            want = self.p.git("-c", "core.quotepath=false", "diff", "-M", "--no-color", "--src-prefix=a/",
                              "--dst-prefix=b/", target, "--", *specs, cwd=r).decode()
            self.assertEqual(f["patch"], want, f["path"])
        self.assertEqual((by["renamed.txt"]["status"], by["renamed.txt"]["oldPath"]), ("R", "moved.txt"))
        self.assertTrue(by["bin.dat"]["binary"])
        self.assertEqual([f["path"] for f in d["files"][:2]], ["bin.dat", "bé.txt"])
        self.assertEqual(by["u2.txt"]["patch"],
                         "diff --git a/u2.txt b/u2.txt\nnew file mode 100644\n--- /dev/null\n+++ b/u2.txt\n"
                         "@@ -0,0 +1,2 @@\n+x\n+y\n\\ No newline at end of file\n")
        self.assertEqual((by["u2.txt"]["status"], by["u2.txt"]["additions"]), ("U", 2))
        self.assertTrue(by["mib.txt"]["patch"].endswith("+" + "a" * 1048575 + "\n"))
        self.assertEqual((by["mib1.txt"]["patch"], by["mib1.txt"]["tooLarge"]), (None, True))
        self.assertEqual((by["link"]["patch"], by["link"]["tooLarge"]),
                         ("diff --git a/link b/link\nnew file mode 100644\n", False))
        # From a subfolder: the same answer.
        self.assertEqual(self.p.ok("code_git_branch_diff", {"cwd": str(r / "z")}), d)

    def test_subfolder_answers_as_the_top_unless_diff_is_relative(self):
        r = self.g / "s"
        (r / "sub").mkdir(parents=True)
        self.p.git("init", "-q", "-b", "main", cwd=r)
        for name in ("a.txt", "sub/b.txt", "sub/gone.txt"):
            (r / name).write_text("one\n")
        self.p.git("add", "-A", cwd=r)
        self.p.commit(r, "base")
        self.p.git("checkout", "-q", "-b", "work", cwd=r)
        (r / "a.txt").write_text("one\ntwo\n")
        (r / "sub/b.txt").write_text("two\n")
        (r / "sub/gone.txt").unlink()
        (r / "sub/new.txt").write_text("new\n")
        top = self.p.ok("code_git_branch_diff", {"cwd": str(r)})
        self.assertEqual([(f["path"], f["status"]) for f in top["files"]],
                         [("a.txt", "M"), ("sub/b.txt", "M"), ("sub/gone.txt", "D"), ("sub/new.txt", "U")])
        self.assertEqual(self.p.ok("code_git_branch_diff", {"cwd": str(r / "sub")}), top)
        # git names and limits a subfolder's listings to it then.
        self.p.git("config", "diff.relative", "true", cwd=r)
        relative = self.p.ok("code_git_branch_diff", {"cwd": str(r / "sub")})
        names = z_split(self.p.git("diff", "--name-only", "-z", relative["target"], cwd=r / "sub"))
        self.assertEqual([f["path"] for f in relative["files"] if f["status"] != "U"], names)
        self.assertEqual(names, ["b.txt", "gone.txt"])

    def test_empty_repository(self):
        r = self.g / "e"
        r.mkdir()
        self.p.git("init", "-q", "-b", "main", cwd=r)
        (r / "staged.txt").write_text("s\n")
        self.p.git("add", "staged.txt", cwd=r)
        (r / "loose.txt").write_text("l\n")
        d = self.p.ok("code_git_branch_diff", {"cwd": str(r)})
        self.assertEqual((d["baseRef"], d["baseUnknown"], d["target"]), (None, True, EMPTY_TREE))
        self.assertEqual([(f["path"], f["status"]) for f in d["files"]], [("loose.txt", "U"), ("staged.txt", "A")])
        self.assertEqual(d["overflow"], {"files": 0, "additions": 0, "deletions": 0})

    def test_big_rewrites_lose_their_patches(self):
        r = self.g / "b"
        r.mkdir()
        self.p.git("init", "-q", "-b", "main", cwd=r)
        line = "o" * 599 + "\n"
        for name in ("big1.txt", "big2.txt"):
            (r / name).write_text(line * 2500)
        (r / "small.txt").write_text("small\n")
        self.p.git("add", "-A", cwd=r)
        self.p.commit(r, "base")
        new = "n" * 599 + "\n"
        for name in ("big1.txt", "big2.txt"):
            (r / name).write_text(new * 2500)
        (r / "small.txt").write_text("smaller\n")
        d = self.p.ok("code_git_branch_diff", {"cwd": str(r)})
        by = {f["path"]: f for f in d["files"]}
        for name in ("big1.txt", "big2.txt"):
            self.assertEqual((by[name]["patch"], by[name]["tooLarge"]), (None, True))
        head = self.p.git("rev-parse", "HEAD", cwd=r).decode().strip()
        want = self.p.git("diff", "-M", "--no-color", "--src-prefix=a/", "--dst-prefix=b/", head, "--",
                          ":(top,literal)small.txt", cwd=r).decode()
        self.assertEqual(by["small.txt"]["patch"], want)

    def test_file_diff(self):
        r = self.fixture()
        target = self.p.git("merge-base", "origin/main", "HEAD", cwd=r).decode().strip()
        want = self.p.git("diff", "-M", "--no-color", "--src-prefix=a/", "--dst-prefix=b/", target, "--",
                          ":(top,literal)moved.txt", ":(top,literal)renamed.txt", cwd=r).decode()
        args = {"cwd": str(r / "z"), "target": target, "path": "renamed.txt", "oldPath": "moved.txt",
                "untracked": False}
        self.assertEqual(self.p.ok("code_git_branch_file_diff", args), want)
        plain = self.p.git("diff", "--no-color", "--src-prefix=a/", "--dst-prefix=b/", target, "--",
                           ":(top,literal)z/f000.txt", cwd=r).decode()
        self.assertEqual(self.p.ok("code_git_branch_file_diff", dict(args, path="z/f000.txt", oldPath=None)), plain)
        nx = self.p.git("diff", "--no-index", "--no-color", "--", "/dev/null", "u2.txt", cwd=r, check=False).decode()
        for cwd in (r, r / "z"):
            self.assertEqual(self.p.ok("code_git_branch_file_diff",
                                       {"cwd": str(cwd), "target": target, "path": "u2.txt", "untracked": True}), nx)
        home_key = self.p.home.home / ".ssh"
        home_key.mkdir()
        (home_key / "id_rsa").write_text("SECRET\n")
        for path in ("../../home/.ssh/id_rsa", str(home_key / "id_rsa"), "link/x"):
            answer = self.p.err("code_git_branch_file_diff",
                                {"cwd": str(r), "target": target, "path": path, "untracked": True})
            self.assertNotIn("SECRET", answer)
        rel = os.path.relpath(home_key / "id_rsa", r)
        self.assertEqual(self.p.err("code_git_branch_file_diff",
                                    {"cwd": str(r), "target": target, "path": rel, "untracked": True}), OUTSIDE)
        self.assertEqual(self.p.err("code_git_branch_file_diff",
                                    {"cwd": str(r), "target": "xyz", "path": "u2.txt", "untracked": True}),
                         "Der Commit-Hash ist ungültig (erwartet werden 4 bis 64 Hex-Zeichen).")


if __name__ == "__main__":
    headless.unittest_main()
