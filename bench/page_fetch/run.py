#!/usr/bin/python3
"""bench/page_fetch: `agent_fetch_url` of a 10 MiB page through `ambrel-desktop --headless`, side
by side with `curl -s -o /dev/null` on the same loopback URL (sides alternating, medians):

  1. an HTML page (paragraphs with emphasis and links), which the fetch turns into Markdown;
  2. the same number of bytes as text/plain, which it only decodes and cuts.

    bench/page_fetch/run.py --bin build/bin/ambrel-desktop [--runs 20]

Our side is timed from writing the call's line to reading its answer line; curl's around its
process. The ratio (ours / curl) is printed for each page; no target is set for it.
"""

import argparse
import json
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import headless  # noqa: E402

SIZE = 10 * 1024 * 1024
CURL = shutil.which("curl") or "curl"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=str(ROOT / "build" / "bin" / "ambrel-desktop"))
    parser.add_argument("--runs", type=int, default=20)
    args = parser.parse_args()
    server = subprocess.Popen(["/usr/bin/python3", str(ROOT / "tests" / "web_fetch" / "fetch_server.py"),
                               str(ROOT / "tests" / "web_fetch" / "golden")], stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline().split()[1])
        home = headless.Home()
        program = subprocess.Popen([args.bin, "--headless"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   env=home.env(), text=True)
        next_id = 0

        def ours(url):
            nonlocal next_id
            next_id += 1
            start = time.perf_counter()
            program.stdin.write(json.dumps({"id": next_id, "cmd": "agent_fetch_url", "args": {"url": url}}) + "\n")
            program.stdin.flush()
            while True:
                answer = json.loads(program.stdout.readline())
                if answer.get("id") == next_id:
                    break
            elapsed = time.perf_counter() - start
            if "ok" not in answer:
                sys.exit(f"agent_fetch_url failed: {answer}")
            return elapsed

        def theirs(url):
            start = time.perf_counter()
            subprocess.run([CURL, "-s", "-o", "/dev/null", url], check=True)
            return time.perf_counter() - start

        print(f"agent_fetch_url of a {SIZE >> 20} MiB page against curl -s -o /dev/null, medians of {args.runs}")
        for name, path in (("html page", f"/html?n={SIZE}"), ("plain text", f"/chars?n={SIZE}")):
            url = f"http://127.0.0.1:{port}{path}"
            ours(url), theirs(url)  # warm the server's cache and the connection set-up
            a, b = [], []
            for _ in range(args.runs):
                a.append(ours(url))
                b.append(theirs(url))
            ma, mb = statistics.median(a), statistics.median(b)
            print(f"  {name:10}  ours {ma * 1000:8.1f} ms   curl {mb * 1000:8.1f} ms   ratio {ma / mb:5.2f}x")
        program.stdin.close()
        program.wait(timeout=60)
        home.cleanup()
    finally:
        server.kill()
        server.wait()


if __name__ == "__main__":
    main()
