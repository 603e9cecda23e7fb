"""The inspector window in the real desktop program: a window of its own with the given title,
reused (navigated, retitled) for another page of the same port; inside it the page finds the
inspector flag, cannot unset it, and none of the injected scripts install themselves, so its
console feeds no batch; the window stays on the page's origin and opens no new window."""

import contextlib
import http.server
import json
import os
import sys
import threading
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
sys.path.insert(0, HERE)
import desktop  # noqa: E402
import page_host  # noqa: E402

# Reports what it finds to the test's server at REPORT, as an image request (no CORS needed).
PAGE = """<!doctype html><html><head><title>%(name)s</title></head><body><p>%(name)s</p><script>
const r = {name: '%(name)s', flag: window.__ZORV_INSPECT_WINDOW__ === true};
try { Object.defineProperty(window, '__ZORV_INSPECT_WINDOW__', {value: false}); r.redefined = true; }
catch (e) { r.redefined = false; }
try { window.__ZORV_INSPECT_WINDOW__ = false; } catch (e) {}
r.deleted = delete window.__ZORV_INSPECT_WINDOW__;
r.after = window.__ZORV_INSPECT_WINDOW__ === true;
r.agent = !!window.__zorvPreviewAgent;
r.inspector = !!window.__zorvInspector;
r.consoleNative = String(console.log).includes('[native code]');
r.framed = window.parent !== window;
console.log('line-from-' + (r.flag ? 'inspector' : 'pane') + '-%(name)s');
new Image().src = 'http://127.0.0.1:%(report)d/report?' + encodeURIComponent(JSON.stringify(r));
%(then)s
</script></body></html>"""

# Tries to leave: a new window, a target=_blank link, a link to another origin; then goes on to
# a page of the same origin, which reports.
LEAVE = """
if (r.flag) {
  window.open('http://127.0.0.1:%(report)d/opened');
  const a = document.createElement('a'); a.href = 'http://127.0.0.1:%(report)d/blank'; a.target = '_blank';
  document.body.appendChild(a); a.click();
  const b = document.createElement('a'); b.href = 'http://127.0.0.1:%(report)d/foreign';
  document.body.appendChild(b); b.click();
  setTimeout(() => { location.href = 'c.html'; }, 500);
}
"""


class Reports:
    """The test's loopback server: every request's path and query, in order."""

    def __init__(self):
        self.seen = []
        self.changed = threading.Condition()

    @contextlib.contextmanager
    def serve(self):
        reports = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with reports.changed:
                    reports.seen.append(self.path)
                    reports.changed.notify_all()
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            yield server.server_port
        finally:
            server.shutdown()
            server.server_close()
            thread.join()

    def report(self, name, within=60):
        def find():
            for path in self.seen:
                if path.startswith("/report?"):
                    r = json.loads(urllib.parse.unquote(path[len("/report?"):]))
                    if r["name"] == name:
                        return r
            return None
        with self.changed:
            self.changed.wait_for(lambda: find() is not None, within)
            return find()


class InspectorWindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.reports = Reports()
        cls.serving = cls.reports.serve()
        cls.report_port = cls.serving.__enter__()
        cls.display = desktop.Display()
        cls.home = desktop.TempHome()
        cls.project = os.path.join(cls.home.path, "project")
        os.makedirs(cls.project)
        env = desktop.app_env(cls.display, cls.home.path)
        env["AMBREL_HEADLESS_DIALOGS"] = json.dumps([cls.project])
        try:
            cls.wd = desktop.WebDriver(os.environ["AMBREL_BIN"], ["--automation"], env)
        except Exception:
            cls.display.close()
            cls.home.close()
            cls.serving.__exit__(None, None, None)
            raise
        assert cls.wd.invoke("zorivu_pick_folder", {"scope": "code"})[0] == "ok"

    @classmethod
    def tearDownClass(cls):
        cls.wd.close()
        cls.display.close()
        cls.home.close()
        cls.serving.__exit__(None, None, None)

    def write_page(self, name, then=""):
        with open(os.path.join(self.project, name + ".html"), "w", encoding="utf-8") as f:
            f.write(PAGE % {"name": name, "report": self.report_port, "then": then})

    def url(self, name):
        got = self.wd.invoke("code_preview_file_url", {"path": os.path.join(self.project, name + ".html"),
                                                       "scope": "code", "previewKey": "tab-1"})
        self.assertEqual(got[0], "ok", got)
        return got[1]

    def inspector_windows(self):
        got = self.wd.invoke("plugin:window|get_all_windows")
        self.assertEqual(got[0], "ok", got)
        return [label for label in got[1] if label.startswith("preview-inspect-")]

    def console_texts(self):
        got = self.wd.invoke("code_preview_console", {"previewKey": "tab-1", "limit": 200})
        self.assertEqual(got[0], "ok", got)
        return json.dumps(got[1])

    def test_inspector_window(self):
        self.write_page("a")
        self.write_page("c")
        url_a = self.url("a")
        port = urllib.parse.urlsplit(url_a).port
        self.write_page("b", LEAVE % {"report": self.report_port})
        label = f"preview-inspect-{port}"

        self.assertEqual(self.wd.invoke("code_preview_open_devtools", {"url": url_a, "title": " Erste\x07 Seite\n"}),
                         ["ok", None])
        a = self.reports.report("a")
        self.assertIsNotNone(a, self.reports.seen)
        self.assertEqual(a, {"name": "a", "flag": True, "redefined": False, "deleted": False, "after": True,
                             "agent": False, "inspector": False, "consoleNative": True, "framed": True})
        self.assertEqual(self.inspector_windows(), [label])
        self.assertEqual(self.wd.invoke("plugin:window|title", {"label": label}), ["ok", "Erste Seite"])
        self.assertTrue(desktop.wait_for(
            lambda: self.wd.invoke("plugin:window|is_visible", {"label": label}) == ["ok", True], 30))

        # Another page of the same port: the same window, navigated and retitled (cut to 120).
        long_title = "Zweite " + "x" * 293
        self.assertEqual(self.wd.invoke("code_preview_open_devtools", {"url": self.url("b"), "title": long_title}),
                         ["ok", None])
        b = self.reports.report("b")
        self.assertIsNotNone(b, self.reports.seen)
        self.assertTrue(b["flag"] and b["after"] and b["consoleNative"], b)
        self.assertEqual(self.inspector_windows(), [label])
        self.assertEqual(self.wd.invoke("plugin:window|title", {"label": label}), ["ok", long_title[:120]])

        # b tried to leave, then went on within its origin; the flag holds there too.
        c = self.reports.report("c")
        self.assertIsNotNone(c, self.reports.seen)
        self.assertTrue(c["flag"], c)
        for path in ("/opened", "/blank", "/foreign"):
            self.assertNotIn(path, self.reports.seen)
        self.assertEqual(self.inspector_windows(), [label])

        # The same page framed in the main window's pane feeds the console; the inspector's never.
        page_host.Preview(self.wd).open(url_a)
        self.assertTrue(desktop.wait_for(lambda: "line-from-pane-a" in self.console_texts(), 60),
                        self.console_texts())
        self.assertNotIn("line-from-inspector", self.console_texts())

    def test_pages_that_are_not_ours_are_refused(self):
        self.write_page("d")
        url = self.url("d")
        port = urllib.parse.urlsplit(url).port
        rest = url[url.index("/", len("http://")):]
        for refused in (f"http://localhost:{port}{rest}", f"https://127.0.0.1:{port}{rest}",
                        f"http://127.0.0.1:{self.report_port}/d.html", f"http://u@127.0.0.1:{port}{rest}", "no url"):
            self.assertEqual(self.wd.invoke("code_preview_open_devtools", {"url": refused}),
                             ["err", "previewNotOwnPage"], refused)
        self.assertNotIn(f"preview-inspect-{self.report_port}", self.inspector_windows())


if __name__ == "__main__":
    desktop.unittest_main()
