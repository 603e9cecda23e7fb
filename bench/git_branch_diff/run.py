#!/usr/bin/python3
"""bench/git_branch_diff: code_git_branch_diff through `ambrel-desktop --headless` beside git itself
on the same repository, in one run (warm cache, sides alternating, medians):

  a work tree of 20,000 generated files in 200 folders, on a branch off main with 250 changes
  (committed, staged, unstaged and untracked), against `git diff --numstat <merge-base>`;
                                                                            target <= 3x
  printed beside `git diff -M <merge-base>` (the same patch text the listing carries);
  the same from one of the 200 folders, beside git there;                   target <= 3x
  the same with one of the changes a rename (`git mv`), beside `git diff -M --numstat`;
                                                                            target <= 3x

    bench/git_branch_diff/run.py [--bin build/bin/ambrel-desktop] [--repeat 7]

It also prints how many git processes one call starts (counted once, in a separate run, by a
counting `git` first on the imported PATH).
"""

import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "git_status"))
from run import Program, generate_files, bench_setup, git, settle_index, timed  # noqa: E402


def make_repo(home, g, name="branch", rename=False):
    r = g / name
    r.mkdir()
    git(home, "init", "-q", "-b", "main", cwd=r)
    generate_files(r)
    ident = ("-c", "user.name=B", "-c", "user.email=b@x")
    git(home, "add", "-A", cwd=r)
    git(home, *ident, "commit", "-q", "-m", "base", cwd=r)
    git(home, "checkout", "-q", "-b", "work", cwd=r)
    for n in range(250):
        path = r / f"d{n % 200:03}" / f"f{(n // 200) * 50 + n % 50:02}.txt"
        kind = n % 4
        if kind == 3:
            (path.parent / f"new{n}.txt").write_text("new\n" * 4)
            continue
        path.write_text(path.read_text() + f"changed {n}\n")
        if kind in (0, 1):
            git(home, "add", str(path), cwd=r)
        if n == 99:
            git(home, *ident, "commit", "-q", "-m", "on the branch", cwd=r)
    if rename:
        git(home, "mv", "d000/f99.txt", "d000/renamed.txt", cwd=r)
    settle_index(home, r)
    return r


def main():
    opts, home, g = bench_setup()
    try:
        repo = make_repo(home, g)
        moved = make_repo(home, g, "moved", rename=True)
        base = git(home, "merge-base", "main", "HEAD", cwd=repo).decode().strip()
        moved_base = git(home, "merge-base", "main", "HEAD", cwd=moved).decode().strip()
        sub = repo / "d000"
        args = {"cwd": str(repo)}
        counting = Program(opts.bin, home, counting=True)
        runs = counting.processes("code_git_branch_diff", args)
        runs_sub = counting.processes("code_git_branch_diff", {"cwd": str(sub)})
        runs_moved = counting.processes("code_git_branch_diff", {"cwd": str(moved)})
        counting.close()
        p = Program(opts.bin, home)
        sides = {k: [] for k in ("ours", "numstat", "patch", "ours sub", "numstat sub", "ours moved", "numstat moved")}
        p.call("code_git_branch_diff", args)  # warm
        for _ in range(opts.repeat):
            t, d = timed(lambda: p.call("code_git_branch_diff", args))
            sides["ours"].append(t)
            assert d["baseRef"] == "main" and d["target"] == base, (d["baseRef"], d["target"])
            assert len(d["files"]) + d["overflow"]["files"] == 250, "the 250 changes"
            t, _ = timed(lambda: git(home, "diff", "--numstat", base, cwd=repo))
            sides["numstat"].append(t)
            t, _ = timed(lambda: git(home, "diff", "-M", base, cwd=repo))
            sides["patch"].append(t)
            t, d = timed(lambda: p.call("code_git_branch_diff", {"cwd": str(sub)}))
            sides["ours sub"].append(t)
            assert len(d["files"]) + d["overflow"]["files"] == 250, "the 250 changes from a folder"
            t, _ = timed(lambda: git(home, "diff", "--numstat", base, cwd=sub))
            sides["numstat sub"].append(t)
            t, d = timed(lambda: p.call("code_git_branch_diff", {"cwd": str(moved)}))
            sides["ours moved"].append(t)
            assert any(f["status"] == "R" for f in d["files"]), "the rename"
            t, _ = timed(lambda: git(home, "diff", "-M", "--numstat", moved_base, cwd=moved))
            sides["numstat moved"].append(t)
        p.close()
    finally:
        home.cleanup()
    med = {k: statistics.median(v) for k, v in sides.items()}
    print(f"{'case':<44}{'ambrel s':>10}{'git s':>10}{'ratio':>8}{'target':>8}{'git runs':>10}")
    for name, ours, tool, count in (("branch diff vs git diff --numstat", "ours", "numstat", runs),
                                    ("  from a folder, beside git there", "ours sub", "numstat sub", runs_sub),
                                    ("  with one rename, vs git diff -M --numstat", "ours moved", "numstat moved",
                                     runs_moved)):
        ratio = med[ours] / med[tool]
        print(f"{name:<44}{med[ours]:>10.3f}{med[tool]:>10.3f}{ratio:>8.2f}"
              f"{3.0:>8.1f}{count:>10}  {'ok' if ratio <= 3.0 else 'OVER'}")
    print(f"{'  beside git diff -M (same patch text)':<44}{'':>10}{med['patch']:>10.3f}"
          f"{med['ours'] / med['patch']:>8.2f}")


if __name__ == "__main__":
    main()
