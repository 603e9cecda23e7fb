#!/usr/bin/python3
"""bench/file_tools_read: timings through `ambrel-desktop --headless`, each beside a command-line
tool on the same file, in one run (warm cache, sides alternating, medians):

  1. zorivu_read_file at offset 1,000,000 of a 64 MiB file of 1,048,576 lines, against `wc -l`;
                                                                           target <= 2x
  2. the same read with a ledgerKey (the read hashes the file as it streams), against
     `openssl dgst -sha256` (the same SHA-256 code our side calls);        target <= 1.2x
  3. a one-line zorivu_edit_file of a 4 MiB file with a ledgerKey (backup, atomic write, ledger),
     against `cp f bak && sed -i 's/x/y/' f`;                             target <= 2x
  4. an edit whose 400-line oldStr is not in a 4 MiB file (tolerant passes and hint): reported.

    bench/file_tools_read/run.py [--bin build/bin/ambrel-desktop] [--repeat 7]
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


class Program:
    def __init__(self, home, folder):
        self.s = headless.Session(home=home, extra_env={"AMBREL_HEADLESS_DIALOGS": json.dumps([str(folder)])})
        self.call("zorivu_pick_folder", {"scope": "code"})

    def call(self, cmd, args):
        return self.s.call(cmd, args, timeout=300)

    def timed(self, cmd, args):
        start = time.perf_counter()
        msg = self.call(cmd, args)
        elapsed = time.perf_counter() - start
        return elapsed, msg


def shell_time(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, shell=True, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def report(name, ours, theirs, target):
    a, b = statistics.median(ours), statistics.median(theirs)
    ratio = a / b if b else float("inf")
    verdict = "ok" if target is None or ratio <= target else "OVER TARGET"
    print(f"{name:<44} tool {a * 1000:9.2f} ms   reference {b * 1000:9.2f} ms   ratio {ratio:5.2f}"
          + (f" (target <= {target}x: {verdict})" if target else ""))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default="build/bin/ambrel-desktop")
    parser.add_argument("--repeat", type=int, default=7)
    opts = parser.parse_args()
    os.environ["AMBREL_BIN"] = os.path.abspath(opts.bin)
    home = headless.Home()
    try:
        g = home.root / "G"
        g.mkdir()
        big = g / "big.txt"
        with open(big, "wb") as f:
            line = b"abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz\n"  # 64 bytes
            f.write(line * 1_048_576)
        mid = g / "mid.txt"
        body = "".join(f"    value_{i} = compute({i}) + offset  # line {i}\n" for i in range(80_000))
        mid.write_text(body[: 4 * 1024 * 1024 - 16] + "\nx MARK_A\n")
        p = Program(home, g)

        read = {"scope": "code", "path": str(big), "offset": 1_000_000}
        ours, theirs = [], []
        for _ in range(opts.repeat):
            t, msg = p.timed("zorivu_read_file", read)
            assert "ok" in msg and msg["ok"]["startLine"] == 1_000_000, msg
            ours.append(t)
            theirs.append(shell_time(f"wc -l '{big}'"))
        report("windowed read at line 1,000,000 (64 MiB)", ours, theirs, 2)

        ours, theirs = [], []
        for i in range(opts.repeat):
            t, msg = p.timed("zorivu_read_file", dict(read, ledgerKey=f"bench{i}"))
            assert "ok" in msg, msg
            ours.append(t)
            theirs.append(shell_time(f"openssl dgst -sha256 '{big}'"))
        report("the same read with a ledgerKey", ours, theirs, 1.2)

        full = p.call("zorivu_read_file", {"scope": "code", "path": str(mid), "whole": True, "ledgerKey": "edit"})
        assert "ok" in full, full
        ours, theirs = [], []
        other = g / "other.txt"
        other.write_bytes(mid.read_bytes().replace(b"MARK_A", b"x"))
        for i in range(opts.repeat):
            a, b = ("MARK_A", "MARK_B") if i % 2 == 0 else ("MARK_B", "MARK_A")
            t, msg = p.timed("zorivu_edit_file", {"scope": "code", "path": str(mid), "oldStr": a, "newStr": b,
                                                  "ledgerKey": "edit"})
            assert "ok" in msg, msg
            ours.append(t)
            y = "y" if i % 2 == 0 else "x"
            x = "x" if i % 2 == 0 else "y"
            theirs.append(shell_time(f"cp '{other}' '{other}.bak' && sed -i 's/{x}/{y}/' '{other}'"))
        report("one-line edit of a 4 MiB file", ours, theirs, 2)

        needle = "".join(f"    nothing_{i} = like({i}) + this\n" for i in range(400))
        ours = []
        for _ in range(opts.repeat):
            t, msg = p.timed("zorivu_edit_file", {"scope": "code", "path": str(mid), "oldStr": needle,
                                                  "newStr": "x"})
            assert "err" in msg and ":editNotFound:" in msg["err"], msg
            ours.append(t)
        print(f"{'not found: 400-line oldStr, 4 MiB file':<44} tool {statistics.median(ours) * 1000:9.2f} ms")
        p.s.close()
    finally:
        home.cleanup()


if __name__ == "__main__":
    main()
