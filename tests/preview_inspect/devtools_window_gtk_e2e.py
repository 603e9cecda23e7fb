"""The inspector window in the real desktop program: a window of its own with the given title,
reused (navigated, retitled) for another page of the same port; inside it the page finds the
inspector flag, cannot unset it, and none of the injected scripts install themselves, so its
console feeds no batch. A proxied page's window goes when its proxy stops."""

import functools
import http.server
import json
import os
import sys
import threading
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
sys.path.insert(0, HERE)
import desktop  # noqa: E402
import page_host  # noqa: E402

# Reports what it finds as a console batch of its own, posted by hand to the file server's console
# endpoint under the key "report-<name>" (the page's CSP admits its own origin only).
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
fetch('/' + location.pathname.split('/')[1] + '/__zorv-preview-console/report-%(name)s', {method: 'POST',
  body: JSON.stringify({session: 'report-%(name)s', top: true, url: location.href,
                        entries: [{level: 'log', text: JSON.stringify(r), at: 1}]})}).then(() => { %(then)s });
</script></body></html>"""

# Goes on to another page of the same origin once it has reported.
NEXT = "if (r.flag) location.href = 'c.html';"


class InspectorWindowTest(page_host.GrantedProjectCase):
    foreign_port = desktop.free_port()  # a port on 127.0.0.1 that is none of ours

    def write_page(self, name, then=""):
        with open(os.path.join(self.project, name + ".html"), "w", encoding="utf-8") as f:
            f.write(PAGE % {"name": name, "then": then})

    def url(self, name):
        got = self.wd.invoke("code_preview_file_url", {"path": os.path.join(self.project, name + ".html"),
                                                       "scope": "code", "previewKey": "tab-1"})
        self.assertEqual(got[0], "ok", got)
        return got[1]

    def report(self, name):
        found = []

        def arrived():
            got = self.wd.invoke("code_preview_console", {"previewKey": "report-" + name})
            entries = got[1].get("entries", []) if got[0] == "ok" else []
            found[:] = [json.loads(e["text"]) for e in entries]
            return bool(found)
        desktop.wait_for(arrived, 60)
        return found[0] if found else None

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
        self.write_page("b", NEXT)
        label = f"preview-inspect-{port}"

        self.assertEqual(self.wd.invoke("code_preview_open_devtools", {"url": url_a, "title": " Erste\x07 Seite\n"}),
                         ["ok", None])
        a = self.report("a")
        self.assertIsNotNone(a)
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
        b = self.report("b")
        self.assertIsNotNone(b)
        self.assertTrue(b["flag"] and b["after"] and b["consoleNative"], b)
        self.assertEqual(self.inspector_windows(), [label])
        self.assertEqual(self.wd.invoke("plugin:window|title", {"label": label}), ["ok", long_title[:120]])

        # b went on within its origin; the flag is there in the new document too.
        c = self.report("c")
        self.assertIsNotNone(c)
        self.assertTrue(c["flag"] and c["after"] and c["consoleNative"], c)
        self.assertEqual(self.inspector_windows(), [label])

        # The same page framed in the main window's pane feeds the console; the inspector's never.
        page_host.Preview(self.wd).open(url_a)
        self.assertTrue(desktop.wait_for(lambda: "line-from-pane-a" in self.console_texts(), 60),
                        self.console_texts())
        self.assertNotIn("line-from-inspector", self.console_texts())

    def test_a_proxied_page_window_goes_with_its_proxy(self):
        upstream_dir = os.path.join(self.home.path, "upstream")
        os.makedirs(upstream_dir, exist_ok=True)
        with open(os.path.join(upstream_dir, "p.html"), "w", encoding="utf-8") as f:
            f.write("<!doctype html><html><head><title>p</title></head><body>proxied</body></html>")
        handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=upstream_dir)
        upstream = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=upstream.serve_forever, daemon=True).start()
        try:
            target = f"http://localhost:{upstream.server_port}/"
            got = self.wd.invoke("code_preview_inspect_url", {"target": target})
            self.assertEqual(got[0], "ok", got)
            front = urllib.parse.urlsplit(got[1]).port
            label = f"preview-inspect-{front}"
            self.assertEqual(self.wd.invoke("code_preview_open_devtools",
                                            {"url": f"http://127.0.0.1:{front}/p.html", "title": "Proxy"}),
                             ["ok", None])
            self.assertIn(label, self.inspector_windows())
            self.assertEqual(self.wd.invoke("plugin:window|title", {"label": label}), ["ok", "Proxy"])
            self.assertEqual(self.wd.invoke("code_preview_inspect_stop", {"target": target}), ["ok", None])
            self.assertTrue(desktop.wait_for(lambda: label not in self.inspector_windows(), 30),
                            self.inspector_windows())
            # The stopped front port is no page of ours any more.
            self.assertEqual(self.wd.invoke("code_preview_open_devtools", {"url": f"http://127.0.0.1:{front}/p.html"}),
                             ["err", "previewNotOwnPage"])
        finally:
            upstream.shutdown()
            upstream.server_close()

    def test_pages_that_are_not_ours_are_refused(self):
        self.write_page("d")
        url = self.url("d")
        port = urllib.parse.urlsplit(url).port
        rest = url[url.index("/", len("http://")):]
        for refused in (f"http://localhost:{port}{rest}", f"https://127.0.0.1:{port}{rest}",
                        f"http://127.0.0.1:{self.foreign_port}/d.html", f"http://u@127.0.0.1:{port}{rest}", "no url"):
            self.assertEqual(self.wd.invoke("code_preview_open_devtools", {"url": refused}),
                             ["err", "previewNotOwnPage"], refused)
        self.assertNotIn(f"preview-inspect-{self.foreign_port}", self.inspector_windows())


if __name__ == "__main__":
    desktop.unittest_main()
