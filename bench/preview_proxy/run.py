#!/usr/bin/python3
"""bench/preview_proxy: requests per second of a 64 KiB script under wrk (8 connections,
keep-alive) fetched through a loopback inspecting proxy and straight from its upstream, for two
upstreams serving the same folder: nginx (one worker) and, when installed, a Node server:

    bench/preview_proxy/run.py --bin build/bin/ambrel-desktop [--seconds 5] [--rounds 5]

Each round runs every pair once, the order of proxy and direct swapped every round; the medians of
the rounds are printed side by side with the ratio proxy / direct. The target is proxy >= 0.5 x
nginx served directly; Node shows how the proxy fares in front of a slower upstream.

Only whole answers count, as in the file server's bench: a sample of answers of every side must be
200 with exactly the script's bytes, and every run must read as many bytes as its answers hold.
"""

import argparse
import importlib.util
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import headless  # noqa: E402

# The upstreams and wrk as the file server's bench starts them.
_spec = importlib.util.spec_from_file_location("fileserver_bench", HERE.parent / "preview_fileserver" / "run.py")
fileserver_bench = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(fileserver_bench)
free_port, start_nginx, wrk, check_sample, load, BenchFault = (
    fileserver_bench.free_port, fileserver_bench.start_nginx, fileserver_bench.wrk, fileserver_bench.check_sample,
    fileserver_bench.load, fileserver_bench.BenchFault)

SCRIPT = "app.js"
NODE_SERVER = r"""
const http = require('http'), fs = require('fs'), path = require('path');
const root = process.argv[2], port = +process.argv[3];
http.createServer((req, res) => {
  const file = path.join(root, decodeURIComponent(req.url.split('?')[0]));
  fs.readFile(file, (err, data) => {
    if (err) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, {'Content-Type': 'text/javascript', 'Content-Length': data.length});
    res.end(data);
  });
}).listen(port, '127.0.0.1');
"""


def started(argv, port, **kw):
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
    headless.wait_until(lambda: headless.accepts(port))
    return proc


def start_node(folder: Path, work: Path):
    node = shutil.which("node")
    if not node:
        return None, 0
    port = free_port()
    script = work / "server.js"
    script.write_text(NODE_SERVER)
    return started([node, str(script), str(folder), str(port)], port), port


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=str(ROOT / "build" / "bin" / "ambrel-desktop"))
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    if not shutil.which("wrk"):
        print("bench_preview_proxy: wrk is not installed (tools/install-deps)", file=sys.stderr)
        return 77
    os.environ.setdefault("AMBREL_BIN", str(Path(args.bin).resolve()))
    home = headless.Home()
    folder = home.root / "site"
    folder.mkdir()
    script = b"// bench\n" + b"x" * (64 * 1024 - 10) + b"\n"
    (folder / SCRIPT).write_bytes(script)
    work = Path(tempfile.mkdtemp())
    procs = []
    try:
        session = headless.Session(home=home)
        upstreams = {}
        for name, start in (("nginx", lambda: start_nginx(folder, work)), ("node", lambda: start_node(folder, work))):
            if name == "nginx" and not (shutil.which("nginx") or os.path.exists("/usr/sbin/nginx")):
                print("bench_preview_proxy: nginx is not installed (tools/install-deps)", file=sys.stderr)
                return 77
            proc, port = start()
            if proc is None:
                print(f"{name:>7}: not installed, left out")
                continue
            procs.append(proc)
            direct = f"http://127.0.0.1:{port}/{SCRIPT}"
            proxied = session.ok("code_preview_inspect_url", {"target": f"http://localhost:{port}/{SCRIPT}"})
            upstreams[name] = {"proxy": proxied, "direct": direct}
        wire = {(name, side): check_sample(f"{name} {side}", url, script)
                for name, urls in upstreams.items() for side, url in urls.items()}
        print(f"before: {load()}")
        results = {key: [] for key in wire}
        for round_ in range(args.rounds):
            sides = ("proxy", "direct") if round_ % 2 == 0 else ("direct", "proxy")
            for name, urls in upstreams.items():
                for side in sides:
                    results[(name, side)].append(
                        wrk(f"{name} {side}", urls[side], args.seconds, work, wire[(name, side)]))
        for (name, side), url in ((key, upstreams[key[0]][key[1]]) for key in wire):
            check_sample(f"{name} {side}", url, script)
        print(f"after: {load()}")
        for name in upstreams:
            p, d = (statistics.median(results[(name, side)]) for side in ("proxy", "direct"))
            target = " (target >= 0.5)" if name == "nginx" else ""
            print(f"{name:>7} upstream, 64 KiB script: proxy {p:9.0f} req/s | direct {d:9.0f} req/s | "
                  f"proxy/direct {p / d:5.2f}{target}")
        session.close()
    except BenchFault as fault:
        print(f"bench_preview_proxy: {fault}", file=sys.stderr)
        return 1
    finally:
        for proc in procs:
            proc.terminate()
            proc.wait()
        home.cleanup()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
