#!/usr/bin/python3
"""bench/file_tools_write: 10,000 zorivu_write_file calls of a 1 KiB file, each a new file in a
granted folder, in one `ambrel-desktop --headless` session (the calls sent in one stream, the
answers read as they come), side by side with bench_plain_writes, a C loop making the same
system calls per file (temporary sibling, write, rename; no flush on either side) and appending
the same history line per file to a journal it keeps open, as the program's file history does. Both sides
alternate for --repeat rounds, each round a fresh program and home; prints the medians and the
ratio.
                                                                           target <= 1.5x

    bench/file_tools_write/run.py [--bin build/bin/ambrel-desktop] [--plain build/bench/bench_plain_writes]
                                  [--count 10000] [--repeat 3]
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

SIZE = 1024


def ours(session, folder, count, first_id):
    body = "x" * (SIZE - 1) + "\n"
    lines = [{"id": first_id + i, "cmd": "zorivu_write_file",
              "args": {"scope": "code", "path": str(folder / f"f{i:05d}.txt"), "content": body}}
             for i in range(count)]
    start = time.perf_counter()
    session.send(*lines)
    answered = 0
    while answered < count:
        line = session.read_line(timeout=600)
        assert line is not None, "the program ended early"
        msg = json.loads(line)
        if "id" not in msg:
            continue
        assert "ok" in msg, msg
        answered += 1
    return time.perf_counter() - start


def theirs(plain, folder, journal, count):
    out = subprocess.run([plain, str(folder), str(count), str(SIZE), str(journal)], check=True, capture_output=True,
                         text=True)
    return float(out.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default="build/bin/ambrel-desktop")
    parser.add_argument("--plain", default="build/bench/bench_plain_writes")
    parser.add_argument("--count", type=int, default=10_000)
    parser.add_argument("--repeat", type=int, default=3)
    opts = parser.parse_args()
    os.environ["AMBREL_BIN"] = os.path.abspath(opts.bin)
    a, b = [], []
    for _ in range(opts.repeat):
        # A fresh program and home each round, so every round starts from an empty history.
        home = headless.Home()
        try:
            granted = home.root / "G"
            granted.mkdir()
            reference = home.root / "R"
            reference.mkdir()
            session = headless.Session(home=home, extra_env={"AMBREL_HEADLESS_DIALOGS": json.dumps([str(granted)])})
            picked = session.call("zorivu_pick_folder", {"scope": "code"})
            assert "ok" in picked, picked
            a.append(ours(session, granted, opts.count, 1000))
            b.append(theirs(opts.plain, reference, home.root / "R.journal", opts.count))
            session.close()
        finally:
            home.cleanup()
    x, y = statistics.median(a), statistics.median(b)
    ratio = x / y if y else float("inf")
    runs = " ".join(f"{t * 1000:.0f}/{u * 1000:.0f}" for t, u in zip(a, b))
    print(f"{opts.count} writes of 1 KiB   tool {x * 1000:9.1f} ms   C loop {y * 1000:9.1f} ms   "
          f"ratio {ratio:6.2f} (target <= 1.5x: {'ok' if ratio <= 1.5 else 'OVER TARGET'})   runs {runs}")


if __name__ == "__main__":
    main()
