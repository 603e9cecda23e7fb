#!/usr/bin/env python3
"""The inspecting proxy's commands through the real program, in a network namespace of the test's
own (unshare -rnm) whose loopback also carries 10.77.0.1 ("intranet.test") and 203.0.113.7
("public.test") from a bind-mounted /etc/hosts: the target checks and probes, a loopback proxy's
URL, reuse and stop, and a network proxy to intranet.test:8080 with its navigation tokens, its
admission of requests and its tainted front port. Requests go in with curl and raw sockets."""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import headless  # noqa: E402

INSIDE = "AMBREL_PROXY_NAMESPACE"
HERE = Path(__file__).resolve().parent
CURL = shutil.which("curl")
HOSTS = """127.0.0.1 localhost
::1 localhost
10.77.0.1 intranet.test
203.0.113.7 public.test
"""
WEBKIT_TEXT = ("Diese Vorschau braucht ein aktuelles WebKit (wie in Safari 16.4, also macOS 13.3 oder neuer) oder "
               "unter Linux ein aktuelles WebKitGTK. / This preview needs a current WebKit (as in Safari 16.4, macOS "
               "13.3 or later) or, on Linux, a current WebKitGTK.")


class Upstream:
    """proxy_upstream.py on an address and port; stopped when the test ends."""

    def __init__(self, test, host="127.0.0.1", port=0):
        self.process = subprocess.Popen(["/usr/bin/python3", str(HERE / "proxy_upstream.py"), host, str(port)],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        test.addCleanup(self.process.stdout.close)
        test.addCleanup(self.process.wait)
        test.addCleanup(self.process.kill)
        self.host = host
        self.port = int(self.process.stdout.readline())

    def seen(self):
        status, body = curl(f"http://{self.host}:{self.port}/seen")
        assert status == 200, status
        return json.loads(body)


def curl(url, *headers):
    """(status, body); status 0 when the connection closed without an answer."""
    args = [CURL, "-s", "--noproxy", "*", "-o", "-", "-w", "\n%{http_code}", url]
    for header in headers:
        args += ["-H", header]
    out = subprocess.run(args, capture_output=True).stdout.decode()
    body, _, status = out.rpartition("\n")
    return int(status or 0), body


def raw(port, request: bytes) -> bytes:
    """What the front port answers to these bytes before it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(request)
        s.shutdown(socket.SHUT_WR)
        out = b""
        while chunk := s.recv(65536):
            out += chunk
        return out


def listening_ports(pid: int) -> set[int]:
    return {port for _, port in headless.listening_sockets(pid)}


def listening_addresses(pid: int) -> set[str]:
    return {address for address, _ in headless.listening_sockets(pid)}


class ProxyCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = headless.Home()
        cls.folder = cls.home.root / "G"
        cls.folder.mkdir()
        cls.page = cls.folder / "p.html"
        cls.page.write_text("<html><head></head><body>hallo</body></html>")
        env = {"AMBREL_HEADLESS_DIALOGS": json.dumps([str(cls.folder)])}
        cls.s = headless.Session(home=cls.home, extra_env=env)
        assert "ok" in cls.s.call("zorivu_pick_folder", {"scope": "code"})

    @classmethod
    def tearDownClass(cls):
        cls.s.close()
        cls.home.cleanup()

    def tearDown(self):
        self.assertEqual(self.s.ok("code_preview_inspect_stop", {}), None)

    def inspect(self, target, key=None):
        args = {"target": target}
        if key is not None:
            args["previewKey"] = key
        return self.s.call("code_preview_inspect_url", args, timeout=60)

    def probe(self, target):
        return self.s.call("code_preview_probe_upstream", {"target": target}, timeout=60)

    def file_server_port(self):
        url = self.s.ok("code_preview_file_url", {"path": str(self.page), "scope": "code"})
        return int(re.match(r"http://127\.0\.0\.1:(\d+)/", url).group(1))

    def test_targets_are_checked_before_a_proxy_starts(self):
        upstream = Upstream(self)
        front = int(re.match(r"http://127\.0\.0\.1:(\d+)/$", self.inspect(f"http://localhost:{upstream.port}/")["ok"])
                    .group(1))
        files = self.file_server_port()
        for target, text in (("ftp://192.168.1.5/x", "Nur http/https-Vorschau-URLs können inspiziert werden."),
                             ("kein url", "Ungültige Vorschau-URL."),
                             ("http://public.test/", "previewHostPublic"),
                             ("http://nowhere.test:8080/", "previewHostUnresolved"),
                             (f"http://127.0.0.1:{files}/", "previewHostOwnPort"),
                             (f"http://localhost:{front}/x", "previewHostOwnPort")):
            self.assertEqual(self.inspect(target)["err"], text, target)
            self.assertEqual(self.probe(target)["err"], text, target)
        self.assertEqual(self.s.call("code_preview_inspect_url", {})["err"],
                         "invalid args `target` for command `code_preview_inspect_url`: "
                         "command code_preview_inspect_url missing required key target")

    def test_probes_report_answers_and_challenges_of_the_network_only(self):
        local = Upstream(self)
        intranet = Upstream(self, "10.77.0.1", 8080)
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        unused = closed.getsockname()[1]
        closed.close()
        self.assertEqual(self.probe(f"http://localhost:{unused}/")["ok"], {"unreachable": True})
        self.assertEqual(self.probe(f"http://localhost:{local.port}/redirect")["ok"], {"status": 302})
        self.assertEqual(self.probe(f"http://localhost:{local.port}/basic")["ok"], {"status": 401})
        self.assertEqual(self.probe("http://intranet.test:8080/basic")["ok"], {"status": 401, "authRequired": True})
        self.assertEqual(self.probe("http://intranet.test:8080/bearer")["ok"], {"status": 401})
        # The probe goes to the target's path and query, never its fragment or user.
        self.assertEqual(self.probe("http://u:p@intranet.test:8080/app?x=1#top")["ok"], {"status": 200})
        seen = intranet.seen()[-1]
        self.assertEqual(seen["path"], "/app?x=1")
        self.assertFalse([v for k, v in seen["headers"] if k.lower() == "authorization"])

    def test_a_loopback_proxy_keeps_its_port_and_stops_on_request(self):
        upstream = Upstream(self)
        origin = f"http://localhost:{upstream.port}"
        url = self.inspect(origin + "/app?x=1#frag", "tab-1")["ok"]
        match = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/app\?x=1", url)
        self.assertIsNotNone(match, url)
        front = int(match.group(1))
        self.assertEqual(self.inspect(origin + "/other", "tab-2")["ok"], f"http://127.0.0.1:{front}/other")
        self.assertEqual(self.s.ok("code_preview_proxy_upstream", {"port": front}), origin)
        self.assertIsNone(self.s.ok("code_preview_proxy_upstream", {"port": self.file_server_port()}))
        self.assertIn("expected u16", self.s.err("code_preview_proxy_upstream", {"port": 70000}))
        status, page = curl(f"http://127.0.0.1:{front}/app")
        self.assertEqual(status, 200)

        # The page's console endpoint feeds the buffer of the key the proxy was last opened with.
        endpoint = re.search(r"/[0-9a-f]{32}/__zorv-preview-console", page)
        self.assertIsNotNone(endpoint, page)
        batch = json.dumps({"session": "s", "top": True, "url": f"http://127.0.0.1:{front}/app",
                            "entries": [{"level": "warn", "text": "from the page", "at": 1}]})
        posted = subprocess.run([CURL, "-s", "-o", "/dev/null", "-w", "%{http_code}", "--data-binary", batch,
                                 "-H", "Content-Type: text/plain", f"http://127.0.0.1:{front}{endpoint.group(0)}"],
                                capture_output=True, text=True).stdout
        self.assertEqual(posted, "200")
        texts = [e["text"] for e in self.s.ok("code_preview_console", {"previewKey": "tab-2"})["entries"]]
        self.assertEqual(texts, ["from the page"])
        self.assertEqual(self.s.ok("code_preview_console", {"previewKey": "tab-1"})["entries"], [])

        # Every listener of the program is on 127.0.0.1 (the file server may add [::1]).
        loopback = {"0100007F", "00000000000000000000000001000000"}
        self.assertTrue(set(listening_addresses(self.s.proc.pid)) <= loopback)

        # The page fetch of the assistant reaches neither port of the proxy.
        inner = listening_ports(self.s.proc.pid) - {front, self.file_server_port()}
        self.assertEqual(len(inner), 1, inner)
        for port in (front, *inner):
            refusal = self.s.call("agent_fetch_url", {"url": f"http://127.0.0.1:{port}/app"}, timeout=60)
            self.assertIn("belongs to the app's own preview", refusal.get("err", ""), refusal)

        for target in ("ftp://localhost/", "kein url", "http://localhost:1/"):
            self.assertIsNone(self.s.ok("code_preview_inspect_stop", {"target": target}))
            self.assertEqual(self.s.ok("code_preview_proxy_upstream", {"port": front}), origin, target)
        self.assertIsNone(self.s.ok("code_preview_inspect_stop", {"target": origin + "/any?path"}))
        self.assertIsNone(self.s.ok("code_preview_proxy_upstream", {"port": front}))
        self.assertEqual(curl(f"http://127.0.0.1:{front}/app")[0], 0)
        self.assertEqual(listening_ports(self.s.proc.pid), {self.file_server_port()})

    def test_a_network_proxy_admits_what_the_app_opened(self):
        upstream = Upstream(self, "10.77.0.1", 8080)
        url = self.inspect("http://intranet.test:8080/app?x=1&__zorv_nav=old#top")["ok"]
        match = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/app\?x=1&__zorv_nav=([0-9a-f]{32})", url)
        self.assertIsNotNone(match, url)
        front, opening = int(match.group(1)), match.group(2)
        data = list(self.home.root.rglob("preview-network-ports.json"))
        self.assertEqual(len(data), 1)
        self.assertIn(front, json.loads(data[0].read_text()))

        base = f"http://127.0.0.1:{front}"
        host = f"Host: 127.0.0.1:{front}"
        navigate = ("Sec-Fetch-Mode: navigate", "Sec-Fetch-Dest: document")
        cases = (
            (url, ("Sec-Fetch-Site: none", *navigate), 200),
            (base + "/app", ("Sec-Fetch-Site: none", *navigate), 403),
            (base + "/app", ("Sec-Fetch-Site: same-origin",), 200),
            (url, ("Sec-Fetch-Site: cross-site", *navigate), 200),
            (url, ("Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: no-cors", "Sec-Fetch-Dest: script"), 403),
            (base + "/app", ("Sec-Fetch-Site: cross-site", *navigate), 403),
            (base + "/app", ("Sec-Fetch-Site: same-site",), 403),
        )
        for target, headers, status in cases:
            self.assertEqual(curl(target, host, *headers)[0], status, (target, headers))
        self.assertEqual(curl(base + "/app", host), (403, WEBKIT_TEXT))
        # Only 127.0.0.1 with the front port names this proxy.
        self.assertEqual(raw(front, f"GET /app HTTP/1.1\r\nHost: localhost:{front}\r\n"
                                    "Sec-Fetch-Site: same-origin\r\n\r\n".encode()), b"")

        # Four refreshes push the opening token out; the newest is admitted.
        newest = url
        for _ in range(4):
            self.assertEqual(curl(url, host, "Sec-Fetch-Site: none", *navigate)[0], 200)
            newest = self.s.ok("code_preview_refresh_nav_token", {"url": newest})
        self.assertNotIn(opening, newest)
        self.assertEqual(newest.count("__zorv_nav="), 1)
        self.assertEqual(curl(url, host, "Sec-Fetch-Site: none", *navigate)[0], 403)
        self.assertEqual(curl(newest, host, "Sec-Fetch-Site: none", *navigate)[0], 200)
        # Opening the page again mints a fresh token for the same front port.
        again = self.inspect("http://intranet.test:8080/app")["ok"]
        self.assertTrue(again.startswith(f"{base}/app?__zorv_nav="), again)
        self.assertEqual(self.s.ok("code_preview_proxy_upstream", {"port": front}), "http://intranet.test:8080")
        self.assertEqual(self.s.err("code_preview_refresh_nav_token", {"url": f"http://localhost:{front}/app"}),
                         "previewNotOwnPage")

        # The upstream never sees a token, in the target or in the Referer.
        referer = f"Referer: {newest}"
        self.assertEqual(curl(base + "/app?y=2", host, "Sec-Fetch-Site: same-origin", referer)[0], 200)
        seen = upstream.seen()
        self.assertTrue(seen)
        for entry in seen:
            self.assertNotIn("__zorv_nav", json.dumps(entry), entry)
            self.assertEqual([v for k, v in entry["headers"] if k.lower() == "host"], ["intranet.test:8080"])
        self.assertEqual(seen[-1]["path"], "/app?y=2")

        self.assertIsNone(self.s.ok("code_preview_set_unattended_turns", {"conversationIds": ["a", "a"]}))
        self.assertIsNone(self.s.ok("code_preview_set_unattended_turns", {"conversationIds": []}))
        self.assertIsNone(self.s.ok("code_preview_inspect_stop", {"target": "http://INTRANET.test:8080/x"}))
        self.assertEqual(curl(url, host, "Sec-Fetch-Site: same-origin")[0], 0)
        self.assertIn(front, json.loads(data[0].read_text()))


if __name__ == "__main__":
    if os.environ.get(INSIDE) != "1":
        sys.exit(headless.run_in_namespace(__file__, INSIDE, HOSTS, ["10.77.0.1/32", "203.0.113.7/32"], ("curl",)))
    headless.unittest_main()
