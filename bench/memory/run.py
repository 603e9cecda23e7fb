#!/usr/bin/python3
"""bench/memory: the assistant memory store through `ambrel-desktop --headless`, beside the shell
tools that do the same work, in one run (warm page cache, sides alternating, medians):

  1. zorivu_memory_list over a scope of 200 files of 64 KiB, against `head -q -c 4096` over the
     same files;                                                                     target <= 1.5x
  2. zorivu_memory_scopes over 50 such scopes, against
     `find BASE -name '*.md' -exec head -q -c 4096 {} +`;                              target <= 1.5x
  3. 1,000 writes of new 4 KiB memories (5 scopes of 200) sent in one stream and answered as
     they come, against bench_plain_writes, a C loop making the system calls of an atomic write
     (temporary sibling, write, rename) for as many files of that size;               target <= 2x

Both sides hand their output to this script as bytes: the program's answer line, unparsed, and
the tools' standard output, each through a pipe.

    bench/memory/run.py [--bin build/bin/ambrel-desktop] [--plain build/bench/bench_plain_writes] [--repeat 7]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "e2e"))
import headless  # noqa: E402

FILES = 200
SCOPES = 50
FILE_BYTES = 64 * 1024
HEAD_BYTES = 4096
WRITE_SCOPES = 5
WRITE_BYTES = 4096
# A 64-byte line (ä takes two bytes), so every head ends at a line end.
LINE = "Der Nutzer bevorzugt kurze Antworten auf Deutsch, Tests zählen\n"
assert len(LINE.encode()) == 64


def memory_text(scope, n):
    first = f"# Erinnerung {scope:02} / {n:03}".ljust(63) + "\n"
    return (first + LINE * (FILE_BYTES // 64 - 1)).encode()


class Program:
    """`ambrel-desktop --headless` with a pipe on each side, its answer lines read as bytes: a
    scope listing is tens of megabytes, and decoding it here would be timed as ours."""

    def __init__(self, home):
        self.proc = subprocess.Popen([headless.binary(), "--headless"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=home.env(), cwd=home.home,
                                     bufsize=1 << 20)
        self.last_id = 0
        self.rest = b""

    def read_line(self):
        """The next line, read in pieces of up to 1 MiB as the tools' output is (a buffered
        readline of a line of tens of megabytes costs this script more than the tools' read)."""
        pieces, chunk = [], self.rest
        while True:
            at = chunk.find(b"\n")
            if at >= 0:
                pieces.append(chunk[:at + 1])
                self.rest = chunk[at + 1:]
                return b"".join(pieces)
            pieces.append(chunk)
            chunk = self.proc.stdout.read1(1 << 20)
            if not chunk:
                self.rest = b""
                return b"".join(pieces)

    def raw_call(self, cmd, args=None):
        """The answer line of a call; exits on a failed call."""
        self.last_id += 1
        line = {"id": self.last_id, "cmd": cmd}
        if args is not None:
            line["args"] = args
        self.proc.stdin.write(json.dumps(line, separators=(",", ":")).encode() + b"\n")
        self.proc.stdin.flush()
        expected = f'{{"id":{self.last_id},'.encode()
        while (answer := self.read_line()) and not answer.startswith(expected):
            pass  # an event
        if not answer.startswith(expected + b'"ok":'):
            sys.exit(f"{cmd}: {answer[:300]!r}")
        return answer

    def stream(self, calls):
        """Sends every (cmd, args) at once and reads their answer lines as they come; exits on a
        failed call."""
        first = self.last_id + 1
        self.last_id += len(calls)
        self.proc.stdin.write(b"".join(json.dumps({"id": first + i, "cmd": cmd, "args": args},
                                                  separators=(",", ":")).encode() + b"\n"
                                       for i, (cmd, args) in enumerate(calls)))
        self.proc.stdin.flush()
        answered = 0
        while answered < len(calls):
            answer = self.read_line()
            if not answer:
                sys.exit("the program ended early")
            if not answer.startswith(b'{"id":'):
                continue  # an event
            if b'"ok":' not in answer[:24]:
                sys.exit(f"stream: {answer[:300]!r}")
            answered += 1

    def ok(self, cmd, args=None):
        return json.loads(self.raw_call(cmd, args))["ok"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def timed(fn):
    start = time.perf_counter()
    value = fn()
    return time.perf_counter() - start, value


def shell(script, cwd, env=None):
    return subprocess.run(["/bin/sh", "-c", script], cwd=cwd, env=env, check=True, stdout=subprocess.PIPE).stdout


def report(label, ours, theirs, target):
    r = statistics.median(ours) / statistics.median(theirs)
    print(f"{label:<44} ours {statistics.median(ours) * 1000:9.1f} ms   tool {statistics.median(theirs) * 1000:9.1f} ms"
          f"   ratio {r:5.2f}x (target <= {target}x)")


def fill_scopes(session, base):
    """SCOPES scopes of FILES memory files; the first written through the program, the others
    laid out the same way directly. Returns the scope folders."""
    dirs = []
    for s in range(SCOPES):
        folders = [f"/bench/workspace{s:02}"]
        scope = session.ok("zorivu_memory_scope", {"folders": folders})
        dirs.append(base / scope)
        if s == 0:
            for n in range(FILES):
                session.ok("zorivu_memory_write",
                           {"folders": folders, "file": f"m{n:03}.md", "content": memory_text(s, n).decode()})
            continue
        dirs[-1].mkdir(mode=0o700)
        (dirs[-1] / ".folders.json").write_text(json.dumps(folders, separators=(",", ":"), ensure_ascii=False))
        for n in range(FILES):
            (dirs[-1] / f"m{n:03}.md").write_bytes(memory_text(s, n))
    return dirs


def check_list(line, folder):
    files = json.loads(line)["ok"]
    heads = [f["head"].encode() for f in files]
    if len(files) != FILES or heads != [(folder / f["file"]).read_bytes()[:HEAD_BYTES] for f in files]:
        sys.exit("zorivu_memory_list: not the files' heads")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build/bin/ambrel-desktop")
    ap.add_argument("--plain", default="build/bench/bench_plain_writes")
    ap.add_argument("--repeat", type=int, default=7)
    opts = ap.parse_args()
    os.environ["AMBREL_BIN"] = os.path.abspath(opts.bin)
    home = headless.Home()
    try:
        base = home.data / "dev.ambrel.desktop" / "zorivu-memory"
        s = Program(home)
        dirs = fill_scopes(s, base)
        listed = {"folders": ["/bench/workspace00"]}
        check_list(s.raw_call("zorivu_memory_list", listed), dirs[0])
        if len(json.loads(s.raw_call("zorivu_memory_scopes"))["ok"]) != SCOPES:
            sys.exit("zorivu_memory_scopes: not every scope listed")
        heads = " ".join(f"'{dirs[0] / f'm{n:03}.md'}'" for n in range(FILES))

        lists, head = [], []
        scopes, find = [], []
        for _ in range(opts.repeat):
            t, _ = timed(lambda: s.raw_call("zorivu_memory_list", listed))
            lists.append(t)
            t, _ = timed(lambda: shell(f"head -q -c {HEAD_BYTES} {heads}", home.root))
            head.append(t)
        for _ in range(opts.repeat):
            t, _ = timed(lambda: s.raw_call("zorivu_memory_scopes"))
            scopes.append(t)
            t, _ = timed(lambda: shell(f"find '{base}' -name '*.md' -exec head -q -c {HEAD_BYTES} {{}} +", home.root))
            find.append(t)
        for d in dirs:
            shutil.rmtree(d)

        text = "Eine kurze Erinnerung, die der Assistent behält. " * (WRITE_BYTES // 50)
        text = text[:WRITE_BYTES - 6]
        write_folders = [[f"/bench/writes{w}"] for w in range(WRITE_SCOPES)]
        write_dirs = [base / s.ok("zorivu_memory_scope", {"folders": f}) for f in write_folders]
        by_hand = home.root / "by-hand"
        calls = [("zorivu_memory_write", {"folders": folders, "file": f"m{n:03}.md", "content": f"{text}{n:06}"})
                 for folders in write_folders for n in range(FILES)]
        writes, loops = [], []
        for _ in range(opts.repeat):
            for d in write_dirs:
                shutil.rmtree(d, ignore_errors=True)
            t, _ = timed(lambda: s.stream(calls))
            writes.append(t)
            shutil.rmtree(by_hand, ignore_errors=True)
            for w in range(WRITE_SCOPES):
                (by_hand / str(w)).mkdir(parents=True)

            def plain_all():
                # The C loop's own clock: the same files, no process start-up counted.
                return sum(float(subprocess.run([opts.plain, str(by_hand / str(w)), str(FILES), str(WRITE_BYTES)],
                                                check=True, capture_output=True, text=True).stdout)
                           for w in range(WRITE_SCOPES))

            loops.append(plain_all())
        for w, d in enumerate(write_dirs):
            if len(list(d.glob("*.md"))) != len(list((by_hand / str(w)).iterdir())):
                sys.exit("zorivu_memory_write: not as many files as the C loop")
        s.close()

        report(f"list {FILES} x 64 KiB", lists, head, 1.5)
        report(f"scopes {SCOPES} x {FILES} x 64 KiB", scopes, find, 1.5)
        report(f"write {WRITE_SCOPES * FILES} x 4 KiB in one stream", writes, loops, 2)
    finally:
        home.cleanup()


if __name__ == "__main__":
    main()
