#!/usr/bin/env python3
"""The inspecting proxy in the real engine: a page of 30 module scripts framed by the desktop
program's main page (as the preview frames it), loaded straight from its upstream
(python3's file server, sending no-store so every load fetches every module) and through a loopback proxy opened with code_preview_inspect_url, the
two sides alternating; the medians of the load times (from setting the frame's address to its
load event) are printed with their ratio (target: proxy <= 1.2 x direct).

Usage: page_load.py --bin <ambrel-desktop> [--rounds N]"""

import argparse
import importlib.util
import os
import socket
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
MODULES = 30

# Framing and timing a page as the page-scripts bench does it.
_spec = importlib.util.spec_from_file_location("page_scripts_bench", ROOT / "bench" / "page_scripts" / "run.py")
_page_scripts = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_page_scripts)
TIME_LOAD = _page_scripts.TIME_LOAD


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_site(folder: Path):
    tags = "\n".join(f'<script type="module" src="/m{i}.js"></script>' for i in range(MODULES))
    (folder / "page.html").write_text(
        f"<!doctype html><html><head><title>Modules</title>\n{tags}\n</head><body><p id=out></p></body></html>")
    for i in range(MODULES):
        body = "".join(f"export const v{j} = {i * 1000 + j};\n" for j in range(200))
        (folder / f"m{i}.js").write_text(body + f"document.getElementById('out').textContent += '{i} ';\n")


# python3's own file server, told to let nothing be cached: every load fetches all modules again.
NO_STORE_SERVER = """
import http.server, sys
class Handler(http.server.SimpleHTTPRequestHandler):
    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--rounds", type=int, default=15)
    opts = ap.parse_args()
    sys.path.insert(0, str(ROOT / "tests" / "e2e"))
    import desktop
    import headless

    folder = Path(tempfile.mkdtemp())
    write_site(folder)
    port = free_port()
    upstream = subprocess.Popen(["/usr/bin/python3", "-c", NO_STORE_SERVER, str(port)], cwd=folder,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    headless.wait_until(lambda: headless.accepts(port))
    session = desktop.Session(os.path.abspath(opts.bin))
    wd = session.wd
    try:
        kind, proxied = wd.invoke("code_preview_inspect_url", {"target": f"http://localhost:{port}/page.html"})
        if kind != "ok":
            raise RuntimeError(f"code_preview_inspect_url: {proxied}")
        sides = {"direct": f"http://127.0.0.1:{port}/page.html", "proxy": proxied}
        loads = {side: [] for side in sides}
        for round_no in range(opts.rounds + 1):
            for side, url in sides.items():
                ms = wd.run_async(TIME_LOAD, "bench", url)
                if round_no:
                    loads[side].append(ms)
    finally:
        session.close()
        upstream.terminate()
        upstream.wait()
    direct, proxy = statistics.median(loads["direct"]), statistics.median(loads["proxy"])
    print(f"page of {MODULES} module scripts: direct {direct:.1f} ms, through the proxy {proxy:.1f} ms, "
          f"ratio {proxy / direct:.2f} (target <= 1.2)")


if __name__ == "__main__":
    main()
