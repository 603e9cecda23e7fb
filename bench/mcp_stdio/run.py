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

Each repetition runs both sides of every measure, one after the other (ours first in even
repetitions, theirs first in odd ones), so that both see the same machine state; medians over the repetitions are printed with the ratio
ours/theirs. Our side is timed from writing the call's line to reading its answer line, on a
driver that does nothing else; theirs inside the node process around the SDK's awaits.
"""

import argparse
import os
import shutil
import statistics
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests" / "e2e"))
import headless  # noqa: E402  (a fresh HOME with its XDG folders)
sys.path.insert(0, str(HERE.parent / "common"))
from mcp_bench import Headless, default_binary, sdk_calls, sdk_client, timed_calls, wait_stopped  # noqa: E402


def ours(opts, env, servers) -> dict:
    """Seconds per call and per start of each server, measured through the program."""
    program = Headless(opts.bin, env)
    results = {}
    try:
        program.ok("local_mcp_set_allowed", {"allowed": True})
        for label, (command, args, tool, arguments, expected) in servers.items():
            server_id, results[f"{label} call"] = timed_calls(
                program, {"name": label, "command": command, "args": args}, tool, arguments, expected, opts.calls)
            starts = []
            for _ in range(opts.starts):
                program.ok("local_mcp_stop", {"serverId": server_id})
                wait_stopped(program, server_id)
                line, prefix = program.line("local_mcp_start", {"serverId": server_id})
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
    for label, (command, args, tool, arguments, expected) in servers.items():
        results[f"{label} call"] = sdk_calls(opts.sdk_dir, opts.calls, tool, arguments, expected, command, *args)
        times = sdk_client(opts.sdk_dir, "starts", str(opts.starts), "--", command, *args)["timesMs"]
        results[f"{label} start"] = statistics.median(times) / 1000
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

    servers = {
        "echo": (opts.echo_server, [], "echo", {"message": "hallo"}, "hallo"),
        "everything": ("node", [str(everything)], "echo", {"message": "hallo"}, "Echo: hallo"),
    }
    runs = []
    for repetition in range(opts.repeat):
        home = headless.Home()
        try:
            # The side that goes first alternates, so that neither always meets the machine first.
            if repetition % 2 == 0:
                mine = ours(opts, home.env(), servers)
                runs.append((mine, theirs(opts, servers)))
            else:
                sdk = theirs(opts, servers)
                runs.append((ours(opts, home.env(), servers), sdk))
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
