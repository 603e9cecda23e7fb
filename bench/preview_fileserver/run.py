#!/usr/bin/python3
"""bench/preview_fileserver: requests per second of the preview file server under wrk (8
connections, keep-alive) for a 16 KiB and a 1 MiB file, side by side with `python3 -m http.server`
and nginx serving the same folder on loopback:

    bench/preview_fileserver/run.py --bin build/bin/ambrel-desktop [--seconds 5] [--rounds 3]

Each round runs every server once per file (in turn), and the medians of the rounds are printed
with the ratios ours / python and ours / nginx. The target is ours >= 5x python; nginx is shown
for scale.
"""

import argparse
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import headless  # noqa: E402

SIZES = {"16 KiB": 16 * 1024, "1 MiB": 1024 * 1024}


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wrk(url: str, seconds: int) -> float:
    out = subprocess.run(["wrk", "-t2", "-c8", f"-d{seconds}s", url], capture_output=True, text=True,
                         check=True).stdout
    return float(re.search(r"Requests/sec:\s+([0-9.]+)", out).group(1))


def start_python(folder: Path):
    port = free_port()
    proc = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", str(port)],
                            cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    headless.wait_until(lambda: headless.accepts(port))
    return proc, port


def start_nginx(folder: Path, work: Path):
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    port = free_port()
    conf = work / "nginx.conf"
    conf.write_text(f"""daemon off; worker_processes 1; pid {work}/nginx.pid; error_log {work}/error.log;
events {{ worker_connections 256; }}
http {{ access_log off; sendfile on; client_body_temp_path {work}/body; proxy_temp_path {work}/proxy;
fastcgi_temp_path {work}/fcgi; uwsgi_temp_path {work}/uwsgi; scgi_temp_path {work}/scgi;
server {{ listen 127.0.0.1:{port}; root {folder}; }} }}
""")
    proc = subprocess.Popen([nginx, "-c", str(conf), "-p", str(work)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    headless.wait_until(lambda: headless.accepts(port))
    return proc, port


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=str(ROOT / "build" / "bin" / "ambrel-desktop"))
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if not shutil.which("wrk"):
        print("bench_preview_fileserver: wrk is not installed (tools/install-deps)", file=sys.stderr)
        return 77
    os.environ.setdefault("AMBREL_BIN", str(Path(args.bin).resolve()))
    home = headless.Home()
    folder = home.root / "site"
    folder.mkdir()
    for name, size in SIZES.items():
        (folder / f"f{size}.bin").write_bytes(os.urandom(size))
    work = Path(tempfile.mkdtemp())
    env = {"AMBREL_HEADLESS_DIALOGS": json.dumps([str(folder)])}
    procs = []
    try:
        session = headless.Session(home=home, extra_env=env)
        assert "ok" in session.call("zorivu_pick_folder", {"scope": "code"})
        ours = {}
        for name, size in SIZES.items():
            url = session.ok("code_preview_file_url", {"path": str(folder / f"f{size}.bin"), "scope": "code"})
            ours[name] = url
        python, python_port = start_python(folder)
        procs.append(python)
        nginx, nginx_port = start_nginx(folder, work)
        procs.append(nginx)
        results = {(side, name): [] for side in ("ours", "python", "nginx") for name in SIZES}
        for _ in range(args.rounds):
            for name, size in SIZES.items():
                results[("ours", name)].append(wrk(ours[name], args.seconds))
                results[("python", name)].append(wrk(f"http://127.0.0.1:{python_port}/f{size}.bin", args.seconds))
                results[("nginx", name)].append(wrk(f"http://127.0.0.1:{nginx_port}/f{size}.bin", args.seconds))
        for name in SIZES:
            o, p, n = (statistics.median(results[(side, name)]) for side in ("ours", "python", "nginx"))
            print(f"{name:>7}: ours {o:10.0f} req/s | python {p:9.0f} | nginx {n:10.0f} | "
                  f"ours/python {o / p:6.1f}x | ours/nginx {o / n:5.2f}x")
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
