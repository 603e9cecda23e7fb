#!/usr/bin/env python3
"""The console recorder in the real web engine: pages framed in the program's main page, as the
front end frames a preview, served with the program's own script injection from a loopback
server that keeps every batch the recorder posts."""

import contextlib
import functools
import http.server
import json
import os
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import desktop  # noqa: E402

BIN = os.environ["AMBREL_BIN"]
INJECT = os.environ["AMBREL_INJECT"]
ENDPOINT = "/0123456789abcdef0123456789abcdef/__zorv-preview-console/tab-1"

PAGES = {
    "/quiet.html": "<!doctype html><html><head><title>q</title></head><body>quiet</body></html>",
    "/log.html": """<!doctype html><html><head></head><body><script>
console.log("hello", 42);
console.warn("careful");
console.info("x".repeat(1000), 7);
console.debug(null, undefined, true, function named() {}, document.body, {a: [1, "b"]});
const loop = {}; loop.self = loop; console.error(loop);
console.log("posting to " + "%s");
window.done = true;
</script></body></html>""".replace("%s", ENDPOINT),
    "/errors.html": """<!doctype html><html><head></head><body>
<img src="/missing.png">
<script>
Promise.reject(new Error("nope"));
throw new Error("boom");
</script></body></html>""",
    "/flood.html": """<!doctype html><html><head></head><body><script>
for (let i = 0; i < 1000; i++) console.log("line " + i);
</script></body></html>""",
    "/outer.html": """<!doctype html><html><head></head><body>
<iframe src="/inner.html"></iframe></body></html>""",
    "/inner.html": """<!doctype html><html><head></head><body><script>
console.log("from the frame");
</script></body></html>""",
    "/twice.html": """<!doctype html><html><head></head><body><script>
console.log("once");
</script></body></html>""",
    "/large.html": """<!doctype html><html><head></head><body><script>
for (let i = 0; i < 300; i++) console.log(i + " " + "y".repeat(790));
</script></body></html>""",
    "/no_beacon.html": """<!doctype html><html><head></head><body><script>
console.log("by fetch");
</script></body></html>""",
    "/surrogates.html": """<!doctype html><html><head></head><body><script>
console.log("a\\ud800b");
console.log("x" + "\\ud83d\\ude00".repeat(500));
</script></body></html>""",
    "/inspector.html": """<!doctype html><html><head></head><body><script>
console.log("in the inspector window");
</script></body></html>""",
}


def inject(document):
    """`document` as the preview serves it, through the program's own injection."""
    return subprocess.run([INJECT, ENDPOINT, "1", "0"], input=document.encode(), capture_output=True,
                          check=True).stdout.decode()


@functools.cache
def served(path):
    """The page as the server sends it: the page scripts in place, and on two pages a script put
    before them that runs first."""
    body = inject(PAGES[path])
    if path == "/twice.html":
        body = inject(body)
    if path == "/inspector.html":  # the inspector window sets its flag before any page script runs
        body = "<script>window.__ZORV_INSPECT_WINDOW__ = true;</script>" + body
    if path == "/no_beacon.html":  # a browser whose beacon refuses every body
        body = "<script>navigator.sendBeacon = () => false;</script>" + body
    return body


class Recorder:
    """The loopback server: pages with the recorder, and the batches posted to ENDPOINT."""

    def __init__(self):
        self.batches = []
        self.content_types = []
        self.changed = threading.Condition()

    def handler(self):
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                path = self.path.split("?")[0]
                if path not in PAGES:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                data = served(path).encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(data)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                data = self.rfile.read(length)
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()
                if self.path != ENDPOINT:
                    return
                with outer.changed:
                    outer.batches.append(json.loads(data))
                    outer.content_types.append(self.headers.get("Content-Type"))
                    outer.changed.notify_all()

            def log_message(self, *args):
                pass

        return Handler

    def wait(self, predicate, timeout=15):
        """Waits until predicate(batches) holds; returns the batches."""
        with self.changed:
            self.changed.wait_for(lambda: predicate(self.batches), timeout)
            return list(self.batches)

    def clear(self):
        with self.changed:
            self.batches.clear()
            self.content_types.clear()


