"""The element inspector under a real pointer and keyboard (WebDriver actions), the origin checks
of the bridge and the picker against a foreign page framing the same preview, and the cookie
shim with the navigation-token strip script on a network page."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
sys.path.insert(0, HERE)
import desktop  # noqa: E402
import page_host  # noqa: E402

GIF = "data:image/gif;base64,R0lGODlhAQABAAAAACw="

PICKER_PAGE = """<!doctype html><html><head><title>Picker</title><style>
@keyframes spin { from { transform: rotate(0deg); } to { transform: rotate(360deg); } }
#spin { width: 20px; height: 20px; background: #c00; animation: spin 1s linear infinite; }
#list { padding: 40px; margin: 0; } #list li { pointer-events: none; font-size: 6px; line-height: 6px; }
</style></head><body>
<a id="lnk" href="/elsewhere.html" style="display:inline-block;padding:10px">Go elsewhere</a>
<div id="spin"></div>
<div id="outer"><div style="opacity:0"><button id="ghost">Ghost</button></div></div>
<ol><li>first</li><li id="dup">second</li><li>third</li></ol><p id="dup">same id twice</p>
<ul id="list"><li><img src=\"""" + GIF + """\"></li>""" + "".join(
    f"\n<li>Item {i}</li>" for i in range(2, 41)) + """
</ul>
<script>
window.addEventListener('message', e => { if (e.data === 'ping') e.source.postMessage('pong', '*'); });
</script>
</body></html>"""

# A page of another origin that frames the preview, asks the bridge and arms the picker, then
# pings: every answer to the first two would arrive before the pong.
FOREIGN_PAGE = """<!doctype html><html><body><script>
const seen = [];
window.addEventListener('message', e => {
  seen.push(e.data);
  if (e.data === 'pong') parent.postMessage({foreign: seen}, '*');
});
const f = document.createElement('iframe');
f.id = 'inner';
f.onload = () => {
  const w = f.contentWindow;
  w.postMessage({source: 'zorv-preview-agent-host', id: 'x', op: 'eval', args: {expression: '1+1'}}, '*');
  w.postMessage({source: 'zorv-inspector-host', type: 'inspect:set', enabled: true}, '*');
  w.postMessage('ping', '*');
};
f.src = 'http://127.0.0.1:' + location.port + location.hash.slice(1);
document.body.appendChild(f);
</script></body></html>"""

SHIM_PAGE = """<!doctype html><html><head><script>window.firstSeen = location.href;</script>
</head><body><p>network page</p></body></html>"""

# Main page: collects the inspector's messages from the moment it is run.
COLLECT = """
window.inspectorMessages = [];
window.inspectorWaiters = [];
window.addEventListener('message', e => {
  if (!e.data || e.data.source !== 'zorv-inspector') return;
  window.inspectorMessages.push([e.origin, e.data]);
  window.inspectorWaiters = window.inspectorWaiters.filter(w => !w());
});
"""

# Main page: done with the first collected message of `type` (waits for it).
NEXT_OF_TYPE = """
const type = arguments[0];
const check = () => {
  const i = window.inspectorMessages.findIndex(m => m[1].type === type);
  if (i < 0) return false;
  done(window.inspectorMessages.splice(i, 1)[0]);
  return true;
};
if (!check()) window.inspectorWaiters.push(check);
"""

ARM = "document.getElementById('preview').contentWindow.postMessage(" \
      "{source: 'zorv-inspector-host', type: 'inspect:set', enabled: arguments[0]}, '*');"


