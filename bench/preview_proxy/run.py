#!/usr/bin/python3
"""bench/preview_proxy: requests per second of a 64 KiB script under wrk (8 connections,
keep-alive) fetched through a loopback inspecting proxy and straight from its upstream, for three
upstreams serving the same folder: `python3 -m http.server`, a Node server and nginx:

    bench/preview_proxy/run.py --bin build/bin/ambrel-desktop [--seconds 5] [--rounds 3]

Each round runs every pair once, proxy and direct in turn; the medians of the rounds are printed
side by side with the ratio proxy / direct. The target is proxy >= direct / 1.2 with python's
server upstream; Node and nginx show how the proxy fares against faster upstreams.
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
free_port, start_nginx, start_python, wrk = (fileserver_bench.free_port, fileserver_bench.start_nginx,
                                             fileserver_bench.start_python, fileserver_bench.wrk)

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
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if not shutil.which("wrk"):
        print("bench_preview_proxy: wrk is not installed (tools/install-deps)", file=sys.stderr)
        return 77
    os.environ.setdefault("AMBREL_BIN", str(Path(args.bin).resolve()))
    home = headless.Home()
    folder = home.root / "site"
    folder.mkdir()
    (folder / SCRIPT).write_bytes(b"// bench\n" + b"x" * (64 * 1024 - 10) + b"\n")
    work = Path(tempfile.mkdtemp())
    procs = []
    try:
        session = headless.Session(home=home)
        upstreams = {}
        for name, start in (("python", lambda: start_python(folder)), ("node", lambda: start_node(folder, work)),
                            ("nginx", lambda: start_nginx(folder, work) if shutil.which("nginx") or os.path.exists("/usr/sbin/nginx")
             else (None, 0))):
            proc, port = start()
            if proc is None:
                print(f"{name:>7}: not installed, left out")
                continue
            procs.append(proc)
            direct = f"http://127.0.0.1:{port}/{SCRIPT}"
            proxied = session.ok("code_preview_inspect_url", {"target": f"http://localhost:{port}/{SCRIPT}"})
            upstreams[name] = (proxied, direct)
        results = {(name, side): [] for name in upstreams for side in ("proxy", "direct")}
        for _ in range(args.rounds):
            for name, (proxied, direct) in upstreams.items():
                results[(name, "proxy")].append(wrk(proxied, args.seconds))
                results[(name, "direct")].append(wrk(direct, args.seconds))
        for name in upstreams:
            p, d = (statistics.median(results[(name, side)]) for side in ("proxy", "direct"))
            target = " (target >= 0.83)" if name == "python" else ""
            print(f"{name:>7} upstream, 64 KiB script: proxy {p:9.0f} req/s | direct {d:9.0f} req/s | "
                  f"proxy/direct {p / d:5.2f}{target}")
        session.close()
    finally:
        for proc in procs:
            proc.terminate()
            proc.wait()
        home.cleanup()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
