#!/usr/bin/python3
"""bench/mcp_http: the local MCP list and HTTP calls of `ambrel-desktop --headless`, side by side
with the field's tools in one run (sides alternating, medians):

  1. `local_mcp_list` with 20 granted projects, each with a 50-entry `.mcp.json`, against jq
     reading the same files: `jq -c .mcpServers` once per file (20 processes; the ratio's
     reference) and once over all 20 files;                                  target <= 2.0x
  2. sequential `local_mcp_call` of server-everything's echo tool over streamable HTTP on
     loopback, against the TypeScript SDK client (StreamableHTTPClientTransport) on the same
     server;                                                                   target <= 1.0x
  3. the same calls on a minimal C++ HTTP echo server;                         target <= 0.5x

    bench/mcp_http/run.py --bin build/bin/ambrel-desktop --echo-server build/bench/mcp_http_echo_server
                          --sdk-dir build/bench/mcp-sdk [--lists 40] [--calls 2000] [--repeat 3]

Our side is timed from writing the call's line to reading its answer line; theirs around the jq
processes, or inside the node process around the SDK's awaits. A program whose HTTP transport
is not built yet leaves out the HTTP measures (and says so).
"""

import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests" / "e2e"))
import headless  # noqa: E402  (a fresh HOME with its XDG folders)
sys.path.insert(0, str(HERE.parent / "common"))
from mcp_bench import Headless, default_binary, sdk_calls, timed_calls  # noqa: E402

PROJECTS = 20
ENTRIES = 50
JQ = shutil.which("jq") or "jq"
# What connecting over an address answers in a program without the HTTP transport.
UNBUILT = "Server über eine Adresse werden in dieser Version noch nicht unterstützt."


def declare_projects(root: Path) -> list[Path]:
    """PROJECTS folders with an ENTRIES-server .mcp.json each, names unique across them."""
    projects = []
    for p in range(PROJECTS):
        folder = root / f"project-{p:02}"
        folder.mkdir(parents=True)
        servers = {}
        for s in range(ENTRIES):
            servers[f"p{p:02}-server-{s:02}"] = {
                "command": "node",
                "args": [f"tools/server-{s:02}.js", "--stdio", "--workspace", "."],
                "env": {"LOG_LEVEL": "warn", "SERVER_INDEX": str(s)},
                "cwd": ".",
            }
        (folder / ".mcp.json").write_text(json.dumps({"mcpServers": servers}, indent=2))
        projects.append(folder)
    return projects


def measure_list(opts, home, _servers) -> dict:
    projects = declare_projects(home.root / "projects")
    files = [str(p / ".mcp.json") for p in projects]
    env = home.env({"AMBREL_HEADLESS_DIALOGS": json.dumps([str(p) for p in projects])})
    program = Headless(opts.bin, env)
    ours, per_file, one_jq = [], [], []
    try:
        for _ in projects:
            if program.ok("zorivu_pick_folder", {"scope": "code"}) is None:
                sys.exit("a project folder was not granted")
        servers = program.ok("local_mcp_list")["servers"]
        declared = sum(1 for v in servers if v["name"].startswith("p") and "-server-" in v["name"])
        if declared != PROJECTS * ENTRIES:
            sys.exit(f"local_mcp_list shows {declared} declared servers, not {PROJECTS * ENTRIES}")
        for _ in range(opts.lists):
            line, prefix = program.line("local_mcp_list", {})
            begun = time.perf_counter()
            answer = program.exchange(line, prefix)
            ours.append(time.perf_counter() - begun)
            if not answer.startswith(prefix + b'"ok":'):
                sys.exit(f"local_mcp_list: {answer[:300]!r}")
            begun = time.perf_counter()
            for f in files:
                subprocess.run([JQ, "-c", ".mcpServers", f], stdout=subprocess.DEVNULL, check=True)
            per_file.append(time.perf_counter() - begun)
            begun = time.perf_counter()
            subprocess.run([JQ, "-c", ".mcpServers", *files], stdout=subprocess.DEVNULL, check=True)
            one_jq.append(time.perf_counter() - begun)
    finally:
        program.close()
    return {"list": statistics.median(ours), "jq per file": statistics.median(per_file),
            "jq once": statistics.median(one_jq)}


