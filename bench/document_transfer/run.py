#!/usr/bin/python3
"""bench/document_transfer: whole documents moved by the running program, each call timed alone (from
the line sent to the answer line read, in one long-running `ambrel-desktop --headless`), side by side
with the field's tool on the same bytes:

- a 64 MiB download from a loopback HTTP server into a granted folder (zorivu_download_document)
  against `curl -s -o` of the same URL; target <= 1.2x;
- a 64 MiB file read as Base64 (zorivu_read_document_bytes) against `base64 -w0` of the same file
  into /dev/null; target <= 2x.

    bench/document_transfer/run.py [--bin build/bin/ambrel-desktop] [--repeat 5]

Runs alternate (program, tool, program, tool, ...); the medians and their ratios are printed. The
downloaded file and the Base64 answer are checked against the bytes once before timing.
"""

import argparse
import base64
import functools
import hashlib
import http.server
import json
import os
import shutil
import socketserver
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "e2e"))
import headless  # noqa: E402  (its fresh HOME for the program)

SIZE = 64 * 1024 * 1024


class Program:
    """One headless program whose code scope was granted `folder`; calls answered line by line."""

    def __init__(self, binary, home, folder):
        env = home.env({"AMBREL_HEADLESS_DIALOGS": json.dumps([str(folder)])})
        self.proc = subprocess.Popen([binary, "--headless"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env, bufsize=0)
        self.next_id = 0
        self.kept = b""
        answer = self.call("zorivu_pick_folder", {"scope": "code"})[0]
        if b'"ok"' not in answer[:64]:
            sys.exit(f"the folder was not granted: {answer[:300]!r}")

    def call(self, cmd, args):
        """(the answer line, seconds from the line sent to the answer read)."""
        self.next_id += 1
        prefix = b'{"id":%d,' % self.next_id
        line = json.dumps({"id": self.next_id, "cmd": cmd, "args": args}).encode() + b"\n"
        start = time.perf_counter()
        self.proc.stdin.write(line)
        self.proc.stdin.flush()
        while True:
            got = self.line()
            if got.startswith(prefix):
                return got, time.perf_counter() - start

    def line(self):
        """The next output line, read in large pieces: a reader's own line splitting would cost more
        than the answer it times."""
        return read_line(self.proc.stdout.fileno(), self)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(60)


_STORE = bytearray(160 << 20)
_BUFFER = memoryview(_STORE)


def read_line(fd, state):
    """The next line from `fd` (what came after it is kept in state.kept), read into one buffer made
    beforehand, so both sides of a comparison are read the same way."""
    n = len(state.kept)
    _BUFFER[:n] = state.kept
    scanned = 0
    while True:
        end = _STORE.find(b"\n", scanned, n)
        if end >= 0:
            state.kept = bytes(_BUFFER[end + 1:n])
            return bytes(_BUFFER[:end])
        scanned = n
        got = os.readv(fd, [_BUFFER[n:]])
        if got == 0:
            if not n:
                sys.exit("the output ended before a line came")
            state.kept = b""
            return bytes(_BUFFER[:n])
        n += got


def timed_pipe(cmd):
    """Seconds until `cmd` wrote its whole output into a pipe read as the program's answers are."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, bufsize=0)

    class State:
        kept = b""

    read_line(proc.stdout.fileno(), State)
    elapsed = time.perf_counter() - start
    if proc.wait() != 0:
        sys.exit(f"{cmd[0]} failed")
    return elapsed


def serve(folder):
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    class Threaded(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    httpd = Threaded(("127.0.0.1", 0), functools.partial(Quiet, directory=str(folder)))
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd


def timed(cmd):
    with open(os.devnull, "wb") as devnull:
        start = time.perf_counter()
        subprocess.run(cmd, stdout=devnull, check=True)
        return time.perf_counter() - start


def ratio_line(name, ours, theirs, tool, target):
    print(f"{name:10}{statistics.median(ours):>12.3f}s{statistics.median(theirs):>12.3f}s  "
          f"{statistics.median(ours) / statistics.median(theirs):.2f}x against {tool} (target <= {target}x)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default="build/bin/ambrel-desktop")
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    for tool in ("curl", "base64"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is not installed")

    home = headless.Home()
    root = home.root
    httpd = None
    program = None
    try:
        served = root / "served"
        granted = root / "granted"
        served.mkdir()
        granted.mkdir()
        data = os.urandom(SIZE)
        (served / "big.pdf").write_bytes(data)
        (granted / "read.pdf").write_bytes(data)
        httpd = serve(served)
        url = f"http://127.0.0.1:{httpd.server_address[1]}/big.pdf"
        program = Program(args.bin, home, granted)

        target = granted / "down.pdf"
        down = {"scope": "code", "url": url, "path": str(target), "overwrite": True}
        answer, _ = program.call("zorivu_download_document", down)
        if b'"ok"' not in answer[:64] or hashlib.sha256(target.read_bytes()).digest() != hashlib.sha256(data).digest():
            sys.exit(f"the download failed or differs: {answer[:300]!r}")
        read = {"scope": "code", "path": str(granted / "read.pdf")}
        answer, _ = program.call("zorivu_read_document_bytes", read)
        if base64.b64decode(json.loads(answer)["ok"]) != data:
            sys.exit("the Base64 answer differs from the file")

        ours_down, curl, ours_read, b64 = [], [], [], []
        curl_target = root / "curl.pdf"
        for _ in range(args.repeat):
            ours_down.append(program.call("zorivu_download_document", down)[1])
            curl.append(timed(["curl", "-s", "-o", str(curl_target), url]))
            ours_read.append(program.call("zorivu_read_document_bytes", read)[1])
            b64.append(timed_pipe(["base64", "-w0", str(granted / "read.pdf")]))
        print(f"64 MiB, {args.repeat} runs each (medians)")
        print(f"{'':10}{'program':>13}{'tool':>13}")
        ratio_line("download", ours_down, curl, "curl -o", 1.2)
        ratio_line("read", ours_read, b64, "base64 -w0", 2)
    finally:
        if program:
            program.close()
        if httpd:
            httpd.shutdown()
        home.cleanup()


if __name__ == "__main__":
    main()
