#!/usr/bin/python3
"""bench/doc_local_run/command.py: 50 `python3 -c pass` runs through the program's doc_runtime_run
command, against 50 plain `bwrap` runs with the same binds.

Target: at most 1.5x.

    bench/doc_local_run/command.py [--bin build/bin/ambrel-desktop] [--rounds 3]

The local component is a venv of Debian's python3, laid out as the installer leaves it. Our side
is the whole command: its checks, the session, the sandbox with the helper's Landlock and seccomp,
output capture and the outputs' comparison. The plain side runs bwrap with the very arguments the
program gave it (read from /proc during one run), the program started directly with the same
environment instead of through the helper. Rounds alternate; the best of each side is compared.
"""

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
os.environ.setdefault("AMBREL_SOURCE_DIR", str(SOURCE))
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))
sys.path.insert(0, str(SOURCE / "tests" / "doc_runtime" / "run"))
import headless  # noqa: E402
from runs_e2e import lay_out_local  # noqa: E402

RUNS = 50


def bwrap_argv(root: Path) -> list[str] | None:
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            argv = (entry / "cmdline").read_bytes().decode(errors="replace").split("\0")[:-1]
        except OSError:
            continue
        if argv and argv[0].endswith("bwrap") and any(str(root) in a for a in argv):
            return argv
    return None


def plain_argv(argv: list[str]) -> list[str]:
    """bwrap's own options, the helper's environment as --setenv, then the program with -c pass."""
    first = argv.index("--")
    helper = argv[first + 2:]
    second = helper.index("--")
    out = argv[:first]
    for i in range(0, second, 2):
        if helper[i] == "--env":
            name, value = helper[i + 1].split("=", 1)
            out += ["--setenv", name, value]
    program = helper[second + 1:]
    return out + ["--", *program[:-1], "pass"]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=os.environ.get("AMBREL_BIN", str(SOURCE / "build/bin/ambrel-desktop")))
    parser.add_argument("--rounds", type=int, default=3)
    opts = parser.parse_args()
    if not os.path.isfile("/usr/bin/bwrap") or not os.path.isfile("/usr/bin/python3"):
        print("bubblewrap or python3 is missing (tools/install-deps)", file=sys.stderr)
        return 77
    home = headless.Home()
    try:
        root = home.data / "dev.ambrel.desktop" / "doc-runtime"
        lay_out_local(root)
        with headless.Session(home=home, program=os.path.abspath(opts.bin)) as s:
            calls = 0

            def run(code: str):
                nonlocal calls
                calls += 1
                return s.post("doc_runtime_run", dict(conversationId="bench", runtime="local", callId=f"b{calls}",
                                                       program="python", args=["-c", code], purpose="model"))

            n = run("import time; time.sleep(3)")
            argv = headless.wait_until(lambda: bwrap_argv(root), 30)
            if "ok" not in s.answer(n, timeout=60) or not argv:
                sys.exit("could not read bwrap's arguments")
            plain = plain_argv(argv)
            if subprocess.run(plain, stdin=subprocess.DEVNULL, capture_output=True).returncode != 0:
                sys.exit(f"plain bwrap failed: {plain}")

            def ours() -> float:
                started = time.monotonic()
                for _ in range(RUNS):
                    answer = s.answer(run("pass"), timeout=60)
                    if answer.get("ok", {}).get("exitCode") != 0:
                        sys.exit(f"the run failed: {answer}")
                return time.monotonic() - started

            def theirs() -> float:
                started = time.monotonic()
                for _ in range(RUNS):
                    subprocess.run(plain, stdin=subprocess.DEVNULL, capture_output=True, check=True)
                return time.monotonic() - started

            mine, other = [], []
            for _ in range(opts.rounds):
                mine.append(ours())
                other.append(theirs())
            s.close(timeout=60)
    finally:
        home.cleanup()
    print(f"{RUNS} runs through doc_runtime_run: best {min(mine) * 1000:.0f} ms; "
          f"{RUNS} bwrap runs with the same binds: best {min(other) * 1000:.0f} ms")
    print(f"ratio {min(mine) / min(other):.2f} (target <= 1.5)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
