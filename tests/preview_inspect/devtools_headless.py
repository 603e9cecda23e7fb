#!/usr/bin/env python3
"""The inspector-window command through the headless program, in a network namespace of the
test's own (10.77.0.1 "intranet.test" on its loopback): pages that are not ours are refused
before anything starts, a proxy's inner port and a network proxy's outdated navigation token
included; one of ours gets the framework's window error, as there is no window system."""

import functools
import http.server
import json
import os
import re
import sys
import threading
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "e2e"))
import headless  # noqa: E402

INSIDE = "AMBREL_DEVTOOLS_NAMESPACE"
HOSTS = "127.0.0.1 localhost\n::1 localhost\n10.77.0.1 intranet.test\n"
WINDOW_ERROR = "not supported without a window system"
NOT_OURS = "previewNotOwnPage"


class DevtoolsHeadless(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = headless.Home()
        cls.folder = cls.home.root / "G"
        cls.folder.mkdir()
        (cls.folder / "p.html").write_text("<html><body>p</body></html>")
        env = {"AMBREL_HEADLESS_DIALOGS": json.dumps([str(cls.folder)])}
        cls.s = headless.Session(home=cls.home, extra_env=env)
        assert "ok" in cls.s.call("zorivu_pick_folder", {"scope": "code"})
        handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=str(cls.folder))
        cls.upstreams = [http.server.ThreadingHTTPServer((address, port), handler)
                         for address, port in (("127.0.0.1", 0), ("10.77.0.1", 8080))]
        for upstream in cls.upstreams:
            threading.Thread(target=upstream.serve_forever, daemon=True).start()

    @classmethod
    def tearDownClass(cls):
        for upstream in cls.upstreams:
            upstream.shutdown()
            upstream.server_close()
        cls.s.close()
        cls.home.cleanup()

    def open(self, url):
        answer = self.s.call("code_preview_open_devtools", {"url": url, "title": "T"}, timeout=60)
        return answer.get("err", answer)

    def test_file_server_pages(self):
        url = self.s.ok("code_preview_file_url", {"path": str(self.folder / "p.html"), "scope": "code"})
        port = int(url.split(":")[2].split("/")[0])
        rest = url[url.index("/", len("http://")):]
        for refused in (f"http://localhost:{port}{rest}", f"https://127.0.0.1:{port}{rest}",
                        f"http://u:p@127.0.0.1:{port}{rest}", f"http://127.0.0.1:{self.upstreams[0].server_port}/",
                        "nonsense"):
            self.assertEqual(self.open(refused), NOT_OURS, refused)
        self.assertEqual(self.open(url), WINDOW_ERROR)

    def test_proxy_pages(self):
        target = f"http://localhost:{self.upstreams[0].server_port}/"
        front = int(re.match(r"http://127\.0\.0\.1:(\d+)/", self.s.ok("code_preview_inspect_url",
                                                                      {"target": target})).group(1))
        files = int(self.s.ok("code_preview_file_url", {"path": str(self.folder / "p.html"),
                                                        "scope": "code"}).split(":")[2].split("/")[0])
        inner = {port for _, port in headless.listening_sockets(self.s.proc.pid)} - {front, files}
        self.assertEqual(len(inner), 1, inner)
        self.assertEqual(self.open(f"http://127.0.0.1:{front}/p.html"), WINDOW_ERROR)
        self.assertEqual(self.open(f"http://127.0.0.1:{inner.pop()}/p.html"), NOT_OURS)

        opening = self.s.ok("code_preview_inspect_url", {"target": "http://intranet.test:8080/p.html"})
        network_front = int(re.match(r"http://127\.0\.0\.1:(\d+)/", opening).group(1))
        self.assertEqual(self.open(opening), WINDOW_ERROR)
        self.assertEqual(self.open(f"http://127.0.0.1:{network_front}/p.html"), NOT_OURS)  # no token
        newest = opening
        for _ in range(4):
            newest = self.s.ok("code_preview_refresh_nav_token", {"url": newest})
        self.assertEqual(self.open(opening), NOT_OURS)  # outdated
        self.assertEqual(self.open(newest), WINDOW_ERROR)

        self.assertIsNone(self.s.ok("code_preview_inspect_stop", {}))
        self.assertEqual(self.open(f"http://127.0.0.1:{front}/p.html"), NOT_OURS)


if __name__ == "__main__":
    if os.environ.get(INSIDE) != "1":
        sys.exit(headless.run_in_namespace(__file__, INSIDE, HOSTS, ["10.77.0.1/32"]))
    headless.unittest_main()
