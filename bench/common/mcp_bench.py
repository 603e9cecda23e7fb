"""What the local MCP benchmarks share: the headless program driven over its two pipes with
nothing else in the way (one call at a time, timed from writing its line to reading its
answer), and the TypeScript SDK client's side of the same calls (client.mjs in bench/mcp_stdio)."""

import json
import os
import shutil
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


def timed_calls(program: Headless, server_input: dict, tool: str, arguments: dict, expected: str, calls: int,
                unbuilt: str | None = None) -> tuple[str, float | None]:
    """Adds and starts the server, checks one call's answer and times `calls` more: the server's
    id and seconds per call. A start failing with the text `unbuilt` gives no time."""
    view = program.ok("local_mcp_upsert", {"input": server_input})
    started = program.exchange(*program.line("local_mcp_start", {"serverId": view["id"]}))
    if unbuilt and unbuilt in json.dumps(json.loads(started), ensure_ascii=False):
        return view["id"], None
    if b'"state":"running"' not in started:
        sys.exit(f"{server_input['name']}: start failed: {started[:300]!r}")
    call = {"exposedName": f"mcp__{server_input['name']}__{tool}", "arguments": arguments}
    first = json.loads(program.exchange(*program.line("local_mcp_call", call)))
    if first.get("ok") != {"content": [{"type": "text", "text": expected}], "isError": False}:
        sys.exit(f"{server_input['name']}: unexpected answer {first}")
    lines = [program.line("local_mcp_call", call) for _ in range(calls)]
    start = time.perf_counter()
    for line, prefix in lines:
        program.exchange(line, prefix)
    return view["id"], (time.perf_counter() - start) / calls


def sdk_client(sdk_dir: str, *args: str) -> dict:
    """One run of the SDK client in the SDK folder (it is copied there first); its JSON line."""
    shutil.copyfile(Path(__file__).resolve().parents[1] / "mcp_stdio" / "client.mjs", Path(sdk_dir) / "client.mjs")
    out = subprocess.run(["node", str(Path(sdk_dir) / "client.mjs"), *args], capture_output=True, text=True,
                         timeout=600, cwd=sdk_dir)
    if out.returncode != 0:
        sys.exit(f"node client: {out.stderr[-2000:]}")
    return json.loads(out.stdout)


def sdk_calls(sdk_dir: str, calls: int, tool: str, arguments: dict, expected: str, *server: str) -> float:
    """Seconds per call of the SDK client's `calls` sequential calls, after one checked call."""
    got = sdk_client(sdk_dir, "calls", str(calls), tool, json.dumps(arguments), "--", *server)
    if got["first"]["content"] != [{"type": "text", "text": expected}]:
        sys.exit(f"the SDK client got {got['first']}")
    return got["totalMs"] / 1000 / calls