class InspectorTest(page_host.PreviewCase):
    @classmethod
    def add_pages(cls, site):
        site.page("/picker.html", PICKER_PAGE)
        site.page("/picker-open.html", PICKER_PAGE, restrict=False)
        site.raw("/foreign.html", FOREIGN_PAGE, "text/html")
        site.page("/shim.html", SHIM_PAGE, network_shims=True)

    def open_picker(self):
        self.wd.run(COLLECT)
        self.preview.open(self.base + "/picker.html")
        origin, ready = self.wd.run_async(NEXT_OF_TYPE, "ready")
        self.assertEqual((origin, ready["type"]), (self.base, "ready"))

    def set_armed(self, enabled):
        self.wd.run(ARM, enabled)
        # Messages arrive in order: once the bridge answers, the picker has seen its message.
        return self.preview.ok("eval", {"expression": "[document.querySelectorAll('[data-zorv-overlay]').length,"
                                                      " document.getAnimations()[0].playState]"})["value"]

    def pointer_click(self, selector, dx=0, dy=0):
        self.preview.enter()
        try:
            target = self.wd.cmd("POST", "/element", {"using": "css selector", "value": selector})
            self.wd.cmd("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse",
                                                          "parameters": {"pointerType": "mouse"}, "actions": [
                {"type": "pointerMove", "origin": target, "x": dx, "y": dy, "duration": 0},
                {"type": "pointerDown", "button": 0},
                {"type": "pointerUp", "button": 0}]}]})
            self.wd.cmd("DELETE", "/actions")
        finally:
            self.preview.leave()

    def press_escape(self):
        self.preview.enter()
        try:
            self.wd.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "keys", "actions": [
                {"type": "keyDown", "value": "\ue00c"}, {"type": "keyUp", "value": "\ue00c"}]}]})
            self.wd.cmd("DELETE", "/actions")
        finally:
            self.preview.leave()

    def test_armed_picker_selects_under_a_real_click_and_escape_restores_the_page(self):
        self.open_picker()
        self.assertEqual(self.set_armed(True), '[3,"paused"]')  # box, label, settle style; held spin

        self.pointer_click("#lnk")
        origin, selected = self.wd.run_async(NEXT_OF_TYPE, "selected")
        self.assertEqual(origin, self.base)
        payload = selected["payload"]
        self.assertEqual((payload["selector"], payload["tag"], payload["id"], payload["text"]),
                         ("#lnk", "a", "lnk", "Go elsewhere"))
        self.assertEqual(payload["pagePath"], "/picker.html")
        self.assertEqual(payload["pageTitle"], "Picker")
        self.assertTrue(payload["outerHtml"].startswith('<a id="lnk" href="/elsewhere.html"'), payload["outerHtml"])
        # Swallowed: the page did not navigate.
        self.assertEqual(self.preview.ok("eval", {"expression": "location.pathname"})["value"], '"/picker.html"')

        height = self.preview.in_frame("return document.getElementById('list').getBoundingClientRect().height;")
        self.pointer_click("#list", 0, -int(height / 2) + 10)  # the list's own padding, above its first item
        _, selected = self.wd.run_async(NEXT_OF_TYPE, "selected")
        markup = selected["payload"]["outerHtml"]
        self.assertEqual(selected["payload"]["selector"], "#list")
        self.assertTrue(markup.startswith('<ul id="list"><li><img src="data:\u2026"></li><li>Item 2</li>'), markup)
        self.assertTrue(markup.endswith("<li>Item 15</li><!-- 25 weitere Elemente --></ul>"), markup)

        for target, selector in (("#ghost", "#outer"), ("ol > li:nth-of-type(2)", "ol > li:nth-of-type(2)")):
            self.pointer_click(target)
            _, selected = self.wd.run_async(NEXT_OF_TYPE, "selected")
            self.assertEqual(selected["payload"]["selector"], selector)

        self.press_escape()
        _, cancelled = self.wd.run_async(NEXT_OF_TYPE, "cancelled")
        self.assertEqual(cancelled, {"source": "zorv-inspector", "type": "cancelled"})
        self.assertEqual(self.preview.ok("eval", {"expression": "[document.querySelectorAll('[data-zorv-overlay]')"
                                                                ".length, document.getAnimations()[0].playState]"})
                         ["value"], '[0,"running"]')
        # Disarmed: a click reaches the page again and the link navigates.
        self.wd.run("const f = document.getElementById('preview');"
                    "window.reloaded = new Promise(r => { f.onload = () => r(true); });")
        self.pointer_click("#lnk")
        self.assertTrue(self.wd.run_async("window.reloaded.then(done);"))
        self.assertEqual(self.preview.in_frame("return location.pathname;"), "/elsewhere.html")

    def foreign_sees(self, preview_path):
        self.wd.run("""
window.foreignSeen = new Promise(r => window.addEventListener('message', function on(e) {
  if (e.data && e.data.foreign) { window.removeEventListener('message', on); r(e.data.foreign); }
}));""")
        self.preview.open(f"http://localhost:{self.port}/foreign.html#{preview_path}")
        seen = self.wd.run_async("window.foreignSeen.then(done);")
        self.preview.enter()
        try:
            inner = self.wd.run("return document.getElementById('inner');")
            self.wd.cmd("POST", "/frame", {"id": inner})
            overlays = self.wd.run("return document.querySelectorAll('[data-zorv-overlay]').length;")
        finally:
            self.preview.leave()
        return seen, overlays

    def test_a_foreign_page_framing_the_preview_gets_no_reply_and_cannot_arm(self):
        seen, overlays = self.foreign_sees("/picker.html")
        self.assertEqual((seen, overlays), (["pong"], 0))
        # The same page without origin checks answers anyone: what the check above holds back.
        seen, overlays = self.foreign_sees("/picker-open.html")
        self.assertEqual([m if isinstance(m, str) else m.get("type") or m.get("ok") for m in seen],
                         ["ready", True, "pong"])
        self.assertEqual(overlays, 3)

    def test_network_page_loses_its_token_and_keeps_cookies_per_document(self):
        self.preview.open(self.base + "/shim.html?a=1&__zorv_nav=tok&b=2#frag")
        self.assertEqual(self.preview.ok("eval", {"expression": "window.firstSeen"})["value"],
                         f'"{self.base}/shim.html?a=1&b=2#frag"')
        self.preview.open(self.base + "/shim.html?__zorv_nav=tok#f")
        self.assertEqual(self.preview.ok("eval", {"expression": "location.href"})["value"],
                         f'"{self.base}/shim.html#f"')
        self.preview.open(self.base + "/shim.html?__zorv_navy=1&x")
        self.assertEqual(self.preview.ok("eval", {"expression": "location.search"})["value"], '"?__zorv_navy=1&x"')

        cases = [
            ("document.cookie = 'a=1; path=/; SameSite=Lax'; document.cookie", '"a=1"'),
            ("document.cookie = 'b = 2 '; document.cookie = 'a=3'; document.cookie", '"a=3; b=2"'),
            ("document.cookie = 'a=1; Max-Age=0'; document.cookie", '"b=2"'),
            ("document.cookie = 'b=2; expires=Thu, 01 Jan 1970 00:00:00 GMT'; document.cookie", '""'),
            ("document.cookie = 'solo'; document.cookie = 'c=4; max-age=60'; document.cookie", '"solo; c=4"'),
            ("typeof window.cookieStore + ' ' + ('cookieStore' in window)", '"undefined true"'),
        ]
        for expression, want in cases:
            with self.subTest(expression):
                self.assertEqual(self.preview.ok("eval", {"expression": expression})["value"], want)
        self.preview.ok("eval", {"expression": "fetch('/n/with-cookie').then(r => r.text())"})
        self.assertEqual(set(self.site.cookies_seen), {None})
        self.preview.open(self.base + "/shim.html")
        self.assertEqual(self.preview.ok("eval", {"expression": "document.cookie"})["value"], '""')


if __name__ == "__main__":
    desktop.unittest_main()
