#!/usr/bin/python3
"""bench/preview_fileserver: requests per second of the preview file server under wrk (8
connections, keep-alive) for a 16 KiB and a 1 MiB file, side by side with nginx (one worker,
sendfile on) serving the same folder on loopback:

    bench/preview_fileserver/run.py --bin build/bin/ambrel-desktop [--seconds 5] [--rounds 5]

Each round runs both servers once per file, the order swapped every round; the medians of the
rounds are printed with the ratio ours / nginx (target: >= 0.5 on both sizes).

Only whole answers count: before and after the runs a sample of answers from each side must be
200 with exactly the file's bytes, and every run must have no status of 400 or above, no socket
error, and read exactly as many bytes as its count of such answers (a side that answered with
anything shorter, a refusal say, fails the bench instead of being counted).
"""

import argparse
import json
import os
import pwd
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import urllib.parse
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import headless  # noqa: E402

SIZES = {"16 KiB": 16 * 1024, "1 MiB": 1024 * 1024}
CONNECTIONS = 8

# Prints wrk's totals as one line, so a run is judged by its counts and not only its rate.
WRK_SUMMARY = """
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("wrk-summary %d %d %d %d %d %d %d %d\\n", summary.duration, summary.requests,
    summary.bytes, e.connect, e.read, e.write, e.status, e.timeout))
end
"""


class BenchFault(Exception):
    """A side that did not do the work the bench times."""


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _script(work: Path) -> Path:
    path = work / "summary.lua"
    if not path.exists():
        path.write_text(WRK_SUMMARY)
    return path


def fetch_raw(url: str, count: int = 3):
    """`count` answers on one connection to requests as wrk sends them; [(status, head bytes,
    body)]."""
    parts = urllib.parse.urlsplit(url)
    target = parts.path + (f"?{parts.query}" if parts.query else "")
    request = f"GET {target} HTTP/1.1\r\nHost: {parts.netloc}\r\n\r\n".encode()
    answers = []
    with socket.create_connection((parts.hostname, parts.port), timeout=30) as sock:
        stream = sock.makefile("rb")
        for _ in range(count):
            sock.sendall(request)
            head = b""
            while not head.endswith(b"\r\n\r\n"):
                line = stream.readline()
                if not line:
                    raise BenchFault(f"{url}: the connection ended inside an answer's head")
                head += line
            status = int(head.split(b" ", 2)[1])
            length = re.search(rb"\r\ncontent-length:\s*(\d+)", head, re.IGNORECASE)
            if not length:
                raise BenchFault(f"{url}: an answer without Content-Length (status {status})")
            body = stream.read(int(length.group(1)))
            answers.append((status, len(head), body))
    return answers


def check_sample(name: str, url: str, expected: bytes) -> int:
    """Fails unless a sample of answers is 200 with exactly `expected`; the bytes one answer
    takes on the wire."""
    sizes = set()
    for status, head, body in fetch_raw(url):
        if status != 200 or body != expected:
            raise BenchFault(f"{name}: {url} answered {status} with {len(body)} bytes, not 200 with the file's "
                             f"{len(expected)}")
        sizes.add(head + len(body))
    if len(sizes) != 1:
        raise BenchFault(f"{name}: answers of different lengths {sorted(sizes)}")
    return sizes.pop()


def wrk(name: str, url: str, seconds: int, work: Path, answer_bytes: int) -> float:
    """Whole 2xx answers per second; a run with any other answer or a socket error fails."""
    out = subprocess.run(["wrk", "-t2", f"-c{CONNECTIONS}", f"-d{seconds}s", "-s", str(_script(work)), url],
                         capture_output=True, text=True, check=True).stdout
    found = re.search(r"wrk-summary (\d+) (\d+) (\d+) (\d+) (\d+) (\d+) (\d+) (\d+)", out)
    if not found:
        raise BenchFault(f"{name}: wrk printed no summary:\n{out}")
    duration, requests, got, connect, read, write, status, timeout = map(int, found.groups())
    if connect or read or write or status or timeout:
        raise BenchFault(f"{name}: {status} answers of status 400 or above, socket errors: connect {connect}, read "
                         f"{read}, write {write}, timeout {timeout}")
    # wrk counts the bytes of answers still arriving when time ran out, at most one per connection;
    # half an answer of slack below keeps a few heads that differ by some bytes from failing, while
    # a single short answer still does.
    if not requests * answer_bytes - answer_bytes // 2 <= got <= (requests + CONNECTIONS) * answer_bytes:
        raise BenchFault(f"{name}: {requests} answers of {answer_bytes} bytes, but {got} bytes read")
    return requests / (duration / 1e6)


