#!/usr/bin/python3
"""bench/startup: one call through a fresh `ambrel-desktop --headless` (start, answer, exit),
timed side by side with `python3 -c pass`.

Target: the program takes at most 3.0x the time of the Python interpreter's empty run.

    bench/startup/run.py [--bin build/bin/ambrel-desktop] [--repeat 41]

Runs alternate between the two (program, python3, program, python3, ...) so that both see the
same machine state; each side's median wall time (and CPU time, user+system) is reported and
the ratio program/python3 printed; the target is on wall time. The program's answer is checked
once before timing; it runs with a fresh temporary HOME/XDG environment.
Exit status 0, or 1 with --fail-above R when the ratio is above R.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

# The environment and the timed run are the ones the dispatch comparison uses.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "headless_dispatch"))
from run import default_binary, fresh_env, timed  # noqa: E402

CALL = b'{"id":1,"cmd":"linux_session_type"}\n'
ANSWER = b'{"id":1,"ok":"unknown"}\n'


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=default_binary(), help="the program (default: $AMBREL_BIN or build/bin)")
    parser.add_argument("--python", default="/usr/bin/python3")
    parser.add_argument("--repeat", type=int, default=41)
    parser.add_argument("--fail-above", type=float, default=None, metavar="RATIO")
    opts = parser.parse_args()

    if not os.access(opts.bin, os.X_OK):
        sys.exit(f"no program at {opts.bin} (build it, or pass --bin)")

    root = Path(tempfile.mkdtemp(prefix="ambrel-bench-"))
    try:
        env = fresh_env(root)
        call = root / "call.jsonl"
        call.write_bytes(CALL)
        out = subprocess.run([opts.bin, "--headless"], stdin=open(call, "rb"), capture_output=True, env=env)
        if out.returncode != 0 or out.stdout != ANSWER:
            sys.exit(f"unexpected output (exit {out.returncode}): {out.stdout[:200]!r} "
                     f"{out.stderr.decode(errors='replace')[-2000:]}")

        ours, theirs = [], []
        python = [opts.python, "-c", "pass"]
        timed([opts.bin, "--headless"], call, env)  # warm the page cache and the loader
        timed(python, os.devnull)
        for _ in range(opts.repeat):
            ours.append(timed([opts.bin, "--headless"], call, env))
            theirs.append(timed(python, os.devnull))
    finally:
        shutil.rmtree(root, ignore_errors=True)

    a, b = statistics.median(w for w, _ in ours), statistics.median(w for w, _ in theirs)
    a_cpu, b_cpu = statistics.median(c for _, c in ours), statistics.median(c for _, c in theirs)
    ratio = a / b
    print(f"startup: one linux_session_type call per fresh process, {opts.repeat} runs each side, medians")
    for label, wall, cpu in (("ambrel-desktop --headless", a, a_cpu), ("python3 -c pass", b, b_cpu)):
        print(f"  {label:26} wall {wall * 1000:7.1f} ms  cpu {cpu * 1000:7.1f} ms")
    print(f"  ratio ambrel/python3       wall {ratio:.2f}x (target <= 3.00x), cpu {a_cpu / b_cpu:.2f}x")
    return int(opts.fail_above is not None and ratio > opts.fail_above)


if __name__ == "__main__":
    sys.exit(main())
