"""A preview the way the app shell holds one: fixture pages with the page scripts placed as the
injection places them (nav element and the head block after <head>, the inspector at the very
end), served from a loopback HTTP server, framed by the program's main page (our own origin),
and driven through window messages."""

import contextlib
import http.server
import json
import os
import threading
import urllib.parse

SCRIPTS = os.path.join(os.environ["AMBREL_SOURCE_DIR"], "src", "preview_inspect", "page_scripts")
APP_SHELL_ORIGINS = '["ambrel://localhost","http://ambrel.localhost","https://ambrel.localhost"]'
PLACEHOLDER = "/*zorv-host-origins*/ []"


def script(name):
    with open(os.path.join(SCRIPTS, name), encoding="utf-8") as f:
        return f.read()


def element(marker, text):
    return f"\n<script>/*{marker}*/\n{text}\n</script>\n"


def inject(document, origins=APP_SHELL_ORIGINS, network_shims=False):
    """`document` (text) with the scripts in place; `origins` is the JSON array or "null"."""
    nav = ""
    if network_shims:
        strip = script("nav_token_strip.js").replace("__ZORV_NAV_PARAM__", "__zorv_nav")
        nav = element("zorv-preview-nav", script("cookie_shim.js") + "\n" + strip)
    agent = script("agent_bridge.js").replace(PLACEHOLDER, origins, 1)
    inspector = script("element_inspector.js").replace(PLACEHOLDER, origins, 1)
    head = nav + element("zorv-preview-agent", agent)
    at = document.find("<head>")
    at = at + len("<head>") if at >= 0 else 0
    return document[:at] + head + document[at:] + element("zorv-inspector", inspector)


class Site:
    """Pages by path (bytes and content type); `injected` pages get the scripts. Paths not
    listed answer 404. Each request's Cookie header is kept in `cookies_seen`."""

    def __init__(self):
        self.pages = {}
        self.cookies_seen = []

    def page(self, path, html, **inject_args):
        self.pages[path] = (inject(html, **inject_args).encode(), "text/html; charset=utf-8")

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
