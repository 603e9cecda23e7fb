#!/usr/bin/python3
"""bench/blob_bytes: one `save_blob_to_file` call whose `data` is a 50 MB byte array, through
`ambrel-desktop --headless` (the save dialog scripted to a file in a temporary folder), timed
side by side with `jq '.args.data | length'` on the same line.

Targets: the program takes at most 1.0x jq's wall time, and its peak RSS is at most 1.5x the
size of the line.

    bench/blob_bytes/run.py [--bin build/bin/ambrel-desktop] [--mb 50] [--repeat 5]

Runs alternate (program, jq, program, jq, ...); each side's median wall time and largest peak
RSS (ru_maxrss of the process) are printed with the ratios. The saved file is compared with
the bytes once before timing.
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def _dispatch_bench():
    """The headless dispatch benchmark's module, for its fresh HOME/XDG environment."""
    import importlib.util
    path = Path(__file__).resolve().parent.parent / "headless_dispatch" / "run.py"
    spec = importlib.util.spec_from_file_location("headless_dispatch_run", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def fresh_env(root: Path, answer: Path) -> dict:
    env = _dispatch_bench().fresh_env(root)
    env["AMBREL_HEADLESS_DIALOGS"] = json.dumps([str(answer)])
    env["TMPDIR"] = str(root)
    return env


def measured(cmd, input_path, env=None) -> tuple[float, int]:
    """(wall seconds, peak RSS in bytes) of one run."""
    with open(input_path, "rb") as stdin, open(os.devnull, "wb") as devnull:
        start = time.perf_counter()
        proc = subprocess.Popen(cmd, stdin=stdin, stdout=devnull, stderr=subprocess.DEVNULL, env=env)
        _, status, usage = os.wait4(proc.pid, 0)
        elapsed = time.perf_counter() - start
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(f"{cmd[0]} exited with {code}")
    return elapsed, usage.ru_maxrss * 1024


def write_line(path: Path, data: bytes):
    with open(path, "w") as out:
        out.write('{"id":1,"cmd":"save_blob_to_file","args":{"fileName":"blob.bin","data":[')
        step = 1 << 20
        for i in range(0, len(data), step):
            chunk = ",".join(map(str, data[i:i + step]))
            out.write(("," if i else "") + chunk)
        out.write("]}}\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default="build/bin/ambrel-desktop")
    parser.add_argument("--mb", type=int, default=50)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    if not shutil.which("jq"):
        sys.exit("jq is not installed")

    root = Path(tempfile.mkdtemp(prefix="ambrel-blob-bench-"))
    try:
        target = root / "out.bin"
        env = fresh_env(root, target)
        data = random.Random(7).randbytes(args.mb * 1_000_000)
        line = root / "line.json"
        write_line(line, data)
        size = line.stat().st_size

        measured([args.bin, "--headless"], line, env)
        if target.read_bytes() != data:
            sys.exit("the saved file differs from the bytes sent")
        program, jq = [], []
        for _ in range(args.repeat):
            target.unlink(missing_ok=True)
            program.append(measured([args.bin, "--headless"], line, env))
            jq.append(measured(["jq", ".args.data | length"], line))

        p_wall = statistics.median(t for t, _ in program)
        j_wall = statistics.median(t for t, _ in jq)
        p_rss = max(r for _, r in program)
        j_rss = max(r for _, r in jq)
        print(f"line: {size / 1e6:.1f} MB ({args.mb} MB of bytes), {args.repeat} runs each")
        print(f"{'':14}{'wall (median)':>16}{'peak RSS':>14}")
        print(f"{'ambrel-desktop':14}{p_wall:>15.3f}s{p_rss / 1e6:>12.1f}MB")
        print(f"{'jq length':14}{j_wall:>15.3f}s{j_rss / 1e6:>12.1f}MB")
        print(f"time ratio program/jq: {p_wall / j_wall:.2f}x (target <= 1.0x)")
        print(f"peak RSS / line size:  {p_rss / size:.2f}x (target <= 1.5x); jq: {j_rss / size:.2f}x")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