def start_nginx(folder: Path, work: Path):
    """nginx with one worker serving `folder`, keeping connections open as our side does (by
    default it closes one after 1,000 requests). Run as root, its worker would take another user
    that cannot read the bench's private folder, so it runs as the bench's user."""
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    port = free_port()
    conf = work / "nginx.conf"
    user = ""
    if os.geteuid() == 0:
        user = f"user {pwd.getpwuid(os.geteuid()).pw_name};"
    conf.write_text(f"""daemon off; worker_processes 1; {user} pid {work}/nginx.pid; error_log {work}/error.log;
events {{ worker_connections 256; }}
http {{ access_log off; sendfile on; keepalive_requests 1000000000; client_body_temp_path {work}/body; proxy_temp_path {work}/proxy;
fastcgi_temp_path {work}/fcgi; uwsgi_temp_path {work}/uwsgi; scgi_temp_path {work}/scgi;
server {{ listen 127.0.0.1:{port}; root {folder}; }} }}
""")
    proc = subprocess.Popen([nginx, "-c", str(conf), "-p", str(work)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    headless.wait_until(lambda: headless.accepts(port))
    return proc, port


def load() -> str:
    return "load " + " ".join(f"{x:.1f}" for x in os.getloadavg())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=str(ROOT / "build" / "bin" / "ambrel-desktop"))
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    if not shutil.which("wrk"):
        print("bench_preview_fileserver: wrk is not installed (tools/install-deps)", file=sys.stderr)
        return 77
    os.environ.setdefault("AMBREL_BIN", str(Path(args.bin).resolve()))
    home = headless.Home()
    folder = home.root / "site"
    folder.mkdir()
    files = {}
    for name, size in SIZES.items():
        files[name] = os.urandom(size)
        (folder / f"f{size}.bin").write_bytes(files[name])
    work = Path(tempfile.mkdtemp())
    env = {"AMBREL_HEADLESS_DIALOGS": json.dumps([str(folder)])}
    procs = []
    try:
        session = headless.Session(home=home, extra_env=env)
        assert "ok" in session.call("zorivu_pick_folder", {"scope": "code"})
        nginx, nginx_port = start_nginx(folder, work)
        procs.append(nginx)
        urls = {}
        for name, size in SIZES.items():
            urls[("ours", name)] = session.ok("code_preview_file_url", {"path": str(folder / f"f{size}.bin"),
                                                                        "scope": "code"})
            urls[("nginx", name)] = f"http://127.0.0.1:{nginx_port}/f{size}.bin"
        wire = {key: check_sample(key[0], url, files[key[1]]) for key, url in urls.items()}
        print(f"before: {load()}")
        results = {key: [] for key in urls}
        for round_ in range(args.rounds):
            sides = ("ours", "nginx") if round_ % 2 == 0 else ("nginx", "ours")
            for name in SIZES:
                for side in sides:
                    key = (side, name)
                    results[key].append(wrk(side, urls[key], args.seconds, work, wire[key]))
        for key, url in urls.items():
            check_sample(key[0], url, files[key[1]])
        print(f"after: {load()}")
        for name in SIZES:
            o, n = (statistics.median(results[(side, name)]) for side in ("ours", "nginx"))
            print(f"{name:>7}: ours {o:10.0f} req/s | nginx {n:10.0f} req/s | ours/nginx {o / n:5.2f} "
                  f"(target >= 0.5)")
        session.close()
    except BenchFault as fault:
        print(f"bench_preview_fileserver: {fault}", file=sys.stderr)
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
