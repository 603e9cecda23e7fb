#!/usr/bin/python3
"""Content search and finding by pattern against rg and fdfind, side by side in one hyperfine run
per query, warm cache, on a generated 100,000-file tree (fixed seed: nested .gitignore files,
node_modules, links), on /usr/include, and on the kernel source tree when linux-source-6.1 is
installed (unpacked to a temp folder now). Prints each ratio ours/theirs (target <= 1.5).

Usage: search_compare.py DRIVER   (the bench_search_driver of a release build)"""

import glob
import json
import os
import random
import shutil
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path

WORDS = ["alpha", "beta", "gamma", "delta", "return", "static", "struct", "include", "value", "error",
         "buffer", "length", "index", "count", "node", "tree", "walk", "match", "line", "file"]
RG = "rg -j1 --sort path --hidden --max-filesize 4M -g '!node_modules' -g '!dist' -g '!.next'"


def make_tree(root: Path):
    rng = random.Random(20261219)
    subprocess.run(["git", "init", "-q", str(root)], check=True)
    (root / ".gitignore").write_text("*.log\nbuild/\n")
    n = 0
    for a in range(50):
        for b in range(20):
            d = root / f"pkg{a:02}" / f"mod{b:02}"
            d.mkdir(parents=True)
            if b == 0:
                (root / f"pkg{a:02}" / ".gitignore").write_text("gen/\n*.tmp\n")
            for f in range(96):
                ext = (".c", ".h", ".txt", ".log", ".md", ".tmp")[rng.randrange(6)]
                lines = [" ".join(rng.choice(WORDS) for _ in range(rng.randrange(3, 12))) for _ in range(rng.randrange(5, 40))]
                if rng.randrange(5000) == 0:
                    lines.append("zyxwvut rare marker")
                (d / f"f{f:02}{ext}").write_text("\n".join(lines) + "\n")
                n += 1
        (root / f"pkg{a:02}" / "node_modules" / "dep").mkdir(parents=True)
        for f in range(40):
            (root / f"pkg{a:02}" / "node_modules" / "dep" / f"x{f}.js").write_text("value return\n")
        os.symlink(root / f"pkg{a:02}" / "mod00", root / f"pkg{a:02}" / "link-mod00")
    print(f"generated {n} files under {root}")


def hyperfine(name, ours, theirs):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run(["hyperfine", "--shell=sh", "--ignore-failure", "--warmup", "2", "--runs", "5",
                        "--export-json", out.name, "-n", "ours", ours, "-n", "theirs", theirs],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        results = json.load(open(out.name))["results"]
    o, t = results[0]["mean"], results[1]["mean"]
    print(f"  {name:34} ours {o * 1000:9.1f} ms   theirs {t * 1000:9.1f} ms   ratio {o / t:5.2f}")


def compare(driver, root):
    print(f"{root}:")
    q = lambda s: "'" + s + "'"
    r = str(root)
    hyperfine("rare literal", f"{driver} grep {q(r)} zyxwvut", f"{RG} -F zyxwvut {q(r)}")
    hyperfine("regex", f"{driver} grep {q(r)} 'zyx[a-w]+ r.re' regex", f"{RG} 'zyx[a-w]+ r.re' {q(r)}")
    hyperfine("-i literal", f"{driver} grep {q(r)} ZYXWVUT -i", f"{RG} -F -i ZYXWVUT {q(r)}")
    hyperfine("count", f"{driver} grep {q(r)} zyxwvut count", f"{RG} -F -c zyxwvut {q(r)}")
    hyperfine("no hits (probe on our side)", f"{driver} grep {q(r)} qqqqnothing", f"{RG} -F qqqqnothing {q(r)}")
    for pat in ("*.h", "*.c"):
        hyperfine(f"glob {pat}", f"{driver} glob {q(r)} {q(pat)}",
                  f"fdfind -j1 --hidden --glob {q(pat)} -E .git -E node_modules -E dist -E .next {q(r)}")


def main():
    driver = os.path.abspath(sys.argv[1])
    for tool in ("hyperfine", "rg", "fdfind", "git"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing (tools/install-deps installs it)")
    with tempfile.TemporaryDirectory() as tmp:
        tree = Path(tmp) / "tree"
        make_tree(tree)
        compare(driver, tree)
        compare(driver, Path("/usr/include"))
        tarballs = glob.glob("/usr/src/linux-source-6.1*.tar.*")
        if tarballs:
            with tarfile.open(tarballs[0]) as t:
                t.extractall(Path(tmp) / "linux")
            compare(driver, next((Path(tmp) / "linux").iterdir()))
        else:
            print("linux-source-6.1 is not installed: its tree is left out")


if __name__ == "__main__":
    main()
