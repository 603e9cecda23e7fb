#!/usr/bin/python3
"""bench/command_runs: three timings through `ambrel-desktop --headless`, each beside the
field's tool on the same data, in one run:

  1. a spill-mode agent script `yes 0123456789abcdef | head -c 67108864` (code_run_script)
     against bash running the same pipeline into a file;           target <= 1.5x
  2. reading that 64 MiB entry unfiltered (code_command_output_read), with the default
     window and with `limit: 1`, against `wc -l` on the entry file; target <= 2x
     (and once more after removing the entry's line index, as an entry of an older version)
  3. the same read with a literal grep, one that matches every line and one that matches
     none, against `grep -c` on it;                                 target <= 3x

    bench/command_runs/run.py [--bin build/bin/ambrel-desktop] [--repeat 5]

Sides alternate; each side's median wall time and the ratio are printed.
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

PIPELINE = "yes 0123456789abcdef | head -c 67108864"


class Program:
    def __init__(self, binary):
        os.environ["AMBREL_BIN"] = binary
        self.home = headless.Home()
        self.g = self.home.root / "G"
        self.g.mkdir()
        self.s = headless.Session(home=self.home, extra_env={"AMBREL_HEADLESS_DIALOGS": json.dumps([str(self.g)])})
        self.n = 0
        self.call("zorivu_pick_folder", {"scope": "code"})

    def call(self, cmd, args):
        self.n += 1
        self.s.send({"id": self.n, "cmd": cmd, "args": args})
        while True:
            msg = json.loads(self.s.read_line(120))
            if msg.get("id") == self.n:
                if "err" in msg:
                    sys.exit(f"{cmd}: {msg['err']}")
                return msg["ok"]

    def close(self):
        self.s.close(60)
        self.s.__exit__(None, None, None)
        self.home.cleanup()


def timed(fn):
    start = time.perf_counter()
    value = fn()
    return time.perf_counter() - start, value


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build/bin/ambrel-desktop")
    ap.add_argument("--repeat", type=int, default=5)
    opts = ap.parse_args()
    p = Program(opts.bin)
    try:
        out_file = p.home.root / "bash-out.txt"
        sides = {k: [] for k in ("script", "bash", "read", "read 1", "wc", "grep", "grep -c", "miss", "miss -c",
                                 "unindexed", "wc 2")}
        entry = None
        for _ in range(opts.repeat):
            t, r = timed(lambda: p.call("code_run_script", {"scope": "code", "conversationId": "bench",
                                                            "cwd": str(p.g), "script": PIPELINE,
                                                            "timeoutSecs": 600, "blockUntilDone": True}))
            sides["script"].append(t)
            assert r["outputBytes"] == 67108864, r.get("outputBytes")
            entry = r["outputId"]
            t, _ = timed(lambda: subprocess.run(["bash", "-c", f"{PIPELINE} > '{out_file}'"], check=True))
            sides["bash"].append(t)
        entry_file = p.home.data / "dev.ambrel.desktop" / "tool-output" / "code" / "bench" / f"{entry}.log"
        read = {"scope": "code", "conversationIds": ["bench"], "outputId": entry}
        for _ in range(opts.repeat):
            t, w = timed(lambda: p.call("code_command_output_read", read))
            sides["read"].append(t)
            t, wc = timed(lambda: subprocess.run(["wc", "-l", str(entry_file)], check=True, capture_output=True))
            sides["wc"].append(t)
            assert w["totalLines"] == int(wc.stdout.split()[0]) + 1  # the last line has no line feed
            t, w1 = timed(lambda: p.call("code_command_output_read", {**read, "limit": 1}))
            sides["read 1"].append(t)
            assert w1["totalLines"] == w["totalLines"] and w1["lineCount"] == 1
            t, g = timed(lambda: p.call("code_command_output_read", {**read, "grep": "89abc"}))
            sides["grep"].append(t)
            t, gc = timed(lambda: subprocess.run(["grep", "-c", "89abc", str(entry_file)], capture_output=True))
            sides["grep -c"].append(t)
            assert g["totalMatches"] == int(gc.stdout), (g["totalMatches"], gc.stdout)
            t, m = timed(lambda: p.call("code_command_output_read", {**read, "grep": "89abd"}))
            sides["miss"].append(t)
            t, mc = timed(lambda: subprocess.run(["grep", "-c", "89abd", str(entry_file)], capture_output=True))
            sides["miss -c"].append(t)
            assert m["totalMatches"] == int(mc.stdout) == 0, (m["totalMatches"], mc.stdout)
        (entry_file.parent / f".{entry}.lines").unlink(missing_ok=True)
        for _ in range(opts.repeat):
            t, w0 = timed(lambda: p.call("code_command_output_read", read))
            sides["unindexed"].append(t)
            t, _ = timed(lambda: subprocess.run(["wc", "-l", str(entry_file)], check=True, capture_output=True))
            sides["wc 2"].append(t)
            assert w0 == w, "the same window without the index"
    finally:
        p.close()
    med = {k: statistics.median(v) for k, v in sides.items()}
    print(f"{'case':<34}{'ambrel s':>10}{'tool s':>10}{'ratio':>8}{'target':>8}")
    for name, ours, tool, target in (("spill script vs bash > file", "script", "bash", 1.5),
                                     ("window read vs wc -l", "read", "wc", 2.0),
                                     ("window read, limit 1 vs wc -l", "read 1", "wc", 2.0),
                                     ("window read, no index vs wc -l", "unindexed", "wc 2", 2.0),
                                     ("literal grep vs grep -c", "grep", "grep -c", 3.0),
                                     ("literal grep, no match vs grep -c", "miss", "miss -c", 3.0)):
        ratio = med[ours] / med[tool]
        print(f"{name:<34}{med[ours]:>10.3f}{med[tool]:>10.3f}{ratio:>8.2f}{target:>8.1f}"
              f"  {'ok' if ratio <= target else 'OVER'}")


if __name__ == "__main__":
    main()
