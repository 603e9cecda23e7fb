#!/usr/bin/python3
"""bench/git_status: two timings through `ambrel-desktop --headless`, each beside git itself on
the same repository, in one run (warm cache, sides alternating, medians):

  1. code_git_status in a work tree of 50,000 generated files in 1,000 folders with 500 changes
     (staged, unstaged, untracked), index refreshed once, against
     `git status --porcelain=v2 --untracked-files=all`;                  target <= 1.3x
  2. code_git_log_graph at limit 2000 in a history of 10,000 commits made by `git fast-import`
     with a merge every 20, against `git log --all --date-order --graph --max-count=2000` with the
     same format;                                                          target <= 1.2x

    bench/git_status/run.py [--bin build/bin/ambrel-desktop] [--repeat 7]

Each case also prints how many git processes one call starts (counted once, in a separate run,
by a counting `git` first on the imported PATH).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "e2e"))
import headless  # noqa: E402

GIT = "/usr/bin/git"
FORMAT = "%H%x1f%h%x1f%P%x1f%an%x1f%ae%x1f%ct%x1f%D%x1f%s%x1e"
ENV = {"GIT_CONFIG_NOSYSTEM": "1", "SHELL": "/bin/bash"}
COUNTER = '#!/bin/sh\necho x >> "{log}"\nexec {git} "$@"\n'


class Program:
    def __init__(self, binary, home, counting=False):
        os.environ["AMBREL_BIN"] = os.path.abspath(binary)
        self.home = home
        self.log = home.root / "git-count.log"
        profile = home.home / ".profile"
        if counting:
            bin_dir = home.root / "count-bin"
            bin_dir.mkdir(exist_ok=True)
            (bin_dir / "git").write_text(COUNTER.format(log=self.log, git=GIT))
            (bin_dir / "git").chmod(0o755)
            profile.write_text(f'export PATH="{bin_dir}:$PATH"\n')
        else:
            profile.unlink(missing_ok=True)
        env = dict(ENV, AMBREL_HEADLESS_DIALOGS=json.dumps([str(home.root / "G")]))
        self.s = headless.Session(home=home, extra_env=env)
        self.call("zorivu_pick_folder", {"scope": "code"})

    def call(self, cmd, args):
        msg = self.s.call(cmd, args, timeout=300)
        if "err" in msg:
            sys.exit(f"{cmd}: {msg['err']}")
        return msg["ok"]

    def processes(self, cmd, args):
        before = len(self.log.read_text().split()) if self.log.exists() else 0
        self.call(cmd, args)
        return len(self.log.read_text().split()) - before

    def close(self):
        self.s.close(60)
        self.s.__exit__(None, None, None)


def git(home, *args, cwd, input=None):
    return subprocess.run([GIT, *args], cwd=cwd, env=home.env(ENV), input=input, check=True,
                          capture_output=True).stdout


def make_status_repo(home, g):
    r = g / "status"
    r.mkdir()
    git(home, "init", "-q", "-b", "main", cwd=r)
    for d in range(1000):
        folder = r / f"d{d:04}"
        folder.mkdir()
        for f in range(50):
            (folder / f"f{f:02}.txt").write_text(f"{d} {f}\n" * 5)
    git(home, "add", "-A", cwd=r)
    git(home, "-c", "user.name=B", "-c", "user.email=b@x", "commit", "-q", "-m", "base", cwd=r)
    for n in range(500):
        path = r / f"d{n * 2:04}" / f"f{n % 50:02}.txt"
        kind = n % 3
        if kind == 2:
            (path.parent / f"new{n}.txt").write_text("new\n" * 3)
            continue
        path.write_text(path.read_text() + "changed\n")
        if kind == 0:
            git(home, "add", str(path), cwd=r)
    settle_index(home, r)
    return r


def make_log_repo(home, g):
    r = g / "log"
    r.mkdir()
    git(home, "init", "-q", "-b", "main", cwd=r)
    lines, mark, side_mark = [], 0, None
    for i in range(1, 10001):
        ts = 1_600_000_000 + i * 60
        if i % 20 == 10 and mark:
            mark += 1
            lines += [f"commit refs/heads/side", f"mark :{mark}", f"committer S <s@x> {ts} +0000",
                      "data 5", "side", f"from :{mark - 1}", ""]
            side_mark = mark
        mark += 1
        body = f"commit {i}"
        lines += ["commit refs/heads/main", f"mark :{mark}", f"committer B <b@x> {ts + 30} +0000",
                  f"data {len(body)}", body]
        if mark > 1:
            prev = mark - 1 if side_mark != mark - 1 else mark - 2
            lines.append(f"from :{prev}")
        if i % 20 == 0 and side_mark:
            lines.append(f"merge :{side_mark}")
        lines += [f"M 644 inline f{i % 100}.txt", f"data {len(body)}", body, ""]
    git(home, "fast-import", "--quiet", cwd=r, input="\n".join(lines).encode() + b"\n")
    git(home, "checkout", "-q", "-f", "main", cwd=r)
    return r


def settle_index(home, r):
    """Sets the work tree's file times a minute back and refreshes the index, so that no entry is
    racily clean: files written in the same second as the index would otherwise be read again by
    every git run on either side, as no user's index that has stood a second needs."""
    past = time.time() - 60
    for folder, dirs, files in os.walk(r):
        if ".git" in dirs:
            dirs.remove(".git")
        for name in files:
            os.utime(os.path.join(folder, name), (past, past), follow_symlinks=False)
    # Exit 1 only says that changed files need an update; their entries stay as they are.
    subprocess.run([GIT, "update-index", "-q", "--refresh"], cwd=r, env=home.env(ENV), capture_output=True)


