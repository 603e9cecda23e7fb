"""The http plugin through the headless program against loopback servers."""

import base64
import hashlib
import json
import os
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import headless  # noqa: E402
from net_servers import HttpServer  # noqa: E402
import http_server  # noqa: E402


def expected_body(n):
    return b"".join(http_server.pattern(n))


class Page:
    """Calls in turn on one program, as a page awaiting each call does; keeps events and channels."""

    def __init__(self, session):
        self.s = session
        self.channels = session.channels
        self.events = session.events

    @property
    def next_id(self):
        """The id of the latest call."""
        return self.s.last_id

    def call(self, cmd, args=None, window="main"):
        return self.s.call(cmd, args or {}, window=window)

    def fetch(self, args, window="main"):
        got = self.call("plugin:http|fetch", args, window)
        if "err" in got:
            return got
        return self.call("plugin:http|fetch_send", {"rid": got["ok"]}), got["ok"]


class HttpPluginTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.main = HttpServer("127.0.0.1")
        cls.other = HttpServer("127.0.0.2")

    @classmethod
    def tearDownClass(cls):
        cls.main.stop()
        cls.other.stop()

    def session(self, **kwargs):
        s = headless.Session(**kwargs)
        self.addCleanup(s.__exit__, None, None, None)
        return Page(s)

    def test_chunked_body_reaches_the_channel_whole(self):
        page = self.session()
        n = 10 * 1024 * 1024
        (head, rid) = page.fetch({"url": self.main.url(f"/body?n={n}&chunked=1")})
        self.assertEqual(head["ok"]["status"], 200)
        self.assertEqual(head["ok"]["statusText"], "OK")
        self.assertIn(["Transfer-Encoding", "chunked"], head["ok"]["headers"])
        done = page.call("plugin:http|fetch_read_body", {"rid": rid, "streamChannel": {"$channel": 7}})
        self.assertEqual(done, {"id": page.next_id, "ok": None})
        messages = page.channels[7]
        self.assertEqual(messages[-1], {"channel": 7, "bytes": ""})  # the end
        self.assertTrue(all(m["bytes"] for m in messages[:-1]))
        body = b"".join(base64.b64decode(m["bytes"]) for m in messages)
        self.assertEqual(len(body), n)
        self.assertEqual(hashlib.sha256(body).hexdigest(), hashlib.sha256(expected_body(n)).hexdigest())
        # The request is gone once its body is read.
        gone = page.call("plugin:http|fetch_send", {"rid": rid})
        self.assertEqual(gone["err"], f"resource id {rid} is invalid")

    def test_scope_refuses_other_hosts_and_redirect_hops(self):
        page = self.session()
        outside = self.other.url("/")
        got = page.call("plugin:http|fetch", {"url": outside})
        self.assertEqual(got["err"], f"url not allowed on the configured scope: {outside}")
        # An allowed URL that redirects outside is refused at the hop, before any request is sent there.
        redirect = self.main.url("/redirect?to=" + urllib.parse.quote(outside, safe=""))
        head, _ = page.fetch({"url": redirect})
        self.assertEqual(head["err"], f"url not allowed on the configured scope: {outside}")
        self.assertEqual(self.other.requests(), [])
        # Inside the scope, redirects are followed.
        head, _ = page.fetch({"url": self.main.url("/redirect?to=%2Fhello")})
        self.assertEqual(head["ok"]["status"], 200)
        self.assertEqual(head["ok"]["url"], self.main.url("/hello"))
        # Not from the overlay windows at all.
        refused = page.call("plugin:http|fetch", {"url": self.main.url("/hello")}, window="quick-input")
        self.assertEqual(refused["err"], "Command plugin:http|fetch not allowed by ACL")

    def test_header_line_breaks_are_refused(self):
        page = self.session()
        for headers in ({"X-A": "1\r\nX-Injected: 2"}, [["X-A\nB", "1"]], [["X-A", "a\rb"]]):
            got = page.call("plugin:http|fetch", {"url": self.main.url("/echo"), "headers": headers})
            self.assertIn("err", got, headers)
            self.assertTrue(got["err"].startswith("invalid HTTP header"), got)
        head, rid = page.fetch({"url": self.main.url("/echo"), "method": "POST", "body": "hi",
                                "headers": [["X-A", "1"], ["Content-Type", "text/plain"]]})
        self.assertEqual(head["ok"]["status"], 200)
        page.call("plugin:http|fetch_read_body", {"rid": rid, "streamChannel": {"$channel": 3}})
        doc = json.loads(b"".join(base64.b64decode(m["bytes"]) for m in page.channels[3]))
        self.assertEqual(doc["method"], "POST")
        self.assertEqual(doc["body"], "hi")
        self.assertEqual(doc["headers"]["x-a"], "1")

    def test_localhost_goes_to_loopback_past_a_proxy(self):
        proxy = HttpServer("127.0.0.1")
        self.addCleanup(proxy.stop)
        proxy_env = {"http_proxy": proxy.url(), "HTTP_PROXY": proxy.url(), "all_proxy": proxy.url(), "no_proxy": None}
        page = self.session(extra_env=proxy_env)
        for host in ("localhost", "app.localhost"):
            head, _ = page.fetch({"url": f"http://{host}:{self.main.port}/hello"})
            self.assertEqual(head["ok"]["status"], 200, head)
            self.assertIn(["X-Test", "1"], head["ok"]["headers"])
        # Loopback addresses skip the proxy as well.
        head, _ = page.fetch({"url": self.main.url("/hello")})
        self.assertEqual(head["ok"]["status"], 200, head)
        self.assertEqual(proxy.requests(), [])
        self.assertIn(f"app.localhost:{self.main.port} /hello", self.main.requests())

    def test_cancel(self):
        page = self.session()
        got = page.call("plugin:http|fetch", {"url": self.main.url("/hello")})
        rid = got["ok"]
        self.assertEqual(page.call("plugin:http|fetch_cancel", {"rid": rid})["ok"], None)
        self.assertEqual(page.call("plugin:http|fetch_send", {"rid": rid})["err"], f"resource id {rid} is invalid")
        # Cancelling a body being read ends its read with the cancellation.
        head, rid = page.fetch({"url": self.main.url("/body?n=400000000")})
        page.s.send({"id": 900, "cmd": "plugin:http|fetch_read_body", "args": {"rid": rid, "streamChannel": {"$channel": 9}}},
                    {"id": 901, "cmd": "plugin:http|fetch_cancel_body", "args": {"rid": rid}})
        answers = {i: page.s.answer(i) for i in (900, 901)}
        self.assertEqual(answers[901], {"id": 901, "ok": None})
        self.assertEqual(answers[900], {"id": 900, "err": "request cancelled"})

if __name__ == "__main__":
    unittest.main()
