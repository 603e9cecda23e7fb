"""The GTK back end end to end: a fixture program under its own X server, driven through
WebDriver on its main web view."""

import hashlib
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import desktop  # noqa: E402
import headless  # noqa: E402

FIXTURE = os.environ["AMBREL_GTK_FIXTURE"]


def pattern_sha256(n):
    data = bytes(((i * 31 + 7) ^ (i >> 13)) & 0xFF for i in range(n))
    return hashlib.sha256(data).hexdigest()


class FixtureCase(desktop.SessionCase):
    """Each test class drives a fixture program of its own."""

    BINARY = FIXTURE


class GtkBackendTest(FixtureCase):

    def test_answers_json_and_bytes(self):
        self.assertEqual(self.wd.invoke("echo", {"a": [1, "ü"]}), ["ok", {"a": [1, "ü"]}])
        self.assertEqual(self.wd.invoke("caller"), ["ok", ["main", "main"]])
        self.assertEqual(self.wd.invoke("nope_cmd")[0], "err")
        got = self.wd.run_async("window.ambrel.invoke('echo', new Uint8Array([1,2,3])).then(done);")
        self.assertEqual(got, 3)

    def test_channels_deliver_in_order(self):
        got = self.wd.run_async("""
const json = [], bin = [], rest = [];
const jc = new window.ambrel.Channel(m => json.push(m.i));
const bc = new window.ambrel.Channel(m => bin.push(new DataView(m).getUint32(0)));
// A handler that throws loses that message only.
const tc = new window.ambrel.Channel(m => { if (m.i === 2) throw new Error('handler failed'); rest.push(m.i); });
Promise.all([window.ambrel.invoke('json_channel', {channel: jc, count: 1000}),
             window.ambrel.invoke('bin_channel', {channel: bc, count: 100}),
             window.ambrel.invoke('json_channel', {channel: tc, count: 5})]).then(() => {
  const wait = () => (json.length < 1000 || bin.length < 100 || rest.length < 4) ? setTimeout(wait, 20)
                                                                                 : done([json, bin, rest]);
  wait();
  setTimeout(() => done([json, bin, rest]), 10000);
});""")
        self.assertEqual(got, [list(range(1000)), list(range(100)), [0, 1, 3, 4]])
        # Only the calling web view got them: the other pages' channel 1 stayed silent.
        self.wd.run_async("setTimeout(done, 300);")
        leaked = [e for e in self.wd.invoke("seen_list")[1] if "leaked" in e]
        self.assertEqual(leaked, [])

    def test_a_channel_whose_page_goes_says_so(self):
        got = self.wd.run_async("""
const seen = [];
const ch = new window.ambrel.Channel(m => seen.push(m.i));
window.ambrel.invoke('until_gone', {channel: ch});
const wait = () => seen.length < 5 ? setTimeout(wait, 20) : done(seen.length);
wait();""")
        self.assertGreaterEqual(got, 5)
        self.wd.cmd("POST", "/refresh", {})
        def gone_report():
            try:
                got = self.wd.invoke("until_gone_report")
            except RuntimeError:  # a script can still meet the page being replaced
                return {}
            return got[1] if got[0] == "ok" else {}
        headless.wait_until(lambda: gone_report().get("gone"), 5)
        report = gone_report()
        self.assertTrue(report.get("gone"), report)
        self.assertLess(report["sends"], 500)

    def test_events_reach_top_frames_only(self):
        self.assertEqual(self.wd.invoke("emit", {"n": 7}), ["ok", None])
        got = self.wd.run_async("""
const wait = () => window.received.length ? done(window.received) : setTimeout(wait, 20); wait();""")
        self.assertEqual(got, [{"n": 7}])
        seen = []
        for _ in range(100):
            seen = self.wd.invoke("seen_list")[1]
            if len(seen) >= 2:
                break
            self.wd.run_async("setTimeout(done, 50);")
        self.assertEqual(sorted(seen, key=lambda x: x["label"]),
                         [{"label": "dictation", "payload": {"n": 7}}, {"label": "quick-input", "payload": {"n": 7}}])
        child = self.wd.run("return document.getElementById('child').contentWindow.childHasBridge;")
        self.assertIs(child, False)

    def window_of(self, title):
        tree = self.display.run("xwininfo", "-root", "-tree")
        for line in tree.splitlines():
            if f'"{title}": (' in line:
                wid = line.split()[0]
                if "IsViewable" in self.display.run("xwininfo", "-id", wid):
                    return wid
        return None

    def test_overlay_windows_keep_their_records(self):
        self.assertEqual(self.wd.invoke("show", {"label": "quick-input"}), ["ok", None])
        wid = None
        for _ in range(100):
            wid = self.window_of("Schnelleingabe")
            if wid:
                break
            self.wd.run_async("setTimeout(done, 50);")
        self.assertIsNotNone(wid)
        info = self.display.run("xwininfo", "-id", wid)
        self.assertIn("Width: 600", info)
        self.assertIn("Height: 132", info)
        hints = self.display.run("xprop", "-id", wid, "WM_NORMAL_HINTS")
        self.assertIn("program specified minimum size: 600 by 132", hints)
        self.assertIn("program specified maximum size: 600 by 132", hints)
        state = self.display.run("xprop", "-id", wid, "_NET_WM_STATE")
        self.assertIn("_NET_WM_STATE_ABOVE", state)
        self.assertIn("_NET_WM_STATE_SKIP_TASKBAR", state)
        motif = self.display.run("xprop", "-id", wid, "_MOTIF_WM_HINTS")
        # flags, functions, decorations: decorations 0 means no frame and no title bar.
        self.assertRegex(motif, r"= 0x2, 0x[0-9a-f]+, 0x0")

        active_before = self.display.run("xprop", "-root", "_NET_ACTIVE_WINDOW")
        self.assertEqual(self.wd.invoke("show", {"label": "dictation"}), ["ok", None])
        dictation = None
        for _ in range(100):
            dictation = self.window_of("Diktat")
            if dictation:
                break
            self.wd.run_async("setTimeout(done, 50);")
        self.assertIsNotNone(dictation)
        self.wd.run_async("setTimeout(done, 300);")
        active = self.display.run("xprop", "-root", "_NET_ACTIVE_WINDOW")
        self.assertNotIn(str(int(dictation, 16)), active)
        self.assertNotIn(dictation, active)
        self.assertEqual(active, active_before)

    def test_framed_foreign_page_has_no_bridge_and_is_refused(self):
        with desktop.serve_page("127.0.0.1", desktop.FOREIGN_PAGE) as port:
            bridge, answers = desktop.answers_of_framed_page(self.wd, f"http://127.0.0.1:{port}/frame.html")
        self.assertIs(bridge, False)
        self.assertEqual(answers, ['"Command linux_session_type not allowed by ACL"',
                                   '"Command plugin:app|version not allowed by ACL"'])