def generate_files(r, folders=200, per_folder=100, digits=2, lines=8):
    """The generated work tree the git benches share: d000/f00.txt … with a few lines each."""
    for d in range(folders):
        folder = r / f"d{d:03}"
        folder.mkdir()
        for f in range(per_folder):
            (folder / f"f{f:0{digits}}.txt").write_text(f"{d} {f}\n" * lines)


def timed(fn):
    start = time.perf_counter()
    value = fn()
    return time.perf_counter() - start, value


def bench_setup():
    """The options of a git bench and a temporary home with its granted folder G."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build/bin/ambrel-desktop")
    ap.add_argument("--repeat", type=int, default=7)
    opts = ap.parse_args()
    home = headless.Home()
    g = home.root / "G"
    g.mkdir()
    return opts, home, g


def main():
    opts, home, g = bench_setup()
    try:
        status_repo = make_status_repo(home, g)
        log_repo = make_log_repo(home, g)
        status_args = {"cwd": str(status_repo)}
        log_args = {"cwd": str(log_repo), "limit": 2000}
        counting = Program(opts.bin, home, counting=True)
        per_call = {"status": counting.processes("code_git_status", status_args),
                    "log": counting.processes("code_git_log_graph", log_args)}
        counting.close()
        p = Program(opts.bin, home)
        sides = {k: [] for k in ("status", "git status", "log", "git log")}
        p.call("code_git_status", status_args)  # warm
        for _ in range(opts.repeat):
            t, s = timed(lambda: p.call("code_git_status", status_args))
            sides["status"].append(t)
            assert len(s["staged"]) + len(s["unstaged"]) + len(s["untracked"]) == 500, "the 500 changes"
            t, _ = timed(lambda: git(home, "status", "--porcelain=v2", "--untracked-files=all", cwd=status_repo))
            sides["git status"].append(t)
            t, c = timed(lambda: p.call("code_git_log_graph", log_args))
            sides["log"].append(t)
            assert len(c) == 2000, len(c)
            t, _ = timed(lambda: git(home, "log", "--all", "--date-order", "--graph", "--max-count=2000",
                                     f"--format={FORMAT}", cwd=log_repo))
            sides["git log"].append(t)
        p.close()
    finally:
        home.cleanup()
    med = {k: statistics.median(v) for k, v in sides.items()}
    print(f"{'case':<40}{'ambrel s':>10}{'git s':>10}{'ratio':>8}{'target':>8}{'git runs':>10}")
    for name, ours, tool, target, runs in (("status vs git status --porcelain=v2", "status", "git status", 1.3,
                                            per_call["status"]),
                                           ("log graph 2000 vs git log --graph", "log", "git log", 1.2,
                                            per_call["log"])):
        ratio = med[ours] / med[tool]
        print(f"{name:<40}{med[ours]:>10.3f}{med[tool]:>10.3f}{ratio:>8.2f}{target:>8.1f}{runs:>10}"
              f"  {'ok' if ratio <= target else 'OVER'}")


if __name__ == "__main__":
    main()
