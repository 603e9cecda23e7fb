#!/usr/bin/env python3
"""A company page through a network proxy in the real web engine, framed by the program's main
page as the front end frames a preview, in a network namespace of the test's own (10.77.0.1
"intranet.test" on its loopback): the page's address lost its navigation token and kept its
fragment; its script cookies stay in their document (the next one starts without them, a deletion
works, no cookieStore) and never reach the upstream; its console lines reach its preview key."""

import http.server
import json
import os
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
sys.path.insert(0, HERE)
import desktop  # noqa: E402
import headless  # noqa: E402
import page_host  # noqa: E402

INSIDE = "AMBREL_NETWORK_PAGE_NAMESPACE"
HOSTS = "127.0.0.1 localhost\n::1 localhost\n10.77.0.1 intranet.test\n"

PAGE = b"""<!doctype html><html><head><title>company</title></head><body><p>company</p><script>
const r = {search: location.search, hash: location.hash, before: document.cookie};
document.cookie = 'a=1';
r.set = document.cookie;
r.cookieStore = typeof window.cookieStore;
console.log('company-line');
fetch('/probe').then(() => {
  if (location.hash === '#second') {
    document.cookie = 'a=; max-age=0';
    r.deleted = document.cookie;
  }
  parent.postMessage({company: r}, '*');
});
</script></body></html>"""


class Upstream:
    """The company server on intranet.test:8080: the page, and the Cookie header of each request."""

    def __init__(self):
        self.cookies = []
        upstream = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                upstream.cookies.append((self.path, self.headers.get("Cookie")))
                body = PAGE if self.path.startswith("/app") else b"ok"
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8" if body is PAGE else "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("10.77.0.1", 8080), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class NetworkPageTest(page_host.GrantedProjectCase):
    def test_a_company_page_in_the_pane(self):
        upstream = Upstream()
        self.addCleanup(upstream.close)
        got = self.wd.invoke("code_preview_inspect_url",
                             {"target": "http://intranet.test:8080/app?x=1", "previewKey": "tab-9"})
        self.assertEqual(got[0], "ok", got)
        url = got[1]
        self.assertIn("__zorv_nav=", url)
        def report_of(fragment):
            self.wd.run("""
window.companySeen = new Promise(r => window.addEventListener('message', function on(e) {
  if (e.data && e.data.company) { window.removeEventListener('message', on); r(e.data.company); }
}));""")
            page_host.Preview(self.wd).open(url + fragment)
            return self.wd.run_async("window.companySeen.then(done);")
        self.assertEqual(report_of("#part"), {"search": "?x=1", "hash": "#part", "before": "", "set": "a=1",
                                              "cookieStore": "undefined"})
        # The next document starts without the first one's cookie; a deletion takes it away.
        self.assertEqual(report_of("#second"), {"search": "?x=1", "hash": "#second", "before": "", "set": "a=1",
                                                "cookieStore": "undefined", "deleted": ""})
        self.assertTrue(any(path == "/probe" for path, _ in upstream.cookies), upstream.cookies)
        for path, cookie in upstream.cookies:
            self.assertNotIn("__zorv_nav", path)
            self.assertFalse(cookie and "a=1" in cookie, (path, cookie))

        def console_has_the_line():
            got = self.wd.invoke("code_preview_console", {"previewKey": "tab-9"})
            return got[0] == "ok" and "company-line" in json.dumps(got[1])
        self.assertTrue(desktop.wait_for(console_has_the_line, 60))
        self.assertEqual(self.wd.invoke("code_preview_inspect_stop", {}), ["ok", None])


if __name__ == "__main__":
    if os.environ.get(INSIDE) != "1":
        sys.exit(headless.run_in_namespace(__file__, INSIDE, HOSTS, ["10.77.0.1/32"],
                                           ("Xvfb", "openbox", "WebKitWebDriver")))
    desktop.unittest_main()
