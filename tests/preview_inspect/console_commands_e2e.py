#!/usr/bin/env python3
"""code_preview_console and code_preview_console_clear through the real program: the report of a
buffer no page has posted to, the argument checks, the clear, and batches posted over HTTP to the
file server's console endpoint as a page's recorder posts them."""

import http.client
import json
import os
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import headless  # noqa: E402

EMPTY = {"entries": [], "total": 0, "dropped": 0, "captured": False, "errorCount": 0, "warningCount": 0}


class ConsoleCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        home = headless.Home()
        cls.project = home.root / "project"
        cls.project.mkdir()
        (cls.project / "page.html").write_text("<p>page</p>")
        (cls.project / "doc.html").write_text("<!DOCTYPE html><html lang=de><head><meta charset=utf-8></head>"
                                              "<body>doc</body></html>")
        cls.session = headless.Session(home=home, extra_env={"AMBREL_HEADLESS_DIALOGS": json.dumps([str(cls.project)])})
        cls.session.__enter__()
        assert "ok" in cls.session.call("zorivu_pick_folder", {"scope": "code"})

    @classmethod
    def tearDownClass(cls):
        cls.session.__exit__(None, None, None)

    def test_a_buffer_nobody_posted_to_is_empty(self):
        for args in ({}, {"previewKey": "tab-1_A"}, {"previewKey": "a b", "level": "warn", "limit": 0},
                     {"previewKey": None, "level": None, "limit": None}, {"limit": 100000}):
            self.assertEqual(self.session.ok("code_preview_console", args), EMPTY, args)
        self.assertIsNone(self.session.ok("code_preview_console_clear", {"previewKey": "tab-1_A"}))
        self.assertIsNone(self.session.ok("code_preview_console_clear", {}))

    def test_arguments_of_the_wrong_type_fail(self):
        for args, name in (({"limit": -1}, "limit"), ({"limit": 1.5}, "limit"), ({"limit": "5"}, "limit"),
                           ({"level": 3}, "level"), ({"previewKey": 7}, "previewKey")):
            err = self.session.err("code_preview_console", args)
            self.assertIn(name, str(err), args)
        self.assertIn("previewKey", str(self.session.err("code_preview_console_clear", {"previewKey": ["x"]})))
        # Read in the order of the command table: level, limit, previewKey.
        err = str(self.session.err("code_preview_console", {"previewKey": 1, "limit": -1, "level": 2}))
        self.assertIn("level", err)
        self.assertNotIn("limit", err)


    def endpoint(self, key):
        """(port, path) of the console endpoint the page of `key` posts to."""
        url = self.session.ok("code_preview_file_url",
                              {"path": str(self.project / "page.html"), "scope": "code", "previewKey": key})
        parts = urllib.parse.urlsplit(url)
        token = parts.path.split("/")[1]
        return parts.port, f"/{token}/__zorv-preview-console/{key}"

    def post(self, key, body):
        port, path = self.endpoint(key)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        try:
            conn.request("POST", path, body=body, headers={"Content-Type": "text/plain;charset=UTF-8"})
            response = conn.getresponse()
            return response.status, response.read()
        finally:
            conn.close()

    def batch(self, key, session, top, url, entries):
        status, body = self.post(key, json.dumps({"session": session, "top": top, "url": url, "entries": entries}))
        self.assertEqual((status, body), (200, b""))

    def read(self, key, **args):
        return self.session.ok("code_preview_console", {"previewKey": key, **args})

    def test_posted_batches_are_read_back(self):
        key = "posted-1"
        page = "http://127.0.0.1:1/p.html?__zorv_nav=0a1b"
        self.batch(key, "s1", True, page, [
            {"level": "log", "text": "hello 42", "at": 12.7},
            {"level": "Warn", "text": "capital warn is a log"},
            {"level": "warn", "text": "careful"},
            {"level": "error", "text": "Uncaught boom", "at": -5, "source": "http://h/app.js", "line": 3, "column": 9},
            {"level": "info", "text": "GET /x?__zorv_nav=abc123&next=1 200"},
            {"level": "log", "text": ""},
        ])
        self.batch(key, "s1", False, "http://h/frame.html", [{"level": "debug", "text": "in a frame"}])
        report = self.read(key)
        self.assertEqual([(e["level"], e["text"]) for e in report["entries"]], [
            ("log", "hello 42"), ("log", "capital warn is a log"), ("warn", "careful"), ("error", "Uncaught boom"),
            ("info", "GET /x?__zorv_nav=&next=1 200"), ("debug", "in a frame")])
        self.assertEqual(report["entries"][0]["atMs"], 12)
        self.assertEqual(report["entries"][3], {"level": "error", "text": "Uncaught boom", "atMs": 0,
                                                "source": "http://h/app.js", "line": 3, "column": 9})
        self.assertEqual(report["entries"][5]["frameUrl"], "http://h/frame.html")
        self.assertEqual(report["pageUrl"], "http://127.0.0.1:1/p.html")
        self.assertEqual((report["total"], report["errorCount"], report["warningCount"]), (6, 1, 1))
        self.assertEqual([e["text"] for e in self.read(key, level="warn")["entries"]], ["careful", "Uncaught boom"])

        # 501 entries of a new page: the first is pushed out.
        self.batch(key, "s2", True, "http://h/two", [{"text": str(i)} for i in range(501)])
        report = self.read(key, limit=1000)
        self.assertEqual((report["total"], report["dropped"], len(report["entries"])), (500, 1, 500))
        self.assertEqual(report["entries"][0]["text"], "1")

        # A body past 4 MiB is counted, not read; one of exactly 4 MiB is read.
        status, _ = self.post(key, b"{" + b" " * (4 * 1024 * 1024 - 1) + b"}!")
        self.assertEqual(status, 200)
        self.assertEqual(self.read(key)["dropped"], 2)
        exact = json.dumps({"session": "s2", "entries": [{"text": "fits"}]}).encode()
        status, _ = self.post(key, exact + b" " * (4 * 1024 * 1024 - len(exact)))
        self.assertEqual(status, 200)
        self.assertEqual(self.read(key, limit=1)["entries"][0]["text"], "fits")

        self.assertIsNone(self.session.ok("code_preview_console_clear", {"previewKey": key}))
        self.assertEqual(self.read(key), EMPTY)

    def test_a_served_page_carries_the_scripts(self):
        url = self.session.ok("code_preview_file_url",
                              {"path": str(self.project / "doc.html"), "scope": "code", "previewKey": "tab-7"})
        parts = urllib.parse.urlsplit(url)
        conn = http.client.HTTPConnection("127.0.0.1", parts.port, timeout=30)
        try:
            conn.request("GET", parts.path + "?" + parts.query)
            response = conn.getresponse()
            page = response.read().decode()
            headers = response.getheaders()
        finally:
            conn.close()
        self.assertEqual(response.status, 200)
        self.assertEqual(dict(headers)["Accept-Ranges"], "none")
        self.assertIn("Content-Security-Policy", dict(headers))
        endpoint = "/" + parts.path.split("/")[1] + "/__zorv-preview-console/tab-7"
        self.assertEqual(page.count(endpoint), 2)
        head = "<!DOCTYPE html><html lang=de><head>"
        self.assertTrue(page.startswith(head + "\n<script>/*zorv-preview-console*/\n"), page[:200])
        console, agent = page.find("/*zorv-preview-console*/"), page.find("/*zorv-preview-agent*/")
        self.assertLess(console, agent)
        self.assertLess(agent, page.find("<meta charset=utf-8>"))
        self.assertEqual(page.count("/*zorv-preview-nav*/"), 0)
        # The inspector element comes last, after the closing html tag.
        self.assertEqual(page.find("\n<script>/*zorv-inspector*/"), page.find("</html>") + len("</html>"))
        self.assertTrue(page.endswith("\n</script>\n"))
        # The development front end's origin only in a build that serves its front end from there.
        dev = ',"http://localhost:3030"' if os.environ["AMBREL_FRONTEND_FROM_DEV_URL"] == "1" else ""
        origins = '["ambrel://localhost","http://ambrel.localhost","https://ambrel.localhost"' + dev + ']'
        self.assertEqual(page.count(origins), 2)  # the bridge and the inspector
        for placeholder in ("__ZORV_CONSOLE_ENDPOINT__", "/*zorv-host-origins*/ []", "__ZORV_NAV_PARAM__"):
            self.assertNotIn(placeholder, page)

    def test_thirteen_keys_evict_the_least_recently_used(self):
        keys = [f"evict-{i}" for i in range(13)]
        for key in keys[:12]:
            self.batch(key, "s", True, "http://h/", [{"text": "line of " + key}])
        self.read(keys[0])  # a use: keys[1] is now the least recently used
        self.batch(keys[12], "s", True, "http://h/", [{"text": "line of " + keys[12]}])
        self.assertEqual(self.read(keys[0])["total"], 1)
        self.assertEqual(self.read(keys[1]), EMPTY)
        self.assertEqual(self.read(keys[12])["total"], 1)


if __name__ == "__main__":
    headless.unittest_main()