class WindowListTest(FixtureCase):
    """In a program of its own: the window list while threads and pages use it at once."""

    def test_main_shown_and_hidden_from_eight_threads_while_panels_come_and_go(self):
        got = self.wd.run_async("""
const invoke = window.ambrel.invoke;
(async () => {
  await invoke('toggle_main', {threads: 8});
  let made = 0;
  // The list grows past its first sizes and shrinks again, three times over.
  for (let round = 0; round < 3; round++) {
    const labels = [];
    for (let i = 0; i < 14; i++) {
      const label = 'panel-' + made++;
      labels.push(label);
      await invoke('plugin:webview|create_webview_window',
                   {options: {label, url: '/blank.html', title: label, width: 120, height: 90}});
    }
    for (const label of labels) await invoke('plugin:window|close', {label});
  }
  done(['ok', await invoke('toggle_main_stop')]);
})().catch(e => done(['err', String(e)]));""")
        self.assertEqual(got[0], "ok", got)
        self.assertGreater(got[1]["rounds"], 0)
        self.assertEqual(got[1]["failures"], 0)
        windows = None
        for _ in range(100):
            windows = self.wd.invoke("plugin:window|get_all_windows")
            if windows == ["ok", ["main", "quick-input", "dictation"]]:
                break
            self.wd.run_async("setTimeout(done, 50);")
        self.assertEqual(windows, ["ok", ["main", "quick-input", "dictation"]])
        visible = None
        for _ in range(100):
            visible = self.wd.invoke("plugin:window|is_visible", {"label": "main"})
            if visible == ["ok", True]:
                break
            self.wd.run_async("setTimeout(done, 50);")
        self.assertEqual(visible, ["ok", True])


