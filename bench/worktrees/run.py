#!/usr/bin/python3
"""bench/worktrees: agent worktrees beside git itself on one repository of 20,000 generated files
in 200 folders, in one run (warm cache, sides alternating, medians):

  1. code_worktree_create with nothing to copy, against `git worktree add -b`;   target <= 1.3x
  2. code_worktree_status of a worktree with two commits and local edits, against its three git
     commands run by hand (status --porcelain=v2, rev-list --count, diff --shortstat);
                                                                                   target <= 1.5x
  3. the configuration overlay of 500 ignored files listed by .worktreeinclude, against
     `git ls-files --others --ignored` plus `cp --parents`;                       target <= 2x

    bench/worktrees/run.py [--bin build/bin/ambrel-desktop] [--overlay build/bench/worktree_overlay_timing]
                           [--repeat 7]
"""

import argparse
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "git_status"))
from run import Program, generate_files, git, timed  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "e2e"))
import headless  # noqa: E402

OWNER = {"conversationId": "bench"}


def make_repo(home, g):
    r = g / "big"
    r.mkdir()
    git(home, "init", "-q", "-b", "main", cwd=r)
    generate_files(r)
    (r / ".gitignore").write_text("*.local\nVIZARI.md\nzorv.md\n.ambrel/settings.local.json\n")
    git(home, "add", "-A", cwd=r)
    git(home, "-c", "user.name=B", "-c", "user.email=b@x", "commit", "-q", "-m", "base", cwd=r)
    git(home, "status", "--porcelain=v2", cwd=r)
    return r


def add_ignored(r):
    """500 ignored files to copy: the three fixed names and 497 that .worktreeinclude lists (the
    fixed names count against the overlay's 500)."""
    for n in range(497):
        folder = r / "cfg" / f"c{n % 20:02}"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"s{n:03}.local").write_text(f"setting {n}\n" * 20)
    (r / ".ambrel").mkdir(exist_ok=True)
    for name in (".ambrel/settings.local.json", "VIZARI.md", "zorv.md"):
        (r / name).write_text("local\n" * 20)
    (r / ".worktreeinclude").write_text("*.local\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build/bin/ambrel-desktop")
    ap.add_argument("--overlay", default="build/bench/worktree_overlay_timing")
    ap.add_argument("--repeat", type=int, default=7)
    opts = ap.parse_args()
    home = headless.Home()
    g = home.root / "G"
    g.mkdir()
    sides = {k: [] for k in ("create", "add", "status", "by_hand", "overlay", "cp")}
    try:
        r = make_repo(home, g)
        p = Program(opts.bin, home)
        trees = r / ".ambrel" / "worktrees"
        p.call("code_worktree_create", {"repoRoot": str(r), "name": "task-warm", "owner": OWNER})
        for n in range(opts.repeat):
            t, made = timed(lambda: p.call("code_worktree_create",
                                           {"repoRoot": str(r), "name": f"task-b{n}", "owner": OWNER}))
            sides["create"].append(t)
            assert made["overlay"] == {"copied": [], "incomplete": None}, made["overlay"]
            p.call("code_worktree_remove", {"path": made["path"], "force": True})
            folder = trees / f"plain-{n}"
            t, _ = timed(lambda: git(home, "worktree", "add", "-q", "-b", f"zorv/plain-{n}", str(folder), "HEAD",
                                     cwd=r))
            sides["add"].append(t)
            git(home, "worktree", "remove", "--force", str(folder), cwd=r)
            git(home, "branch", "-q", "-D", f"zorv/plain-{n}", cwd=r)

        w = p.call("code_worktree_create", {"repoRoot": str(r), "name": "task-status", "owner": OWNER})
        wp = Path(w["path"])
        ident = ("-c", "user.name=B", "-c", "user.email=b@x")
        for n in range(2):
            (wp / f"d{n:03}" / "f00.txt").write_text(f"changed {n}\n")
            git(home, "add", "-A", cwd=wp)
            git(home, *ident, "commit", "-q", "-m", f"change {n}", cwd=wp)
        (wp / "d005" / "f05.txt").write_text("edited\n")
        (wp / "new.txt").write_text("new\n")
        git(home, "status", "--porcelain=v2", cwd=wp)
        base = w["baseSha"]

        def by_hand():
            git(home, "-c", "core.quotepath=false", "status", "--porcelain=v2", "--untracked-files=all", cwd=wp)
            git(home, "rev-list", "--count", f"{base}..HEAD", cwd=wp)
            git(home, "diff", "--shortstat", base, "HEAD", cwd=wp)

        p.call("code_worktree_status", {"path": w["path"]})
        for _ in range(opts.repeat):
            t, st = timed(lambda: p.call("code_worktree_status", {"path": w["path"]}))
            sides["status"].append(t)
            assert st["commits"] == 2 and st["dirty"], st
            t, _ = timed(by_hand)
            sides["by_hand"].append(t)
        p.close()

        add_ignored(r)
        for _ in range(opts.repeat):
            dest = Path(tempfile.mkdtemp(dir=home.root))
            out = subprocess.run([opts.overlay, str(r), str(dest)], capture_output=True, check=True,
                                 env=home.env({"GIT_CONFIG_NOSYSTEM": "1"})).stdout.decode().split()
            assert out[1:] == ["500", "complete"], out
            sides["overlay"].append(float(out[0]))
            shutil.rmtree(dest)
            dest = Path(tempfile.mkdtemp(dir=home.root))

            def listed_and_copied():
                names = git(home, "ls-files", "--others", "--ignored", "--exclude=*.local", "--exclude=VIZARI.md",
                            "--exclude=zorv.md", "--exclude=settings.local.json", "-z", cwd=r)
                files = [n for n in names.decode().split("\0") if n]
                assert len(files) == 500, len(files)
                subprocess.run(["cp", "--parents", "-p", *files, str(dest)], cwd=r, check=True)

            t, _ = timed(listed_and_copied)
            sides["cp"].append(t)
            shutil.rmtree(dest)
    finally:
        home.cleanup()
    med = {k: statistics.median(v) for k, v in sides.items()}
    rows = [("creation vs git worktree add -b", "create", "add", 1.3),
            ("status vs its three git commands", "status", "by_hand", 1.5),
            ("overlay of 500 vs ls-files + cp --parents", "overlay", "cp", 2.0)]
    print(f"{'case':<44}{'ambrel s':>10}{'git s':>10}{'ratio':>8}{'target':>8}")
    for label, ours, theirs, target in rows:
        ratio = med[ours] / med[theirs]
        print(f"{label:<44}{med[ours]:>10.3f}{med[theirs]:>10.3f}{ratio:>8.2f}{target:>8.1f}  "
              f"{'ok' if ratio <= target else 'OVER'}")


if __name__ == "__main__":
    main()
