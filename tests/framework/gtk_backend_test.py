"""The GTK back end end to end: a fixture program under its own X server, driven through
WebDriver on its main web view."""

import hashlib
import http.server
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import desktop  # noqa: E402

FIXTURE = os.environ["AMBREL_GTK_FIXTURE"]


def pattern_sha256(n):
    data = bytes(((i * 31 + 7) ^ (i >> 13)) & 0xFF for i in range(n))
    return hashlib.sha256(data).hexdigest()


class FramePage(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"""<!doctype html><html><body><script>
window.hasBridge = !!window.ambrel;
fetch('ipc://localhost/linux_session_type', {method: 'POST', body: '{}'})
  .then(r => r.text()).then(t => { window.ipcAnswer = t; }, e => { window.ipcAnswer = 'failed: ' + e; });
</script></body></html>"""
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class GtkBackendTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.display = desktop.Display()
        cls.home = desktop.TempHome()
        cls.wd = desktop.WebDriver(FIXTURE, ["--automation"], desktop.app_env(cls.display, cls.home.path))

    @classmethod
    def tearDownClass(cls):
        cls.wd.close()
        cls.display.close()
        cls.home.close()

    def test_answers_json_and_bytes(self):
        self.assertEqual(self.wd.invoke("echo", {"a": [1, "ü"]}), ["ok", {"a": [1, "ü"]}])
        self.assertEqual(self.wd.invoke("caller"), ["ok", ["main", "main"]])
        self.assertEqual(self.wd.invoke("nope_cmd")[0], "err")
        got = self.wd.run_async("window.ambrel.invoke('echo', new Uint8Array([1,2,3])).then(done);")
        self.assertEqual(got, 3)

    def test_large_raw_answer_arrives_whole(self):
        size = 150 * 1024 * 1024
        got = self.wd.run_async("""
window.ambrel.invoke('big', {size: arguments[0]}).then(async buf => {
  const digest = await crypto.subtle.digest('SHA-256', buf);
  done([buf instanceof ArrayBuffer, buf.byteLength,
        Array.from(new Uint8Array(digest)).map(b => b.toString(16).padStart(2, '0')).join('')]);
}, e => done(['err', String(e)]));""", size)
        self.assertEqual(got, [True, size, pattern_sha256(size)])

    def test_channels_deliver_in_order(self):
        got = self.wd.run_async("""
const json = [], bin = [];
const jc = new window.ambrel.Channel(m => json.push(m.i));
const bc = new window.ambrel.Channel(m => bin.push(new DataView(m).getUint32(0)));
Promise.all([window.ambrel.invoke('json_channel', {channel: jc, count: 1000}),
             window.ambrel.invoke('bin_channel', {channel: bc, count: 100})]).then(() => {
  const wait = () => (json.length < 1000 || bin.length < 100) ? setTimeout(wait, 20) : done([json, bin]);
  wait();
});""")
        self.assertEqual(got, [list(range(1000)), list(range(100))])

    def test_events_reach_top_frames_only(self):
        self.assertEqual(self.wd.invoke("emit", {"n": 7}), ["ok", None])
        got = self.wd.run_async("""
const wait = () => window.received.length ? done(window.received) : setTimeout(wait, 20); wait();""")
        self.assertEqual(got, [{"n": 7}])
        seen = []
        for _ in range(100):
            seen = self.wd.invoke("seen_list")[1]
            if seen:
                break
            self.wd.run_async("setTimeout(done, 50);")
        self.assertEqual(seen, [{"label": "quick-input", "payload": {"n": 7}}])
        child = self.wd.run("return document.getElementById('child').contentWindow.childHasBridge;")
        self.assertIs(child, False)

    def test_framed_foreign_page_has_no_bridge_and_is_refused(self):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FramePage)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            url = f"http://127.0.0.1:{server.server_port}/frame.html"
            self.wd.run("const f = document.createElement('iframe'); f.id = 'foreign'; f.src = arguments[0];"
                        "document.body.appendChild(f);", url)
            frame = self.wd.run("return document.getElementById('foreign');")
            self.wd.cmd("POST", "/frame", {"id": frame})
            try:
                answer = None
                for _ in range(100):
                    answer = self.wd.run("return window.ipcAnswer || null;")
                    if answer:
                        break
                    self.wd.run_async("setTimeout(done, 50);")
                self.assertIs(self.wd.run("return window.hasBridge;"), False)
                self.assertEqual(answer, '"Command linux_session_type not allowed by ACL"')
            finally:
                self.wd.cmd("POST", "/frame", {"id": None})
        finally:
            server.shutdown()


if __name__ == "__main__":
    unittest.main()