class LargeAnswerTest(FixtureCase):
    """In a program of its own: a 150 MB answer leaves the web process busy for a while."""

    def test_large_raw_answers_come_over_loopback_under_the_programs_policy(self):
        self.wd.cmd("POST", "/url", {"url": "ambrel://localhost/policy.html"})
        self.assertEqual(self.wd.run("return document.title;"), "policy")
        got = self.wd.run_async("""
const loopback = () => performance.getEntriesByType('resource').map(e => e.name)
  .filter(n => n.startsWith('http://127.0.0.1:'));
const seen = [];
document.addEventListener('securitypolicyviolation', e => seen.push(e.effectiveDirective));
(async () => {
  const out = [];
  for (const size of arguments[0]) {
    const buf = await window.ambrel.invoke('big', {size});
    const digest = await crypto.subtle.digest('SHA-256', buf);
    out.push([size, buf instanceof ArrayBuffer, buf.byteLength, loopback().length,
              Array.from(new Uint8Array(digest)).map(b => b.toString(16).padStart(2, '0')).join('')]);
  }
  done([out, seen]);
})().catch(e => done(['err', String(e), seen]));""", [1024 * 1024, 8 * 1024 * 1024, 3 * 1024 * 1024])
        small, large, next_large = (1024 * 1024, 8 * 1024 * 1024, 3 * 1024 * 1024)
        self.assertEqual(got, [[[small, True, small, 0, pattern_sha256(small)],
                                [large, True, large, 1, pattern_sha256(large)],
                                [next_large, True, next_large, 2, pattern_sha256(next_large)]], []])
        self.wd.cmd("POST", "/url", {"url": "ambrel://localhost/"})

    def test_the_policy_admits_no_other_loopback_port(self):
        # A local service that would answer any page: only the policy stands in the way.
        import http.server
        import threading
        hits = []

        class Service(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                hits.append(self.path)
                self.send_response(200)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Service)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        self.wd.cmd("POST", "/url", {"url": "ambrel://localhost/policy.html"})
        self.assertEqual(self.wd.run("return document.title;"), "policy")
        got = self.wd.run_async("""
const seen = [];
document.addEventListener('securitypolicyviolation', e => seen.push([e.effectiveDirective, e.blockedURI]));
(async () => {
  const other = await fetch(arguments[0]).then(r => r.text(), e => 'refused');
  // The endpoint's own port stays open to the page.
  const buf = await window.ambrel.invoke('big', {size: 4 * 1024 * 1024});
  setTimeout(() => done([other, buf.byteLength, seen]), 100);
})().catch(e => done(['err', String(e), seen]));""", f"http://127.0.0.1:{server.server_port}/probe")
        self.assertEqual(got, ["refused", 4 * 1024 * 1024,
                               [["connect-src", f"http://127.0.0.1:{server.server_port}/probe"]]])
        self.assertEqual(hits, [])
        self.wd.cmd("POST", "/url", {"url": "ambrel://localhost/"})

    def test_large_raw_answer_arrives_whole(self):
        # It comes in four pieces fetched side by side, each into its place.
        size = 150 * 1024 * 1024
        got = self.wd.run_async("""
const loopback = () => performance.getEntriesByType('resource').map(e => e.name)
  .filter(n => n.startsWith('http://127.0.0.1:'));
const before = loopback().length;
window.ambrel.invoke('big', {size: arguments[0]}).then(async buf => {
  const digest = await crypto.subtle.digest('SHA-256', buf);
  done([buf instanceof ArrayBuffer, buf.byteLength, loopback().slice(before).map(n => n.slice(-2)).sort(),
        Array.from(new Uint8Array(digest)).map(b => b.toString(16).padStart(2, '0')).join('')]);
}, e => done(['err', String(e)]));""", size)
        self.assertEqual(got, [True, size, ["/0", "/1", "/2", "/3"], pattern_sha256(size)])


if __name__ == "__main__":
    unittest.main()
