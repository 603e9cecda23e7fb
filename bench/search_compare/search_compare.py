#!/usr/bin/python3
"""Content search and finding by pattern against rg and fdfind, side by side, warm cache, on a
generated 100,000-file tree (fixed seed: nested .gitignore files, node_modules, links), on
/usr/include, and on the kernel source tree (LINUX_TREE, or unpacked to a temp folder from
linux-source-6.1 when that is installed). Each query runs on both sides in turn, the order
swapped from round to round, after a warm-up round; prints the medians and their ratio
ours/theirs (target <= 1.0) with the machine's load average beside.

Like with like: our walk follows links to folders inside the tree, rg and fdfind do not; they are
handed those link folders as extra paths, so both sides search the same files. Before the timed
runs each query runs once on both sides and the results are compared: the hit lines (ours stop
at 200), the summed counts, the found paths (ours list at most 200) and the files searched; a
difference is printed as MISMATCH. A query that finds nothing is labelled so. rg is told to skip
.git: with --hidden it would search the repository's own folder, which our walk never enters.

Usage: search_compare.py DRIVER [LINUX_TREE]   (DRIVER: the bench_search_driver of a release build)"""

import glob
import os
import random
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time
from pathlib import Path

WORDS = ["alpha", "beta", "gamma", "delta", "return", "static", "struct", "include", "value", "error",
         "buffer", "length", "index", "count", "node", "tree", "walk", "match", "line", "file"]
RG = "rg -j1 --sort path --hidden --max-filesize 4M -g '!.git' -g '!node_modules' -g '!dist' -g '!.next'"
FD = "fdfind -j1 --hidden -E .git -E node_modules -E dist -E .next"
PRUNED = {".git", "node_modules", "dist", ".next"}
# A literal that is rare in each tree, a regular expression that begins with a literal, one whose
# literal sits between word boundaries, and one whose literal comes only after a class.
RARE = {"generated": ("zyxwvut", "zyx[a-w]+ r.re", "\\bzyxwvut\\b", "[a-z]+ rare marker"),
        "/usr/include": ("PTHREAD_MUTEX_ROBUST", "PTHREAD_MUTEX_ROB[A-Z]+", "\\bmalloc_trim\\b", "[a-z]+_robust\\("),
        "linux": ("sched_clock_register", "sched_clock_reg[a-z]+\\(", "\\bsched_clock_register\\b",
                  "[a-z]+_clock_register\\(")}
RUNS = 7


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


def folder_links(root: Path):
    """The links to folders inside the tree that our walk follows (outside the pruned names and
    what the ignore files skip: fdfind lists the links it does not ignore), one per target."""
    out = subprocess.run(f"{FD} -t l . {shlex.quote(str(root))}", shell=True, capture_output=True, text=True).stdout
    links, targets = [], set()
    for line in sorted(out.splitlines()):
        p = Path(line)
        target = Path(os.path.realpath(p))
        # Each target once, as our walk's visited set has it.
        if target.is_dir() and (target == root or root in target.parents) and not PRUNED & set(p.parts) \
                and target not in targets:
            targets.add(target)
            links.append(str(p))
    return links


def timed(command):
    start = time.perf_counter()
    subprocess.run(command, shell=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def side_by_side(name, ours, theirs, check):
    timed(ours), timed(theirs)
    times = {ours: [], theirs: []}
    for i in range(RUNS):
        for command in (ours, theirs) if i % 2 == 0 else (theirs, ours):
            times[command].append(timed(command))
    o, t = statistics.median(times[ours]), statistics.median(times[theirs])
    load = os.getloadavg()[0]
    print(f"  {name:30} ours {o * 1000:9.1f} ms   theirs {t * 1000:9.1f} ms   ratio {o / t:5.2f}   "
          f"load {load:4.1f}   {check}")


def run(command):
    return subprocess.run(command, shell=True, capture_output=True, text=True).stdout


def ours_grep(line):
    m = re.match(r"hits (\d+) counts (\d+) sum (\d+) files (\d+)", line)
    return {k: int(v) for k, v in zip(("hits", "counts", "sum", "files"), m.groups())} if m else None


def compare(driver, root, kind):
    links = folder_links(root)
    print(f"{root}: {len(links)} links to folders inside, handed to rg and fdfind as paths")
    q = shlex.quote
    paths = " ".join(q(p) for p in [str(root)] + links)
    literal, regex, word, inner = RARE[kind]
    queries = [
        ("literal", f"{q(literal)}", f"-F {q(literal)}"),
        ("regex", f"{q(regex)} regex", f"{q(regex)}"),
        ("regex, word bounds", f"{q(word)} regex", f"{q(word)}"),
        ("regex, literal after a class", f"{q(inner)} regex", f"{q(inner)}"),
        ("-i literal", f"{q(literal.upper())} -i", f"-F -i {q(literal.upper())}"),
        ("count", f"{q(literal)} count", f"-F -c {q(literal)}"),
        ("no hits (probe on our side)", "qqqqnothing", "-F qqqqnothing"),
    ]
    for label, our_args, rg_args in queries:
        ours = f"{driver} grep {q(str(root))} {our_args}"
        theirs = f"{RG} {rg_args} {paths}"
        got = ours_grep(run(ours))
        stats = run(f"{RG} --stats {rg_args} {paths}")
        searched = int(re.search(r"(\d+) files searched", stats).group(1))
        body = run(theirs)
        if " count" in our_args:
            total = sum(int(l.rsplit(":", 1)[1]) for l in body.splitlines() if l)
            same = got and got["sum"] == total
            check = f"sum {got and got['sum']} / {total}"
        else:
            total = len(body.splitlines())
            same = got and got["hits"] == min(total, 200)
            check = f"hits {got and got['hits']} / {total}"
            if total == 0 and label != "no hits (probe on our side)":
                label += " (no hits)"
        same = same and got["files"] == searched
        check += f", files {got and got['files']} / {searched}" + ("" if same else "  MISMATCH")
        side_by_side(label, ours, theirs, check)
    for pat in ("*.h", "*.c"):
        ours = f"{driver} glob {q(str(root))} {q(pat)}"
        theirs = f"{FD} --glob {q(pat)} {paths}"
        m = re.match(r"paths (\d+)", run(ours))
        found = len(run(theirs).splitlines())
        same = m and int(m.group(1)) == min(found, 200)
        side_by_side(f"glob {pat}", ours, theirs,
                     f"paths {m and m.group(1)} / {found}" + ("" if same else "  MISMATCH"))


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    driver = os.path.abspath(sys.argv[1])
    for tool in ("rg", "fdfind", "git"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing (tools/install-deps installs it)")
    with tempfile.TemporaryDirectory() as tmp:
        tree = Path(tmp) / "tree"
        make_tree(tree)
        compare(driver, tree, "generated")
        compare(driver, Path("/usr/include"), "/usr/include")
        if len(sys.argv) > 2:
            compare(driver, Path(sys.argv[2]).resolve(), "linux")
            return
        tarballs = glob.glob("/usr/src/linux-source-6.1*.tar.*")
        if tarballs:
            with tarfile.open(tarballs[0]) as t:
                t.extractall(Path(tmp) / "linux")
            compare(driver, next((Path(tmp) / "linux").iterdir()), "linux")
        else:
            print("linux-source-6.1 is not installed: its tree is left out")


if __name__ == "__main__":
    main()