class HttpServers:
    """server-everything in its streamable HTTP mode and the C++ echo server, on loopback for the
    whole run; both sides call the same two."""

    def __init__(self, opts):
        everything = Path(opts.sdk_dir) / "node_modules/@modelcontextprotocol/server-everything/dist/index.js"
        if not everything.exists() or not shutil.which("node"):
            sys.exit(f"node and the SDK folder are needed ({opts.sdk_dir}; the bench_mcp_http target fetches it)")
        if not os.access(opts.echo_server, os.X_OK):
            sys.exit(f"no echo server at {opts.echo_server} (build mcp_http_echo_server, or pass its path)")
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        # It logs every request on its standard output.
        self.everything = subprocess.Popen(["node", str(everything), "streamableHttp"], cwd=opts.sdk_dir,
                                           env=dict(os.environ, PORT=str(port)), stdin=subprocess.DEVNULL,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.echo = subprocess.Popen([opts.echo_server], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            while "listening on port" not in (said := self.everything.stderr.readline()):
                if not said:
                    sys.exit("server-everything did not start listening")
            line = self.echo.stdout.readline()
            if not line.startswith("PORT "):
                sys.exit(f"the echo server said {line!r}")
        except BaseException:
            self.close()
            raise
        self.urls = {"everything": f"http://127.0.0.1:{port}/mcp", "echo": f"http://127.0.0.1:{line.split()[1]}/mcp"}

    def close(self):
        self.everything.kill()
        self.everything.wait()
        self.everything.stderr.close()
        self.echo.stdin.close()
        self.echo.wait(timeout=30)
        self.echo.stdout.close()


CALLS = {"everything": ("echo", {"message": "hallo"}, "Echo: hallo"), "echo": ("echo", {"message": "hallo"}, "hallo")}


def measure_calls(opts, home, servers: HttpServers, sdk_first: bool = False) -> dict | None:
    """Seconds per call on each server, ours and the SDK client's (that one first when `sdk_first`);
    None without the transport."""
    results = {}
    if sdk_first:
        sdk_side(opts, servers, results)
    program = Headless(opts.bin, home.env())
    try:
        program.ok("local_mcp_set_allowed", {"allowed": True})
        for label, (tool, arguments, expected) in CALLS.items():
            server = {"name": label, "command": "", "url": servers.urls[label]}
            _, results[label] = timed_calls(program, server, tool, arguments, expected, opts.calls, UNBUILT)
            if results[label] is None:
                return None
    finally:
        program.close()
    if not sdk_first:
        sdk_side(opts, servers, results)
    return results


def sdk_side(opts, servers: HttpServers, results: dict):
    for label, (tool, arguments, expected) in CALLS.items():
        results[f"{label} SDK"] = sdk_calls(opts.sdk_dir, opts.calls, tool, arguments, expected, servers.urls[label])


def report(title: str, runs: list[dict], ours_key: str, theirs: list[tuple[str, str, float | None]], unit: str,
           scale: float):
    a = statistics.median(r[ours_key] for r in runs)
    print(f"  {title}: ours {a * scale:.1f} {unit}")
    for label, key, target in theirs:
        b = statistics.median(r[key] for r in runs)
        goal = f" (target <= {target:.1f}x)" if target else ""
        print(f"    against {label:28} {b * scale:9.1f} {unit}   ratio {a / b:.2f}x{goal}   runs "
              + " ".join(f"{r[ours_key] * scale:.1f}/{r[key] * scale:.1f}" for r in runs))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=default_binary())
    parser.add_argument("--echo-server", default=str(HERE.parents[1] / "build/bench/mcp_http_echo_server"))
    parser.add_argument("--sdk-dir", default=str(HERE.parents[1] / "build/bench/mcp-sdk"))
    parser.add_argument("--lists", type=int, default=40)
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=3)
    opts = parser.parse_args()
    opts.bin, opts.echo_server, opts.sdk_dir = map(os.path.abspath, (opts.bin, opts.echo_server, opts.sdk_dir))
    if not os.access(opts.bin, os.X_OK):
        sys.exit(f"no program at {opts.bin} (build it, or pass its path)")
    if not shutil.which(JQ):
        sys.exit("jq is needed")

    list_runs, call_runs = [], []
    servers = HttpServers(opts)
    try:
        for repetition in range(opts.repeat):
            # The calls get a HOME of their own: the granted projects would stay granted.
            for measure, runs in ((measure_list, list_runs), (measure_calls, call_runs)):
                home = headless.Home()
                try:
                    if measure is measure_calls:
                        # The side that goes first alternates, so that neither always meets the machine first.
                        runs.append(measure(opts, home, servers, sdk_first=repetition % 2 == 1))
                    else:
                        runs.append(measure(opts, home, servers))
                finally:
                    home.cleanup()
    finally:
        servers.close()
    print(f"mcp_http: {opts.repeat} runs, medians")
    report(f"local_mcp_list, {PROJECTS} projects x {ENTRIES} entries (median of {opts.lists} lists)", list_runs,
           "list", [("jq -c .mcpServers per file", "jq per file", 2.0), ("one jq over all 20 files", "jq once", None)],
           "ms", 1e3)
    if None in call_runs:
        print("  HTTP transport not built: the calls over streamable HTTP are left out")
        return 0
    for label, target in (("everything", 1.0), ("echo", 0.5)):
        report(f"{opts.calls} sequential local_mcp_call on {label} over streamable HTTP, per call", call_runs, label,
               [("the SDK client", f"{label} SDK", target)], "us", 1e6)
    return 0


if __name__ == "__main__":
    sys.exit(main())
