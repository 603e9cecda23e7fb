#!/usr/bin/python3
"""bench/mcp_stdio: the local MCP client of `ambrel-desktop --headless` against the TypeScript
SDK's client (`Client` + `StdioClientTransport`), side by side on the same servers:

  - N sequential tool calls (`local_mcp_call` through the headless program, `callTool` in node)
    on a minimal C++ echo server, and on server-everything's echo tool;
  - starting a server: `local_mcp_start` (spawn, initialize, tools/list, the tool cache) against
    `connect` + `listTools`, on both servers.

Targets: ours at most 0.5x per call on the echo server, at most 1.0x per call on
server-everything and for the start.

    bench/mcp_stdio/run.py --bin build/bin/ambrel-desktop --echo-server build/bench/mcp_echo_server
                           --sdk-dir build/bench/mcp-sdk [--calls 5000] [--starts 15] [--repeat 3]

Each repetition runs both sides of every measure, one after the other (ours, then theirs), so
that both see the same machine state; medians over the repetitions are printed with the ratio
ours/theirs. Our side is timed from writing the call's line to reading its answer line, on a
driver that does nothing else; theirs inside the node process around the SDK's awaits.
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

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests" / "e2e"))
import headless  # noqa: E402  (a fresh HOME with its XDG folders)
sys.path.insert(0, str(HERE.parent / "common"))
from headless_pipe import Headless, default_binary, wait_stopped  # noqa: E402


def ours(opts, env, servers) -> dict:
    """Seconds per call and per start of each server, measured through the program."""
    program = Headless(opts.bin, env)
    results = {}
    try:
        program.ok("local_mcp_set_allowed", {"allowed": True})
        for label, (command, args, tool, arguments, expected) in servers.items():
            view = program.ok("local_mcp_upsert", {"input": {"name": label, "command": command, "args": args}})
            program.ok("local_mcp_start", {"serverId": view["id"]})
            call = {"exposedName": f"mcp__{label}__{tool}", "arguments": arguments}
            first = json.loads(program.exchange(*program.line("local_mcp_call", call)))
            if first.get("ok") != {"content": [{"type": "text", "text": expected}], "isError": False}:
                sys.exit(f"{label}: unexpected answer {first}")
            lines = [program.line("local_mcp_call", call) for _ in range(opts.calls)]
            start = time.perf_counter()
            for line, prefix in lines:
                program.exchange(line, prefix)
            results[f"{label} call"] = (time.perf_counter() - start) / opts.calls
            starts = []
            for _ in range(opts.starts):
                program.ok("local_mcp_stop", {"serverId": view["id"]})
                wait_stopped(program, view["id"])
                line, prefix = program.line("local_mcp_start", {"serverId": view["id"]})
                begun = time.perf_counter()
                answer = program.exchange(line, prefix)
                starts.append(time.perf_counter() - begun)
                if b'"state":"running"' not in answer:
                    sys.exit(f"{label}: start failed: {answer[:300]!r}")
            results[f"{label} start"] = statistics.median(starts)
    finally:
        program.close()
    return results


def theirs(opts, servers) -> dict:
    results = {}
    client = str(Path(opts.sdk_dir) / "client.mjs")
    for label, (command, args, tool, arguments, expected) in servers.items():
        out = subprocess.run(["node", client, "calls", str(opts.calls), tool, json.dumps(arguments), "--", command,
                              *args], capture_output=True, text=True, timeout=600, cwd=opts.sdk_dir)
        if out.returncode != 0:
            sys.exit(f"node client: {out.stderr[-2000:]}")
        got = json.loads(out.stdout)
        if got["first"]["content"] != [{"type": "text", "text": expected}]:
            sys.exit(f"{label}: the SDK client got {got['first']}")
        results[f"{label} call"] = got["totalMs"] / 1000 / opts.calls
        out = subprocess.run(["node", client, "starts", str(opts.starts), "--", command, *args], capture_output=True,
                             text=True, timeout=600, cwd=opts.sdk_dir)
        if out.returncode != 0:
            sys.exit(f"node client: {out.stderr[-2000:]}")
        results[f"{label} start"] = statistics.median(json.loads(out.stdout)["timesMs"]) / 1000
    return results


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=default_binary())
    parser.add_argument("--echo-server", default=str(HERE.parents[1] / "build/bench/mcp_echo_server"))
    parser.add_argument("--sdk-dir", default=str(HERE.parents[1] / "build/bench/mcp-sdk"))
    parser.add_argument("--calls", type=int, default=5000)
    parser.add_argument("--starts", type=int, default=15)
    parser.add_argument("--repeat", type=int, default=3)
    opts = parser.parse_args()
    # The node client runs in the SDK folder.
    opts.bin, opts.echo_server, opts.sdk_dir = map(os.path.abspath, (opts.bin, opts.echo_server, opts.sdk_dir))

    everything = Path(opts.sdk_dir) / "node_modules/@modelcontextprotocol/server-everything/dist/index.js"
    for path in (opts.bin, opts.echo_server):
        if not os.access(path, os.X_OK):
            sys.exit(f"no program at {path} (build it, or pass its path)")
    if not everything.exists() or not shutil.which("node"):
        sys.exit(f"node and the SDK folder are needed ({opts.sdk_dir}; the bench_mcp_stdio target fetches it)")
    shutil.copyfile(HERE / "client.mjs", Path(opts.sdk_dir) / "client.mjs")

    servers = {
        "echo": (opts.echo_server, [], "echo", {"message": "hallo"}, "hallo"),
        "everything": ("node", [str(everything)], "echo", {"message": "hallo"}, "Echo: hallo"),
    }
    runs = []
    for _ in range(opts.repeat):
        home = headless.Home()
        try:
            runs.append((ours(opts, home.env(), servers), theirs(opts, servers)))
        finally:
            home.cleanup()

    targets = {"echo call": 0.5, "everything call": 1.0, "echo start": 1.0, "everything start": 1.0}
    print(f"mcp_stdio: {opts.calls} sequential calls and {opts.starts} starts per server, "
          f"{opts.repeat} runs each side, medians")
    for measure, target in targets.items():
        a = statistics.median(r[0][measure] for r in runs)
        b = statistics.median(r[1][measure] for r in runs)
        unit, scale = ("us", 1e6) if measure.endswith("call") else ("ms", 1e3)
        print(f"  {measure:17} ours {a * scale:8.1f} {unit}   SDK client {b * scale:8.1f} {unit}   "
              f"ratio {a / b:.2f}x (target <= {target:.1f}x)   runs "
              + " ".join(f"{r[0][measure] * scale:.1f}/{r[1][measure] * scale:.1f}" for r in runs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
