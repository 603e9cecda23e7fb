#!/usr/bin/env python3
"""Console capture end to end: files of a granted folder opened from their preview URL in a frame
of the program's main page, as the front end shows a preview; what their recorder posts is read
back with code_preview_console."""

import os
import sys

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop  # noqa: E402
import page_host  # noqa: E402

PAGES = {
    "log.html": """<!doctype html><html><head><title>log</title></head><body>
<img src="missing.png">
<script>
console.log("hello", 42);
console.warn("careful");
console.log("x".repeat(1000));
Promise.reject(new Error("nope"));
throw new Error("boom");
</script></body></html>""",
    "flood.html": """<!doctype html><html><head></head><body><script>
for (let i = 0; i < 1000; i++) console.log("line " + i);
</script></body></html>""",
    "outer.html": """<!doctype html><html><head></head><body><script>console.log("outer");</script>
<iframe src="inner.html"></iframe></body></html>""",
    "inner.html": """<!doctype html><html><head></head><body><script>
console.log("from the frame");
</script></body></html>""",
}


class ConsoleCaptureTest(page_host.GrantedProjectCase):
    PAGES = PAGES

    def tearDown(self):
        self.wd.run("const f = document.getElementById('preview'); if (f) f.remove();")

    def ok(self, command, args):
        got = self.wd.invoke(command, args)
        self.assertEqual(got[0], "ok", got)
        return got[1]

    def show(self, name, key):
        url = self.ok("code_preview_file_url",
                      {"path": os.path.join(self.project, name), "scope": "code", "previewKey": key})
        self.wd.run("const f = document.createElement('iframe'); f.id = 'preview'; f.src = arguments[0];"
                    "document.body.appendChild(f);", url)
        return url

    def console_until(self, key, predicate, **args):
        report = {}

        def holds():
            report.update(self.ok("code_preview_console", {"previewKey": key, **args}))
            return predicate(report)
        self.assertTrue(desktop.wait_for(holds, 15), report)
        return report

    def test_a_page_reports_its_output(self):
        url = self.show("log.html", "tab-log")
        report = self.console_until("tab-log", lambda r: r.get("total", 0) >= 6)
        texts = [e["text"] for e in report["entries"]]
        self.assertEqual(report["pageUrl"], url)
        self.assertTrue(report["captured"])
        self.assertIn("hello 42", texts)
        self.assertIn("x" * 800 + "\u2026", texts)
        base = url.split("?")[0].rsplit("/", 1)[0]
        self.assertIn("Failed to load resource: " + base + "/missing.png", texts)
        uncaught = [e for e in report["entries"] if e["text"].startswith("Uncaught ")]
        self.assertEqual(len(uncaught), 1, texts)
        self.assertIn("boom", uncaught[0]["text"])
        self.assertEqual(uncaught[0]["source"], url)
        self.assertIsInstance(uncaught[0]["line"], int)
        self.assertTrue(any(t.startswith("Unhandled promise rejection: ") and "nope" in t for t in texts), texts)
        self.assertEqual(report["warningCount"], 1)
        self.assertEqual(report["errorCount"], 3)
        warn_only = self.ok("code_preview_console", {"previewKey": "tab-log", "level": "warn"})
        self.assertEqual(len(warn_only["entries"]), 4)
        self.assertEqual(warn_only["total"], report["total"])

        # A reload is a new document: the buffer holds its lines only. One more line first, so the
        # count going back to the page's own lines shows the reset (page times may repeat).
        frame = self.wd.run("return document.getElementById('preview');")
        self.wd.cmd("POST", "/frame", {"id": frame})
        self.wd.run("console.log('before the reload');")
        self.wd.cmd("POST", "/frame", {"id": None})
        self.console_until("tab-log", lambda r: r.get("total") == 7)
        self.wd.cmd("POST", "/frame", {"id": frame})
        self.wd.run("location.reload();")
        self.wd.cmd("POST", "/frame", {"id": None})
        again = self.console_until("tab-log", lambda r: r.get("total") == 6)
        self.assertNotIn("before the reload", [e["text"] for e in again["entries"]])
        self.assertEqual(again["dropped"], 0)

        self.assertIsNone(self.ok("code_preview_console_clear", {"previewKey": "tab-log"}))
        cleared = self.ok("code_preview_console", {"previewKey": "tab-log"})
        self.assertFalse(cleared["captured"])
        self.assertNotIn("pageUrl", cleared)

    def test_a_synchronous_flood_leaves_300(self):
        self.show("flood.html", "tab-flood")
        self.console_until("tab-flood", lambda r: r.get("total", 0) >= 300, limit=500)
        # A line logged later arrives after everything the flood could still have sent.
        self.wd.cmd("POST", "/frame", {"id": self.wd.run("return document.getElementById('preview');")})
        self.wd.run("console.log('marker');")
        self.wd.cmd("POST", "/frame", {"id": None})
        report = self.console_until("tab-flood", lambda r: bool(r["entries"]) and r["entries"][-1]["text"] == "marker", limit=500)
        self.assertEqual(report["total"], 301)
        self.assertEqual(report["entries"][-2]["text"], "line 299")

    def test_a_frames_lines_carry_its_url(self):
        url = self.show("outer.html", "tab-frames")
        report = self.console_until("tab-frames", lambda r: r.get("total", 0) >= 2)
        by_text = {e["text"]: e for e in report["entries"]}
        self.assertNotIn("frameUrl", by_text["outer"])
        self.assertTrue(by_text["from the frame"]["frameUrl"].endswith("/inner.html"), by_text)
        self.assertEqual(report["pageUrl"], url)


if __name__ == "__main__":
    desktop.unittest_main()
