"""A granted file opened from its preview URL, framed by the program's main page: the bridge and
the picker answer the app shell, and a foreign page framing the same URL gets nothing from them."""

import os
import sys
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
sys.path.insert(0, HERE)
import desktop  # noqa: E402
import page_host  # noqa: E402

PAGE = """<!doctype html><html><head><title>Served</title></head><body>
<h1>Served page</h1><button id="go" onclick="window.went = true">Go</button>
<script>
window.addEventListener('message', e => { if (e.data === 'ping') e.source.postMessage('pong', '*'); });
</script></body></html>"""

# Frames the URL after "#", asks the bridge, arms the picker, then pings; answers would come first.
FOREIGN = """<!doctype html><html><body><script>
const seen = [];
window.addEventListener('message', e => {
  seen.push(e.data);
  if (e.data === 'pong') parent.postMessage({foreign: seen}, '*');
});
const f = document.createElement('iframe');
f.onload = () => {
  const w = f.contentWindow;
  w.postMessage({source: 'zorv-preview-agent-host', id: 'x', op: 'eval', args: {expression: '1+1'}}, '*');
  w.postMessage({source: 'zorv-inspector-host', type: 'inspect:set', enabled: true}, '*');
  w.postMessage('ping', '*');
};
f.src = decodeURIComponent(location.hash.slice(1));
document.body.appendChild(f);
</script></body></html>"""


class ServedPreviewTest(page_host.GrantedProjectCase):
    PAGES = {"page.html": PAGE}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.preview = page_host.Preview(cls.wd)

    def url(self):
        got = self.wd.invoke("code_preview_file_url", {"path": os.path.join(self.project, "page.html"),
                                                       "scope": "code", "previewKey": "tab-1"})
        self.assertEqual(got[0], "ok", got)
        return got[1]

    def test_the_app_shell_drives_the_served_page(self):
        url = self.url()
        self.preview.open(url)
        origin, reply = self.preview.call("snapshot")
        self.assertEqual(origin, url[:url.index("/", len("http://"))])
        self.assertEqual(reply["result"]["lines"][:2], ['- heading "Served page" [level=1] [uid=e1]',
                                                        '- button "Go" [uid=e2]'])
        self.assertEqual(self.preview.ok("click", {"uid": "e2"})["clicked"], '<button#go> button "Go"')
        self.assertEqual(self.preview.ok("eval", {"expression": "window.went"})["value"], "true")

    def test_a_foreign_page_framing_the_served_url_gets_no_answer(self):
        site = page_host.Site()
        site.raw("/foreign.html", FOREIGN, "text/html")
        with site.serve() as port:
            self.wd.run("""
window.foreignSeen = new Promise(r => window.addEventListener('message', function on(e) {
  if (e.data && e.data.foreign) { window.removeEventListener('message', on); r(e.data.foreign); }
}));""")
            self.preview.open(f"http://localhost:{port}/foreign.html#" + urllib.parse.quote(self.url(), safe=""))
            self.assertEqual(self.wd.run_async("window.foreignSeen.then(done);"), ["pong"])


if __name__ == "__main__":
    desktop.unittest_main()
