"""A large loopback body through the http plugin's fetch_read_body to a page that takes its channel
messages slowly: the program holds the transfer back instead of queueing the body, so its memory
stays near where it was, and every byte still arrives in order.

Headless, the page is the reader of standard output: it first reads nothing for a while, then one
message per 10 ms, then the rest at full speed. On the desktop (Xvfb, WebKitGTK through WebDriver)
the page's channel handler takes 10 ms per message, then goes fast.

Usage: channel_flow.py [HeadlessFlow|DesktopFlow] [--mib N] [--slow N|all] [--stall S]
  --mib    the body's size (default 2048)
  --slow   how many messages are taken at 10 ms each before the rest goes fast (default 500; "all"
           keeps the slow pace to the end, which for 2 GiB takes several minutes)
  --stall  seconds the headless reader reads nothing at first (default 3)
"""

import argparse
import binascii
import hashlib
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import headless  # noqa: E402
import http_server  # noqa: E402
from net_servers import HttpServer  # noqa: E402

MIB = 1024 * 1024
# How far above its memory before the body the program may go.
ALLOWANCE = 64 * MIB
SETTINGS = {"mib": 2048, "slow": 500, "stall": 3.0}


def expected_sha256(n):
    h = hashlib.sha256()
    for chunk in http_server.pattern(n):
        h.update(chunk)
    return h.hexdigest()


def memory(pid):
    """(VmRSS, VmHWM) of a process in bytes."""
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                values[name] = int(rest.split()[0]) * 1024
    return values["VmRSS"], values["VmHWM"]


def sanitizer_env():
    # The sanitizer keeps freed blocks in quarantine (256 MB by default), which would count as
    # growth; a small quarantine still finds use-after-free in this run.
    options = os.environ.get("ASAN_OPTIONS", "")
    return {"ASAN_OPTIONS": (options + ":" if options else "") + "quarantine_size_mb=8:thread_local_quarantine_size_kb=64"}


class HeadlessFlow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = HttpServer("127.0.0.1")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_a_reader_that_stops_stalls_the_body_and_gets_all_of_it(self):
        n = SETTINGS["mib"] * MIB
        home = headless.Home()
        self.addCleanup(home.cleanup)
        proc = subprocess.Popen([headless.binary(), "--headless"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=home.env(sanitizer_env()), cwd=home.home)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        out = proc.stdout

        def call(id_, cmd, args):
            proc.stdin.write((json.dumps({"id": id_, "cmd": cmd, "args": args}) + "\n").encode())
            proc.stdin.flush()

        def answer(id_):
            while True:
                value = json.loads(out.readline())
                if value.get("id") == id_:
                    return value

        call(1, "plugin:http|fetch", {"url": self.server.url(f"/body?n={n}")})
        rid = answer(1)["ok"]
        call(2, "plugin:http|fetch_send", {"rid": rid})
        self.assertEqual(answer(2)["ok"]["status"], 200)
        _, base = memory(proc.pid)
        call(3, "plugin:http|fetch_read_body", {"rid": rid, "streamChannel": {"$channel": 5}})

        time.sleep(SETTINGS["stall"])  # a reader that does not read
        sha = hashlib.sha256()
        got = messages = 0
        slow = SETTINGS["slow"]
        done = None
        prefix, suffix = b'{"channel":5,"bytes":"', b'"}\n'
        while done is None:
            line = out.readline()
            if not (line.startswith(prefix) and line.endswith(suffix)):
                value = json.loads(line)
                self.assertEqual(value.get("id"), 3, value)
                done = value
                continue
            chunk = binascii.a2b_base64(line[len(prefix):-len(suffix)], strict_mode=True)
            if not chunk:
                continue  # the end
            sha.update(chunk)
            got += len(chunk)
            messages += 1
            if slow == "all" or messages < slow:
                time.sleep(0.01)
        _, peak = memory(proc.pid)
        self.assertEqual(done, {"id": 3, "ok": None})
        self.assertEqual(got, n)
        self.assertEqual(sha.hexdigest(), expected_sha256(n))
        print(f"headless: {messages} messages, peak RSS {peak / MIB:.1f} MiB, base {base / MIB:.1f} MiB, "
              f"growth {(peak - base) / MIB:.1f} MiB", file=sys.stderr)
        self.assertLess(peak - base, ALLOWANCE)
        proc.stdin.close()
        self.assertEqual(proc.wait(timeout=60), 0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=int, default=SETTINGS["mib"])
    ap.add_argument("--slow", default=str(SETTINGS["slow"]))
    ap.add_argument("--stall", type=float, default=SETTINGS["stall"])
    a, rest = ap.parse_known_args()
    SETTINGS.update(mib=a.mib, slow="all" if a.slow == "all" else int(a.slow), stall=a.stall)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
