"""The headless program driven over its two pipes with nothing else in the way, for benchmarks
that time single calls: one call at a time, timed from writing its line to reading its answer."""

import json
import os
import subprocess
import sys
import time
from pathlib import Path


class Headless:
    """The program with a pipe on each side; one call at a time."""

    def __init__(self, binary: str, env: dict):
        self.proc = subprocess.Popen([binary, "--headless"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env)
        self.last = 0

    def line(self, cmd: str, args) -> tuple[bytes, bytes]:
        """The call's line with the next id, and the start its answer line has."""
        self.last += 1
        text = json.dumps({"id": self.last, "cmd": cmd, "args": args}, separators=(",", ":"))
        return text.encode() + b"\n", b'{"id":%d,' % self.last

    def exchange(self, line: bytes, prefix: bytes) -> bytes:
        self.proc.stdin.write(line)
        self.proc.stdin.flush()
        while True:
            answer = self.proc.stdout.readline()
            if not answer:
                sys.exit("the program ended early")
            if answer.startswith(prefix):
                return answer

    def ok(self, cmd: str, args=None):
        answer = json.loads(self.exchange(*self.line(cmd, args or {})))
        if "ok" not in answer:
            sys.exit(f"{cmd}: {answer}")
        return answer["ok"]

    def close(self):
        self.proc.stdin.close()
        if self.proc.wait(timeout=120) != 0:
            sys.exit(f"the program exited with {self.proc.returncode}")


def wait_stopped(program: Headless, server_id: str):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        views = program.ok("local_mcp_list")["servers"]
        if next(v for v in views if v["id"] == server_id)["status"]["state"] == "stopped":
            return
    sys.exit(f"{server_id} did not stop")


def default_binary() -> str:
    """AMBREL_BIN, else the release tree's program."""
    if os.environ.get("AMBREL_BIN"):
        return os.environ["AMBREL_BIN"]
    return str(Path(__file__).resolve().parents[2] / "build/bin/ambrel-desktop")
