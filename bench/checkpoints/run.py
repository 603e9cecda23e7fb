#!/usr/bin/python3
"""bench/checkpoints: three timings through `ambrel-desktop --headless`, each beside git itself on
the same repository, in one run (warm cache, sides alternating, medians):

  1. a start checkpoint of a 20,000-file work tree with 100 files changed, against
     `git add -A && git write-tree` in a scratch index copied from .git/index;   target <= 1.5x
  2. a rewind of 1,000 changed files, against `git checkout <start tree> -- .`;    target <= 2x
  3. the turn diff of a turn that changed 200 files, against `git diff --numstat` plus
     `git diff --name-status` between the same commits;                          target <= 1.5x
  4. a start checkpoint from one 100-file folder of the 20,000-file tree, against the same git
     pair limited to that folder;                                                no target

    bench/checkpoints/run.py [--bin build/bin/ambrel-desktop] [--repeat 7]
"""

import importlib.util
import shutil
import statistics
import subprocess
from pathlib import Path

# The git benches' shared helpers (program session, home, git runs, timing).
_spec = importlib.util.spec_from_file_location("git_bench", Path(__file__).resolve().parents[1] / "git_status" / "run.py")
_git_bench = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_git_bench)
ENV, GIT, Program, bench_setup, generate_files, git, settle_index, timed = (
    _git_bench.ENV, _git_bench.GIT, _git_bench.Program, _git_bench.bench_setup, _git_bench.generate_files,
    _git_bench.git, _git_bench.settle_index, _git_bench.timed)


def make_repo(home, g, name, folders, per_folder):
    r = g / name
    r.mkdir()
    git(home, "init", "-q", "-b", "main", cwd=r)
    generate_files(r, folders, per_folder, digits=3, lines=5)
    git(home, "add", "-A", cwd=r)
    git(home, "-c", "user.name=B", "-c", "user.email=b@x", "commit", "-q", "-m", "base", cwd=r)
    settle_index(home, r)
    return r


def files_of(r, count):
    return sorted(p for p in r.rglob("*.txt") if ".git" not in p.parts)[:count]


def change(paths, tag):
    for p in paths:
        p.write_text(f"{tag}\n" + p.read_text())


def scratch_write_tree(home, r, folder=None):
    scratch = r / ".git" / "bench-scratch.index"
    # With the index's own times, so that git looks at racily clean entries as in the user's index.
    shutil.copy2(r / ".git" / "index", scratch)
    env = home.env(dict(ENV, GIT_INDEX_FILE=str(scratch)))
    limit = ["--", f":(top,literal){folder.relative_to(r)}"] if folder else []
    subprocess.run([GIT, "add", "-A", *limit], cwd=r, env=env, check=True, capture_output=True)
    subprocess.run([GIT, "write-tree"], cwd=r, env=env, check=True, capture_output=True)
    scratch.unlink()


def main():
    opts, home, g = bench_setup()
    sides = {k: [] for k in ("create", "git write-tree", "rewind", "git checkout", "diff", "git diff", "create sub",
                             "git write-tree sub")}
    try:
        big = make_repo(home, g, "big", 200, 100)
        change(files_of(big, 100), "changed")
        sub = sorted(p for p in big.iterdir() if p.is_dir() and p.name != ".git")[0]
        rew = make_repo(home, g, "rewind", 50, 100)
        rew_files = files_of(rew, 1000)
        dif = make_repo(home, g, "diff", 20, 100)
        p = Program(opts.bin, home)
        start = p.call("code_git_checkpoint_create", {"cwd": str(rew), "session": "b", "turn": "t",
                                                      "phase": "start"})["commit"]
        start_tree = git(home, "rev-parse", f"{start}^{{tree}}", cwd=rew).decode().strip()
        p.call("code_git_checkpoint_create", {"cwd": str(dif), "session": "b", "turn": "t", "phase": "start"})
        change(files_of(dif, 200), "diffed")
        p.call("code_git_checkpoint_create", {"cwd": str(dif), "session": "b", "turn": "t", "phase": "end"})
        listed = git(home, "for-each-ref", "--format=%(refname) %(objectname)", "refs/zorv/", cwd=dif).decode()
        ends = dict(line.split() for line in listed.splitlines())
        d_start = next(c for ref, c in ends.items() if ref.endswith("/start"))
        d_end = next(c for ref, c in ends.items() if ref.endswith("/end"))
        diff_args = {"cwd": str(dif), "sessions": ["b"], "turn": "t", "patches": False}
        p.call("code_git_checkpoint_diff", diff_args)  # warm
        for i in range(opts.repeat):
            t, info = timed(lambda: p.call("code_git_checkpoint_create", {"cwd": str(big), "session": "b",
                                                                          "turn": f"t{i}", "phase": "start"}))
            assert info["created"], info
            sides["create"].append(t)
            t, _ = timed(lambda: scratch_write_tree(home, big))
            sides["git write-tree"].append(t)
            t, info = timed(lambda: p.call("code_git_checkpoint_create", {"cwd": str(sub), "session": "b",
                                                                          "turn": f"s{i}", "phase": "start"}))
            assert info["created"], info
            sides["create sub"].append(t)
            t, _ = timed(lambda: scratch_write_tree(home, big, sub))
            sides["git write-tree sub"].append(t)

            change(rew_files, f"round {i}")
            p.call("code_git_checkpoint_create", {"cwd": str(rew), "session": "b", "turn": "t", "phase": "end"})
            t, got = timed(lambda: p.call("code_git_checkpoint_rewind", {
                "cwd": str(rew), "sessions": ["b"], "turns": ["t"], "dryRun": False, "forcePaths": []}))
            assert len(got) == 1000 and all(f["restored"] for f in got), len(got)
            sides["rewind"].append(t)
            change(rew_files, f"again {i}")
            t, _ = timed(lambda: git(home, "checkout", start_tree, "--", ".", cwd=rew))
            sides["git checkout"].append(t)

            t, d = timed(lambda: p.call("code_git_checkpoint_diff", diff_args))
            assert d["files"] == 200, d["files"]
            sides["diff"].append(t)
            t, _ = timed(lambda: (git(home, "diff", "--numstat", d_start, d_end, cwd=dif),
                                  git(home, "diff", "--name-status", d_start, d_end, cwd=dif)))
            sides["git diff"].append(t)
        p.close()
    finally:
        home.cleanup()
    med = {k: statistics.median(v) for k, v in sides.items()}
    print(f"{'case':<52}{'ambrel s':>10}{'git s':>10}{'ratio':>8}{'target':>8}")
    for name, ours, tool, target in (
            ("start checkpoint (20,000 files, 100 changed)", "create", "git write-tree", 1.5),
            ("rewind of 1,000 files vs git checkout", "rewind", "git checkout", 2.0),
            ("turn diff of 200 files vs numstat + name-status", "diff", "git diff", 1.5),
            ("start checkpoint from a 100-file folder", "create sub", "git write-tree sub", None)):
        ratio = med[ours] / med[tool]
        verdict = f"{'-':>8}" if target is None else f"{target:>8.1f}  {'ok' if ratio <= target else 'OVER'}"
        print(f"{name:<52}{med[ours]:>10.3f}{med[tool]:>10.3f}{ratio:>8.2f}{verdict}")


if __name__ == "__main__":
    main()
