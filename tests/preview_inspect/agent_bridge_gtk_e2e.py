"""The agent bridge in the real engine: a preview framed by the program's main page answers
outline, eval, network, click and fill requests; other windows get no answer."""

import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
sys.path.insert(0, HERE)
import desktop  # noqa: E402
import page_host  # noqa: E402

OUTLINE_PAGE = """<!doctype html><html><head><title>Fixture</title></head><body>
<h2>Settings</h2>
<nav><a href="/docs/intro?x=1#top">Docs</a></nav>
<label for="user">User name</label><input id="user" value="ada">
<input type="checkbox" id="agree" checked aria-label="Agree">
<input type="password" id="pw" value="secret" placeholder="Password">
<button disabled>Send</button>
<p>Plain words here.</p>
<a>no href</a>
<img alt="" src="data:image/gif;base64,R0lGODlhAQABAAAAACw=">
<div hidden><button>Hidden</button></div>
<span style="visibility:hidden"><button>Ghost</button></span><i></i>
<a href="http://localhost:1/x y">Out</a>
</body></html>"""

OUTLINE = [
    '- heading "Settings" [level=2] [uid=e1]',
    "- navigation [uid=e2]:",
    '  - link "Docs" [href="/docs/intro?x=1#top"] [uid=e3]',
    '- text: "User name"',
    '- textbox "User name" [value="ada"] [uid=e4]',
    '- checkbox "Agree" [checked] [uid=e5]',
    '- textbox "Password" [value="\u2022\u2022\u2022\u2022"] [uid=e6]',
    '- button "Send" [disabled] [uid=e7]',
    '- paragraph [uid=e8]: "Plain words here."',
    '- text: "no href"',
    '- link "Out" [href="http://localhost:1/x%20y"] [uid=e9]',
]

# What the engine decides: boxless wrappers, hidden classes, white space of every kind and in-page
# links against a base address, escaped or not; quotes in names and nesting; what the page's
# attributes hide, whatever its style says.
ENGINE_PAGE = """<!doctype html><html><head><base href="/docs/guide/"><style>.gone{display:none}</style></head><body>
<div style="display:contents"><button>Inside contents</button></div>
<div class="gone"><button>Gone</button></div>
<h3>
   Spaced\t\ttitle\u00a0here  </h3>
<p>one space</p>
<a href="#part-2.x_y~z">Part</a>
<a href="#a b">Escaped</a>
<a href="#">Empty</a>
<a href="?q=1#frag">Query</a>
<button>Say "hi"</button>
<ul><li><a href="#x">Deep</a></li></ul>
<div aria-hidden="true"><button>Muted</button></div>
<p hidden style="display:block">Hidden though shown</p>
</body></html>"""

ENGINE_OUTLINE = [
    '- button "Inside contents" [uid=e1]',
    '- heading "Spaced title here" [level=3] [uid=e2]',
    '- paragraph [uid=e3]: "one space"',
    '- link "Part" [href="/docs/guide/#part-2.x_y~z"] [uid=e4]',
    '- link "Escaped" [href="/docs/guide/#a%20b"] [uid=e5]',
    '- link "Empty" [href="/docs/guide/#"] [uid=e6]',
    '- link "Query" [href="/docs/guide/?q=1#frag"] [uid=e7]',
    '- button "Say \\"hi\\"" [uid=e8]',
    "- list [uid=e9]:",
    "  - listitem [uid=e10]:",
    '    - link "Deep" [href="/docs/guide/#x"] [uid=e11]',
]

# Requests of every kind, then a message to the parent once the page has read them all.
NETWORK_PAGE = """<!doctype html><html><head></head><body>
<img src="/missing.png">
<script>
window.addEventListener('load', async () => {
  const big = await fetch('/big.json'); await big.text();
  const sse = await fetch('/events'); await sse.text();
  await new Promise(r => { const x = new XMLHttpRequest(); x.open('get', '/text.txt'); x.onloadend = r; x.send(); });
  await fetch('/__zorv-preview-console/own');
  await fetch('/n/last', {method: 'post'}).catch(() => {});
  setTimeout(() => parent.postMessage('fixture-done', '*'), 0);
});
</script></body></html>"""

