#!/usr/bin/python3
"""bench/headless_dispatch: 200,000 `linux_session_type` lines through
`ambrel-desktop --headless`, timed side by side with `jq -c .` on the same file.

Target: the program takes at most 1.0x the time of jq.

    bench/headless_dispatch/run.py [--bin build/bin/ambrel-desktop] [--lines 200000] [--repeat 7]

Runs alternate between the two tools (program, jq, program, jq, ...) so that both see the
same machine state; each side's median wall time (and CPU time, user+system) is reported
and the ratio program/jq printed; the target is on wall time. The program's answers are
checked once before timing. The program runs with a fresh temporary HOME/XDG environment.
Exit status 0, or 1 with --fail-above R when the ratio is above R.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def fresh_env(root: Path) -> dict:
    home = root / "home"
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", "HOME": str(home)}
    for var, sub in (("XDG_CONFIG_HOME", ".config"), ("XDG_DATA_HOME", ".local/share"),
                     ("XDG_STATE_HOME", ".local/state"), ("XDG_CACHE_HOME", ".cache")):
        (home / sub).mkdir(parents=True, exist_ok=True)
        env[var] = str(home / sub)
    runtime = root / "runtime"
    runtime.mkdir(mode=0o700)
    env["XDG_RUNTIME_DIR"] = str(runtime)
    return env


def timed(cmd, input_path, env=None) -> tuple[float, float]:
    """(wall seconds, CPU seconds user+system) of one run."""
    with open(input_path, "rb") as stdin, open(os.devnull, "wb") as devnull:
        start = time.perf_counter()
        proc = subprocess.Popen(cmd, stdin=stdin, stdout=devnull, stderr=subprocess.DEVNULL, env=env)
        _, status, usage = os.wait4(proc.pid, 0)
        elapsed = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"{cmd[0]} exited with {proc.returncode}")
    return elapsed, usage.ru_utime + usage.ru_stime


def default_binary() -> str:
    if os.environ.get("AMBREL_BIN"):
        return os.environ["AMBREL_BIN"]
    return str(Path(__file__).resolve().parents[2] / "build/bin/ambrel-desktop")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=default_binary(), help="the program (default: $AMBREL_BIN or build/bin)")
    parser.add_argument("--jq", default=shutil.which("jq") or "jq")
    parser.add_argument("--lines", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--fail-above", type=float, default=None, metavar="RATIO")
    opts = parser.parse_args()

    if not os.access(opts.bin, os.X_OK):
        sys.exit(f"no program at {opts.bin} (build it, or pass --bin)")
    if not shutil.which(opts.jq):
        sys.exit("jq is not installed (tools/install-deps installs it)")

    root = Path(tempfile.mkdtemp(prefix="ambrel-bench-"))
    try:
        env = fresh_env(root)
        data = root / "calls.jsonl"
        with open(data, "w") as f:
            for i in range(1, opts.lines + 1):
                f.write('{"id":%d,"cmd":"linux_session_type"}\n' % i)

        # Check the answers once: one per line, in order, all "unknown".
        out = subprocess.run([opts.bin, "--headless"], stdin=open(data, "rb"), capture_output=True, env=env)
        lines = out.stdout.split(b"\n")
        if out.returncode != 0 or len(lines) != opts.lines + 1 or lines[-1] != b"" or \
                lines[0] != b'{"id":1,"ok":"unknown"}' or \
                lines[-2] != b'{"id":%d,"ok":"unknown"}' % opts.lines:
            sys.exit(f"unexpected output (exit {out.returncode}, {len(lines) - 1} lines): "
                     f"{out.stderr.decode(errors='replace')[-2000:]}")

        ours, theirs = [], []
        timed([opts.bin, "--headless"], data, env)  # warm the page cache and the loader
        timed([opts.jq, "-c", "."], data)
        for _ in range(opts.repeat):
            ours.append(timed([opts.bin, "--headless"], data, env))
            theirs.append(timed([opts.jq, "-c", "."], data))
        startup = statistics.median(timed([opts.bin, "--headless"], os.devnull, env)[0]
                                    for _ in range(opts.repeat))
    finally:
        shutil.rmtree(root, ignore_errors=True)

    a, b = statistics.median(w for w, _ in ours), statistics.median(w for w, _ in theirs)
    a_cpu, b_cpu = statistics.median(c for _, c in ours), statistics.median(c for _, c in theirs)
    ratio = a / b
    size = opts.lines
    print(f"headless_dispatch: {size} linux_session_type lines, {opts.repeat} runs each side, medians")
    for label, wall, cpu, runs in (("ambrel-desktop --headless", a, a_cpu, ours), ("jq -c .", b, b_cpu, theirs)):
        print(f"  {label:26} wall {wall * 1000:8.1f} ms ({wall / size * 1e9:5.0f} ns/line)  "
              f"cpu {cpu * 1000:8.1f} ms   runs {' '.join(f'{w * 1000:.0f}' for w, _ in runs)}")
    print(f"  start-up and exit alone    wall {startup * 1000:8.1f} ms")
    print(f"  ratio ambrel/jq            wall {ratio:.2f}x (target <= 1.00x), cpu {a_cpu / b_cpu:.2f}x")
    if opts.fail_above is not None and ratio > opts.fail_above:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
