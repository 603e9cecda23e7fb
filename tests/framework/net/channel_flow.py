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
# The page's own heap also holds messages its garbage collector has not reclaimed yet, which
# under load runs late; a page that were sent the 2 GiB body without waiting would still grow
# by gigabytes.
WEB_ALLOWANCE = 192 * MIB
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
        base, _ = memory(proc.pid)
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
                time.sleep(0.01)  # a slow reader is the load under test
        _, peak = memory(proc.pid)
        self.assertEqual(done, {"id": 3, "ok": None})
        self.assertEqual(got, n)
        self.assertEqual(sha.hexdigest(), expected_sha256(n))
        print(f"headless: {messages} messages, peak RSS {peak / MIB:.1f} MiB, base {base / MIB:.1f} MiB, "
              f"growth {(peak - base) / MIB:.1f} MiB", file=sys.stderr)
        self.assertLess(peak - base, ALLOWANCE)
        proc.stdin.close()
        self.assertEqual(proc.wait(timeout=60), 0)


# A streaming SHA-256 for the page, which has no incremental digest of its own.
SHA256_JS = r"""
class Sha256 {
  constructor() {
    this.h = new Int32Array([0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19]);
    this.k = new Int32Array([0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
      0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
      0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb,
      0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f,
      0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2]);
    this.w = new Int32Array(64);
    this.tail = new Uint8Array(64);
    this.tailLength = 0;
    this.length = 0;
  }
  blocks(bytes, at, end) {
    const w = this.w, k = this.k, h = this.h;
    let h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3], h4 = h[4], h5 = h[5], h6 = h[6], h7 = h[7];
    for (; at + 64 <= end; at += 64) {
      for (let i = 0; i < 16; i++) {
        const j = at + i * 4;
        w[i] = (bytes[j] << 24) | (bytes[j + 1] << 16) | (bytes[j + 2] << 8) | bytes[j + 3];
      }
      for (let i = 16; i < 64; i++) {
        const a = w[i - 15], b = w[i - 2];
        const s0 = ((a >>> 7) | (a << 25)) ^ ((a >>> 18) | (a << 14)) ^ (a >>> 3);
        const s1 = ((b >>> 17) | (b << 15)) ^ ((b >>> 19) | (b << 13)) ^ (b >>> 10);
        w[i] = (w[i - 16] + s0 + w[i - 7] + s1) | 0;
      }
      let a = h0, b = h1, c = h2, d = h3, e = h4, f = h5, g = h6, hh = h7;
      for (let i = 0; i < 64; i++) {
        const S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
        const t1 = (hh + S1 + ((e & f) ^ (~e & g)) + k[i] + w[i]) | 0;
        const S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
        const t2 = (S0 + ((a & b) ^ (a & c) ^ (b & c))) | 0;
        hh = g; g = f; f = e; e = (d + t1) | 0; d = c; c = b; b = a; a = (t1 + t2) | 0;
      }
      h0 = (h0 + a) | 0; h1 = (h1 + b) | 0; h2 = (h2 + c) | 0; h3 = (h3 + d) | 0;
      h4 = (h4 + e) | 0; h5 = (h5 + f) | 0; h6 = (h6 + g) | 0; h7 = (h7 + hh) | 0;
    }
    h[0] = h0; h[1] = h1; h[2] = h2; h[3] = h3; h[4] = h4; h[5] = h5; h[6] = h6; h[7] = h7;
    return at;
  }
  update(bytes) {
    this.length += bytes.length;
    let at = 0;
    if (this.tailLength) {
      at = Math.min(64 - this.tailLength, bytes.length);
      this.tail.set(bytes.subarray(0, at), this.tailLength);
      this.tailLength += at;
      if (this.tailLength < 64) return;
      this.blocks(this.tail, 0, 64);
      this.tailLength = 0;
    }
    at = this.blocks(bytes, at, bytes.length);
    this.tail.set(bytes.subarray(at), 0);
    this.tailLength = bytes.length - at;
  }
  hex() {
    const bits = this.length * 8;
    const pad = new Uint8Array(((this.tailLength + 8) >> 6) * 64 + 64 - this.tailLength);
    pad[0] = 0x80;
    const view = new DataView(pad.buffer);
    view.setUint32(pad.length - 8, Math.floor(bits / 0x100000000));
    view.setUint32(pad.length - 4, bits >>> 0);
    this.update(pad);
    return Array.from(this.h, x => (x >>> 0).toString(16).padStart(8, '0')).join('');
  }
}
"""