ACTION_PAGE = """<!doctype html><html><head><style>body{margin:0}</style></head><body>
<div id="banner" style="position:fixed;left:0;top:0;width:100%;height:150px;z-index:5;background:#ddd">Banner</div>
<button id="under" style="margin-top:40px" onclick="window.clicks=(window.clicks||0)+1">Under</button>
<button id="off" disabled>Off</button>
<select id="sel">""" + "".join(f"<option value=\"v{i}\">Option {i}</option>" for i in range(1, 21)) + """</select>
<input type="checkbox" id="box">
<input type="password" id="pw">
<input id="name" readonly value="fixed">
<div id="plain">plain</div>
<div id="editor" contenteditable="true">old</div>
<textarea id="notes" class="big wide" style="width:200px;height:50px"></textarea>
</body></html>"""

# Set up before the frame loads, so the page's message cannot be missed.
WAIT_FOR_FIXTURE = """
window.fixtureWait = new Promise(r => window.addEventListener('message', function on(e) {
  if (e.data === 'fixture-done') { window.removeEventListener('message', on); r(true); }
}));
"""


class AgentBridgeTest(page_host.PreviewCase):
    @classmethod
    def add_pages(cls, site):
        site.page("/outline.html", OUTLINE_PAGE)
        site.page("/actions.html", ACTION_PAGE)
        site.page("/engine.html", ENGINE_PAGE)
        site.page("/network.html", NETWORK_PAGE)
        site.page("/plain.html", "<!doctype html><html><head></head><body><p>x</p></body></html>")
        site.raw("/big.json", json.dumps("x" * 50000), "application/json")
        site.raw("/events", "data: one\n\n", "text/event-stream")
        site.raw("/text.txt", "plain text body", "text/plain")

    def test_snapshot_outlines_the_page_with_element_ids(self):
        self.preview.open(self.base + "/outline.html")
        result = self.preview.ok("snapshot")
        self.assertEqual(result["lines"], OUTLINE)
        self.assertEqual(result["title"], "Fixture")
        self.assertFalse(result["truncated"])
        self.assertEqual(result["url"], self.base + "/outline.html")
        self.assertEqual(sorted(result["viewport"]), ["height", "scrollHeight", "scrollY", "width"])
        limited = self.preview.ok("snapshot", {"maxLines": 5})
        self.assertEqual(limited["lines"], OUTLINE)  # kept at 20 at least
        self.assertEqual(self.preview.error("snapshot", {"selector": "nav >"})[:18], "Invalid selector: ")
        self.assertEqual(self.preview.error("snapshot", {"selector": "#none"}),
                         "No element matches the selector #none.")

    def test_snapshot_keeps_what_the_engine_says(self):
        self.preview.open(self.base + "/engine.html")
        self.assertEqual(self.preview.ok("snapshot")["lines"], ENGINE_OUTLINE)

    def test_replies_go_to_our_origin_and_unknown_operations_fail(self):
        self.preview.open(self.base + "/plain.html")
        origin, reply = self.preview.call("reload")
        self.assertEqual(origin, self.base)
        self.assertEqual(reply["source"], "zorv-preview-agent")
        self.assertEqual((reply["ok"], reply["error"]), (False, "Unknown operation reload."))

    def test_eval(self):
        self.preview.open(self.base + "/plain.html")
        cases = [
            ("1+2", {"type": "number", "value": "3", "truncated": False}),
            ("Promise.resolve({a: 1, b: [2, 'x']})", {"type": "object", "value": '{"a":1,"b":[2,"x"]}',
                                                       "truncated": False}),
            ("void 0", {"type": "undefined"}),
            ("'y'.repeat(9000)", {"type": "string", "value": '"' + "y" * 7999 + "\u2026", "truncated": True}),
            ("const o = {f() {}}; o.self = o; o", {"type": "object", "value": '{"f":"[function f]","self":"[circular]"}',
                                                   "truncated": False}),
            ("document.querySelector('p')", {"type": "object", "value": '"[element <p> paragraph]"',
                                              "truncated": False}),
        ]
        for expression, want in cases:
            with self.subTest(expression):
                self.assertEqual(self.preview.ok("eval", {"expression": expression}), want)
        self.assertEqual(self.preview.error("eval", {"expression": "(() => { throw new Error('boom'); })()"}),
                         "The expression threw: boom")
        self.assertEqual(self.preview.error("eval", {"expression": "Promise.reject(new Error('nope'))"}),
                         "The promise rejected: nope")

    def test_network_lists_requests_with_bounded_bodies(self):
        self.wd.run(WAIT_FOR_FIXTURE)
        self.preview.open(self.base + "/network.html")
        self.assertTrue(self.wd.run_async("window.fixtureWait.then(done);"))
        listing = self.preview.ok("network")
        by_url = {item["url"].replace(self.base, ""): item for item in listing["requests"]}
        self.assertNotIn("/__zorv-preview-console/own", by_url)
        big = by_url["/big.json"]
        self.assertEqual((big["type"], big["method"], big["status"], big["hasBody"]), ("fetch", "GET", 200, True))
        body = self.preview.ok("network", {"requestId": big["id"]})["request"]["body"]
        self.assertEqual(len(body), 20001)
        self.assertTrue(body.endswith("\u2026"))
        self.assertEqual(by_url["/events"]["hasBody"], False)
        xhr = by_url["/text.txt"]
        self.assertEqual((xhr["type"], xhr["method"], xhr["hasBody"]), ("xhr", "GET", True))
        self.assertEqual(self.preview.ok("network", {"requestId": xhr["id"]})["request"]["body"], "plain text body")
        image = by_url["/missing.png"]
        self.assertEqual((image["type"], image["error"]), ("img", "Failed to load."))
        self.assertEqual(by_url["/n/last"]["method"], "POST")
        self.assertEqual(by_url["/network.html"]["type"], "document")
        failed = self.preview.ok("network", {"filter": "failed", "grep": "nothing-matches"})
        self.assertIn("/missing.png", [i["url"].replace(self.base, "") for i in failed["requests"]])
        self.assertEqual(failed["failed"], len(failed["requests"]))
        grep = self.preview.ok("network", {"grep": "BIG.JSON"})["requests"]
        self.assertEqual([i["url"] for i in grep], [self.base + "/big.json"])

    def test_the_ring_keeps_the_last_300_fetches(self):
        self.preview.open(self.base + "/plain.html")
        self.wd.run_async("""
const w = document.getElementById('preview').contentWindow;
window.addEventListener('message', function on(e) {
  if (e.data && e.data.id === 'flood') { window.removeEventListener('message', on); done(e.data.ok); }
});
w.postMessage({source: 'zorv-preview-agent-host', id: 'flood', op: 'eval', args: {expression:
  "Promise.all(Array.from({length: 301}, (_, i) => fetch('/n/' + i).then(r => r.text()))).then(() => 1)"}}, '*');
""")
        listing = self.preview.ok("network", {"limit": 500})
        self.assertEqual(listing["dropped"], 1)
        self.assertEqual(len(listing["requests"]), 200)
        self.assertEqual(len(self.preview.ok("network", {"limit": 0})["requests"]), 50)
        self.assertEqual(self.preview.error("network", {"requestId": "r1"}),
                         "No recorded request with id r1 (only fetch and XHR calls keep their response body, "
                         "and only the last 300).")
        self.assertEqual(self.preview.ok("network", {"requestId": "r2"})["request"]["url"], self.base + "/n/1")

    def test_click_reaches_a_covered_button_and_names_the_cover(self):
        self.preview.open(self.base + "/actions.html")
        result = self.preview.ok("click", {"selector": "#under"})
        self.assertEqual(result, {"clicked": '<button#under> button "Under"', "matches": 1,
                                  "urlBefore": self.base + "/actions.html", "coveredBy": '<div#banner> "Banner"'})
        self.assertEqual(self.preview.ok("eval", {"expression": "window.clicks"})["value"], "1")
        self.preview.ok("click", {"role": "button", "name": "under", "doubleClick": True})
        self.assertEqual(self.preview.ok("eval", {"expression": "window.clicks"})["value"], "3")

    def test_action_refusals(self):
        self.preview.open(self.base + "/actions.html")
        options = ", ".join(f'"Option {i}"' for i in range(1, 16))
        cases = [
            ("click", {"selector": "#off"}, 'The element <button#off> button "Off" is disabled.'),
            ("fill", {"selector": "#sel", "value": "zzz"}, f'No option matches "zzz". Options: {options}.'),
            ("fill", {"selector": "#name", "value": "x"}, "The element <input#name> textbox cannot be edited."),
            ("fill", {"selector": "#plain", "value": "x"},
             'The element <div#plain> "plain" is not an input, textarea, select or editable field.'),
            ("click", {"uid": "e999"}, "Unknown uid e999. Take a new previewSnapshot and use its uids."),
            ("click", {"role": "button", "name": "Nope"},
             'No element with role button and name "Nope". Take a previewSnapshot to see what is there.'),
            ("click", {}, "Name the element by uid (from previewSnapshot), selector, or role and name."),
        ]
        for op, args, text in cases:
            with self.subTest(op=op, args=args):
                self.assertEqual(self.preview.error(op, args), text)

    def test_fill(self):
        self.preview.open(self.base + "/actions.html")
        self.assertEqual(self.preview.ok("fill", {"selector": "#box", "value": "Yes"})["checked"], True)
        self.assertEqual(self.preview.ok("fill", {"selector": "#box", "value": "no"})["checked"], False)
        self.assertEqual(self.preview.ok("fill", {"selector": "#pw", "value": "hunter2"})["value"], "\u2022\u2022\u2022\u2022")
        self.assertEqual(self.preview.ok("eval", {"expression": "document.getElementById('pw').value"})["value"],
                         '"hunter2"')
        self.assertEqual(self.preview.ok("fill", {"selector": "#sel", "value": " option 7 "})["value"], "v7")

    def test_inspect(self):
        self.preview.open(self.base + "/actions.html")
        result = self.preview.ok("inspect", {"selector": "textarea"})
        self.assertEqual([result[k] for k in ("element", "tag", "id", "className", "text", "matches", "visible")],
                         ["<textarea#notes> textbox", "textarea", "notes", "big wide", "", 1, True])
        # (WebDriver hands objects back with their keys in an order of its own.)
        self.assertEqual(sorted(result["styles"]), sorted(["display", "position", "color", "background-color", "font-family",
                                                  "font-size", "font-weight", "line-height", "text-align", "margin",
                                                  "padding", "border", "border-radius", "width", "height", "opacity",
                                                  "visibility", "z-index"]))
        self.assertEqual(result["styles"]["width"], "200px")
        self.assertEqual(sorted(result["rect"]), ["height", "width", "x", "y"])
        chosen = self.preview.ok("inspect", {"role": "button", "styles": ["color", "display"]})
        self.assertEqual((chosen["element"], chosen["matches"], sorted(chosen["styles"])),
                         ('<button#under> button "Under"', 2, ["color", "display"]))
        self.assertNotIn("id", self.preview.ok("inspect", {"selector": "body"}))

    def test_fill_announces_the_change_to_the_page(self):
        self.preview.open(self.base + "/actions.html")
        self.preview.ok("eval", {"expression": "window.seen = []; ['input', 'change'].forEach(t => document"
                                               ".getElementById('notes').addEventListener(t, e => seen.push(t + ':' +"
                                               " e.target.value)))"})
        self.assertEqual(self.preview.ok("fill", {"selector": "#notes", "value": "hello"})["value"], "hello")
        self.assertEqual(self.preview.ok("eval", {"expression": "seen"})["value"], '["input:hello","change:hello"]')
        self.assertEqual(self.preview.ok("fill", {"selector": "#editor", "value": "new text"}),
                         {"filled": "<div#editor> textbox", "matches": 1, "value": "new text"})
        self.assertEqual(self.preview.ok("eval", {"expression": "document.getElementById('editor').textContent"})
                         ["value"], '"new text"')

    def test_snapshot_uids_expire(self):
        self.preview.open(self.base + "/outline.html")
        self.preview.ok("snapshot")
        self.preview.ok("eval", {"expression": "document.querySelector('nav').remove()"})
        self.assertEqual(self.preview.error("click", {"uid": "e3"}),
                         "The element e3 is no longer on the page. Take a new previewSnapshot.")
        self.preview.ok("snapshot")
        self.assertEqual(self.preview.error("click", {"uid": "e8"}),
                         "Unknown uid e8. Take a new previewSnapshot and use its uids.")


if __name__ == "__main__":
    desktop.unittest_main()