@contextlib.contextmanager
def serving(recorder):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), recorder.handler())
    thread = threading.Thread(target=server.serve_forever)
    thread.start()
    try:
        yield server.server_port
    finally:
        server.shutdown()
        thread.join()
        server.server_close()


def entries(batches, url_part=None):
    return [e for b in batches if url_part is None or url_part in b["url"] for e in b["entries"]]


class ConsoleRecorderTest(desktop.SessionCase):
    BINARY = BIN

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.recorder = Recorder()
        cls.serving = serving(cls.recorder)
        cls.port = cls.serving.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.serving.__exit__(None, None, None)
        super().tearDownClass()

    def setUp(self):
        self.recorder.clear()

    def tearDown(self):
        self.wd.cmd("POST", "/frame", {"id": None})
        self.wd.run("const f = document.getElementById('preview'); if (f) f.remove();")

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def frame(self, path):
        """Shows the page in a frame of the main page, as the front end shows a preview."""
        self.wd.run("const f = document.createElement('iframe'); f.id = 'preview'; f.src = arguments[0];"
                    "document.body.appendChild(f);", self.url(path))

    def test_a_quiet_page_announces_its_session(self):
        self.frame("/quiet.html")
        batches = self.recorder.wait(lambda b: len(b) >= 1)
        self.assertEqual(len(batches), 1, batches)
        first = batches[0]
        self.assertEqual(first["entries"], [])
        self.assertIs(first["top"], True)  # a frame of the app shell still counts as the page
        self.assertEqual(first["url"], self.url("/quiet.html"))
        self.assertRegex(first["session"], r"^\d{13}-[0-9a-z]{1,8}$")
        self.assertEqual(self.recorder.content_types[0], "text/plain;charset=UTF-8")

    def test_console_methods_are_rendered(self):
        self.frame("/log.html")
        got = entries(self.recorder.wait(lambda b: len(entries(b)) >= 5))
        texts = [(e["level"], e["text"]) for e in got]
        self.assertEqual(texts[0], ("log", "hello 42"))
        self.assertEqual(texts[1], ("warn", "careful"))
        self.assertEqual(texts[2], ("info", "x" * 800 + "\u2026 7"))
        self.assertEqual(texts[3], ("debug", 'null undefined true [function named] <body> {"a":[1,"b"]}'))
        self.assertEqual(texts[4], ("error", "[object Object]"))
        self.assertEqual(len(texts), 5, texts)  # the line naming the endpoint is left out
        for e in got:
            self.assertIsInstance(e["at"], int)
            self.assertNotIn("source", e)

    def test_errors_rejections_and_failed_loads(self):
        self.frame("/errors.html")
        got = entries(self.recorder.wait(lambda b: len(entries(b)) >= 3))
        texts = sorted(e["text"] for e in got)
        self.assertEqual(len(got), 3, got)
        self.assertIn("Failed to load resource: " + self.url("/missing.png"), texts)
        uncaught = [e for e in got if e["text"].startswith("Uncaught ")]
        self.assertEqual(len(uncaught), 1, got)
        self.assertIn("boom", uncaught[0]["text"])
        self.assertEqual(uncaught[0]["source"], self.url("/errors.html"))
        throw_line = served("/errors.html").split("\n").index('throw new Error("boom");') + 1
        self.assertEqual(uncaught[0]["line"], throw_line)
        self.assertIn("column", uncaught[0])
        rejected = [e for e in got if e["text"].startswith("Unhandled promise rejection: ")]
        self.assertEqual(len(rejected), 1, got)
        self.assertIn("nope", rejected[0]["text"])
        self.assertTrue(all(e["level"] == "error" for e in got))

    def test_a_flood_keeps_the_first_300(self):
        self.frame("/flood.html")
        batches = self.recorder.wait(lambda b: len(entries(b)) >= 300)
        got = entries(batches)
        self.assertEqual(len(got), 300)
        self.assertEqual(got[0]["text"], "line 0")
        self.assertEqual(got[-1]["text"], "line 299")
        self.assertEqual(max(len(b["entries"]) for b in batches), 300)  # one batch, not 300 requests

    def test_fetch_carries_what_the_beacon_refuses(self):
        self.frame("/no_beacon.html")
        batches = self.recorder.wait(lambda b: len(entries(b)) >= 1)
        self.assertEqual([e["text"] for e in entries(batches)], ["by fetch"])
        self.assertEqual(set(self.recorder.content_types), {"text/plain;charset=UTF-8"})

    def test_a_batch_beyond_the_beacon_quota_arrives(self):
        self.frame("/large.html")
        batches = self.recorder.wait(lambda b: len(entries(b)) >= 300)
        got = entries(batches)
        self.assertEqual(len(got), 300)
        self.assertEqual(got[299]["text"], "299 " + "y" * 790)

    def test_texts_reach_the_buffer_well_formed(self):
        # A lone surrogate, written or made by a cut, would make the whole batch unreadable.
        self.frame("/surrogates.html")
        got = entries(self.recorder.wait(lambda b: len(entries(b)) >= 2))
        self.assertEqual(got[0]["text"], "a\ufffdb")
        self.assertEqual(got[1]["text"], "x" + "\U0001F600" * 399 + "\ufffd\u2026")

    def test_a_reload_starts_a_new_session(self):
        self.frame("/quiet.html")
        first = self.recorder.wait(lambda b: len(b) >= 1)[0]["session"]
        self.wd.cmd("POST", "/frame", {"id": self.wd.run("return document.getElementById('preview');")})
        self.wd.run("location.reload();")
        self.wd.cmd("POST", "/frame", {"id": None})
        batches = self.recorder.wait(lambda b: len(b) >= 2)
        self.assertEqual(len(batches), 2)
        self.assertNotEqual(batches[1]["session"], first)
        self.assertIs(batches[1]["top"], True)

    def test_a_frame_of_the_page_is_not_top_level(self):
        self.frame("/outer.html")
        batches = self.recorder.wait(lambda b: len(entries(b, "/inner.html")) >= 1)
        outer = [b for b in batches if b["url"].endswith("/outer.html")]
        inner = [b for b in batches if b["url"].endswith("/inner.html")]
        self.assertTrue(outer and all(b["top"] is True for b in outer), batches)
        self.assertTrue(inner and all(b["top"] is False for b in inner), batches)
        self.assertEqual(entries(batches, "/inner.html")[0]["text"], "from the frame")

    def test_a_second_copy_does_nothing(self):
        self.frame("/twice.html")
        batches = self.recorder.wait(lambda b: len(entries(b)) >= 1)
        # Wrapped twice, the one call would be in this batch twice.
        self.assertEqual([e["text"] for e in entries(batches)], ["once"])
        self.assertEqual(len({b["session"] for b in batches}), 1)

    def test_the_inspector_window_is_not_recorded(self):
        self.frame("/inspector.html")
        frame = self.wd.run("return document.getElementById('preview');")
        self.wd.cmd("POST", "/frame", {"id": frame})
        self.assertTrue(desktop.wait_for(lambda: self.wd.run("return document.readyState") == "complete", 10))
        self.assertIsNone(self.wd.run("return window.__zorvPreviewConsole || null;"))
        self.wd.cmd("POST", "/frame", {"id": None})
        # A page shown after it is heard; nothing came from the inspector's page before that.
        self.wd.run("document.getElementById('preview').remove();")
        self.frame("/quiet.html")
        batches = self.recorder.wait(lambda b: any(x["url"].endswith("/quiet.html") for x in b))
        self.assertEqual([b["url"] for b in batches], [self.url("/quiet.html")])

if __name__ == "__main__":
    desktop.unittest_main()
