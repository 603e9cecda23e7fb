"""A preview the way the app shell holds one: fixture pages with the page scripts put in by the
program's own injection, served from a loopback HTTP server, framed by the program's main page
(our own origin), and driven through window messages."""

import contextlib
import http.server
import json
import os
import subprocess
import threading
import unittest
import urllib.parse

import desktop

# The program's own injection (inject_page_scripts.cpp).
INJECT = os.environ.get("AMBREL_INJECT")
CONSOLE_ENDPOINT = "/0123abcd/__zorv-preview-console/default"
HTML_TYPE = "text/html; charset=utf-8"


def inject(document, restrict=True, network_shims=False):
    """`document` (text) as the preview serves it: with the page scripts in place."""
    return subprocess.run([INJECT, CONSOLE_ENDPOINT, "1" if restrict else "0", "1" if network_shims else "0"],
                          input=document.encode(), capture_output=True, check=True, timeout=30).stdout


class Site:
    """Pages by path (bytes and content type); `injected` pages get the scripts. Paths not
    listed answer 404. Each request's Cookie header is kept in `cookies_seen`."""

    def __init__(self):
        self.pages = {}
        self.cookies_seen = []

    def page(self, path, html, **inject_args):
        self.pages[path] = (inject(html, **inject_args), HTML_TYPE)

    def raw(self, path, body, content_type):
        self.pages[path] = (body if isinstance(body, bytes) else body.encode(), content_type)

    @contextlib.contextmanager
    def serve(self, host="127.0.0.1"):
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                site.cookies_seen.append(self.headers.get("Cookie"))
                path = urllib.parse.urlsplit(self.path).path
                found = site.pages.get(path)
                if found is None and path.startswith("/n/"):
                    found = (json.dumps({"n": path[3:]}).encode(), "application/json")
                if found is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                body, content_type = found
                self.send_response(200)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                # The console recorder's batches: taken and dropped.
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer((host, 0), Handler)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            yield server.server_port
        finally:
            server.shutdown()
            server.server_close()
            thread.join()


# Runs in the main page: (re)creates the frame `id` on `url`, done when it has loaded.
FRAME = """
const [id, url] = arguments;
const old = document.getElementById(id);
if (old) old.remove();
const f = document.createElement('iframe');
f.id = id;
f.style.cssText = 'position:fixed;left:0;top:0;width:900px;height:700px;border:0;z-index:2147483647;background:#fff';
f.onload = () => done(true);
f.src = url;
document.body.appendChild(f);
"""

# Runs in the main page: one bridge request to the frame, done with [origin, reply].
REQUEST = """
const [id, op, args] = arguments;
const frame = document.getElementById(id);
const rid = 'q' + Math.random().toString(36).slice(2);
window.addEventListener('message', function on(e) {
  if (!e.data || e.data.source !== 'zorv-preview-agent' || e.data.id !== rid) return;
  window.removeEventListener('message', on);
  done([e.origin, e.data]);
});
const message = {source: 'zorv-preview-agent-host', id: rid, op: op};
if (args !== null) message.args = args;
frame.contentWindow.postMessage(message, '*');
"""


class Preview:
    """The frame `frame_id` in the main page of a WebDriver session."""

    def __init__(self, wd, frame_id="preview"):
        self.wd = wd
        self.frame_id = frame_id

    def open(self, url):
        assert self.wd.run_async(FRAME, self.frame_id, url) is True

    def call(self, op, args=None):
        """The whole reply as it arrived: [origin, reply]."""
        return self.wd.run_async(REQUEST, self.frame_id, op, args)

    def ok(self, op, args=None):
        _, reply = self.call(op, args)
        assert reply["ok"], reply
        return reply["result"]

    def error(self, op, args=None):
        _, reply = self.call(op, args)
        assert not reply["ok"], reply
        return reply["error"]

    def enter(self):
        frame = self.wd.run("return document.getElementById(arguments[0]);", self.frame_id)
        self.wd.cmd("POST", "/frame", {"id": frame})

    def leave(self):
        self.wd.cmd("POST", "/frame", {"id": None})

    def in_frame(self, script, *args):
        self.enter()
        try:
            return self.wd.run(script, *args)
        finally:
            self.leave()


class PreviewCase(desktop.SessionCase):
    """A desktop program of its own and a Site on loopback for the test class: subclasses put
    their pages in with `add_pages`; `self.base` is the site's origin, `self.preview` the frame."""

    BINARY = os.environ["AMBREL_BIN"]

    @classmethod
    def add_pages(cls, site):
        pass

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.site = Site()
        cls.add_pages(cls.site)
        cls.serving = cls.site.serve()
        cls.port = cls.serving.__enter__()
        cls.base = f"http://127.0.0.1:{cls.port}"
        cls.preview = Preview(cls.wd)

    @classmethod
    def tearDownClass(cls):
        cls.serving.__exit__(None, None, None)
        super().tearDownClass()


class GrantedProjectCase(unittest.TestCase):
    """A test class with the desktop program of its own under WebDriver (`cls.wd`) and a folder
    `cls.project` (with the files of `PAGES`, name to text) granted to the code scope."""

    PAGES = {}

    @classmethod
    def setUpClass(cls):
        cls.display = desktop.Display()
        cls.home = desktop.TempHome()
        cls.project = os.path.join(cls.home.path, "project")
        os.makedirs(cls.project)
        for name, text in cls.PAGES.items():
            with open(os.path.join(cls.project, name), "w", encoding="utf-8") as f:
                f.write(text)
        env = desktop.app_env(cls.display, cls.home.path)
        env["AMBREL_HEADLESS_DIALOGS"] = json.dumps([cls.project])
        try:
            cls.wd = desktop.WebDriver(os.environ["AMBREL_BIN"], ["--automation"], env)
        except Exception:
            cls.display.close()
            cls.home.close()
            raise
        assert cls.wd.invoke("zorivu_pick_folder", {"scope": "code"})[0] == "ok"

    @classmethod
    def tearDownClass(cls):
        cls.wd.close()
        cls.display.close()
        cls.home.close()