# The page's side: a channel whose handler hashes each message and takes 10 ms over each of the
# first `slow` ones.
FLOW_JS = """
window.startFlow = (rid, slow) => {
  const flow = window.flow = {messages: 0, bytes: 0, sha: null, answer: null};
  const sha = new Sha256();
  const channel = new window.ambrel.Channel(buf => {
    const t0 = performance.now();
    if (buf.byteLength === 0) { flow.sha = sha.hex(); return; }
    sha.update(new Uint8Array(buf));
    flow.bytes += buf.byteLength;
    flow.messages++;
    if (slow === 'all' || flow.messages < slow) while (performance.now() - t0 < 10) {}
  });
  window.ambrel.invoke('plugin:http|fetch_read_body', {rid, streamChannel: channel})
    .then(v => { flow.answer = ['ok', v]; }, e => { flow.answer = ['err', e]; });
};
"""


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        out.append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    return out


def process_named(parent, name):
    for pid in children(parent):
        try:
            if os.path.basename(os.readlink(f"/proc/{pid}/exe")) == name:
                return pid
        except OSError:
            pass
    return None


class DesktopFlow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import desktop
        cls.server = HttpServer("127.0.0.1")
        os.environ.update(sanitizer_env())
        cls.session = desktop.Session(headless.binary())
        cls.wd = cls.session.wd

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        cls.server.stop()

    def test_a_slow_page_stalls_the_body_and_gets_all_of_it(self):
        n = SETTINGS["mib"] * MIB
        program = process_named(self.wd.driver.pid, "ambrel-desktop")
        self.assertIsNotNone(program)
        web = headless.wait_until(lambda: process_named(program, "WebKitWebProcess"), 5, 0.1)
        self.assertIsNotNone(web)
        # A first body at full speed brings the page's compiled code and heap to their working
        # size, so that what follows measures the queue.
        self.read(128 * MIB, 0)
        base, _ = memory(program)
        web_base, _ = memory(web)
        flow = self.read(n, SETTINGS["slow"])
        _, peak = memory(program)
        _, web_peak = memory(web)
        print(f"desktop: {flow['messages']} messages, program peak RSS {peak / MIB:.1f} MiB "
              f"(growth {(peak - base) / MIB:.1f} MiB), web process peak {web_peak / MIB:.1f} MiB "
              f"(growth {(web_peak - web_base) / MIB:.1f} MiB)", file=sys.stderr)
        self.assertLess(peak - base, ALLOWANCE)
        self.assertLess(web_peak - web_base, WEB_ALLOWANCE)

    def test_a_page_that_goes_lets_its_producer_finish(self):
        n = 64 * MIB
        rid = self.start_fetch(n)
        # A page that takes nothing: its channel waits on a promise that never settles.
        self.wd.run("""
const channel = new window.ambrel.Channel(() => {});
channel.chain = new Promise(() => {});
window.ambrel.invoke('plugin:http|fetch_read_body', {rid: arguments[0], streamChannel: channel});
""", rid)
        state = self.sent_state(rid)
        # A body that went on would say so nowhere: a while for it to end wrongly.
        time.sleep(1)
        self.assertEqual(self.sent_state(rid), "running", state)
        # Another page in the view: nothing is owed to the old one, so the body runs to its end.
        self.wd.cmd("POST", "/refresh", {})
        self.wait_for_page()
        headless.wait_until(lambda: self.sent_state(rid) != "running", 120, 0.2)
        self.assertEqual(self.sent_state(rid), "ended")

    def wait_for_page(self):
        def ready():
            # Right after a reload a script can still meet the page being replaced.
            try:
                return self.wd.run("return document.readyState === 'complete' && !!window.ambrel;")
            except RuntimeError:
                return False
        if not headless.wait_until(ready, 10, 0.1):
            self.fail("the page did not come back")

    def sent_state(self, rid):
        got = self.wd.invoke("plugin:http|fetch_send", {"rid": rid})
        if got == ["err", "the request was already sent"]:
            return "running"
        if got == ["err", f"resource id {rid} is invalid"]:
            return "ended"
        return got

    def start_fetch(self, n):
        rid = self.wd.run_async("""
window.ambrel.invoke('plugin:http|fetch', {url: arguments[0]}).then(rid =>
  window.ambrel.invoke('plugin:http|fetch_send', {rid}).then(head => done([rid, head.status])), e => done(String(e)));
""", self.server.url(f"/body?n={n}"))
        self.assertEqual(rid[1], 200, rid)
        return rid[0]

    def read(self, n, slow):
        """Fetches an n-byte body into the page's channel; its messages past the first `slow` are
        taken at full speed. Returns the page's record once the body is through."""
        rid = self.start_fetch(n)
        self.wd.run("if (!window.startFlow) {" + SHA256_JS + FLOW_JS + "}\nwindow.startFlow(arguments[0], arguments[1]);",
                    rid, slow)
        headless.wait_until(lambda: (f := self.wd.run("return window.flow;"))["sha"] and f["answer"], 3600, 0.5)
        flow = self.wd.run("return window.flow;")
        self.assertEqual(flow["answer"], ["ok", None])
        self.assertEqual(flow["bytes"], n)
        self.assertEqual(flow["sha"], expected_sha256(n))
        return flow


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
