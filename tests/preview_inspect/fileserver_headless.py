#!/usr/bin/env python3
"""The preview file server through the real program: a granted page's URL from
code_preview_file_url, fetched with curl under each Host value, and the program's listening
sockets, which must all be on loopback."""

import json
import os
import re
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "e2e"))
import headless  # noqa: E402

CURL = shutil.which("curl")


class FileServerHeadless(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = headless.Home()
        cls.folder = cls.home.root / "G"
        cls.folder.mkdir()
        cls.page = cls.folder / "My Page ä.html"
        cls.page.write_text("<html><head></head><body>hallo</body></html>")
        env = {"AMBREL_HEADLESS_DIALOGS": json.dumps([str(cls.folder)])}
        cls.s = headless.Session(home=cls.home, extra_env=env)
        assert "ok" in cls.s.call("zorivu_pick_folder", {"scope": "code"})

    @classmethod
    def tearDownClass(cls):
        cls.s.close()
        cls.home.cleanup()

    def curl(self, url, *headers):
        args = [CURL, "-s", "-o", "-", "-w", "\n%{http_code}", url]
        for header in headers:
            args += ["-H", header]
        out = subprocess.run(args, capture_output=True, check=True).stdout.decode()
        body, _, status = out.rpartition("\n")
        return int(status), body

    def test_page_url_hosts_and_loopback_only(self):
        url = self.s.ok("code_preview_file_url", {"path": str(self.page), "scope": "code"})
        match = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/([0-9a-f]{32})(/.*)\?__zorv_preview=default", url)
        self.assertIsNotNone(match, url)
        port, token, path = match.groups()
        self.assertTrue(path.endswith("/G/My%20Page%20%C3%A4.html"), path)
        editor = self.s.ok("code_preview_file_url",
                           {"path": str(self.page), "scope": "code", "lane": "editor", "previewKey": "tab-1_A"})
        self.assertEqual(editor, url.replace(token, editor.split("/")[3]).replace("default", "tab-1_A"))
        self.assertNotIn(token, editor)

        for host in (f"127.0.0.1:{port}", f"localhost:{port}", f"[::1]:{port}"):
            status, body = self.curl(url, f"Host: {host}")
            self.assertEqual(status, 200, host)
            self.assertIn("hallo", body)
        for header in ("Host: 127.0.0.1", f"Host: 127.0.0.1:{int(port) + 1}", f"Host: example.test:{port}", "Host:",
                       "Service-Worker: script"):
            self.assertEqual(self.curl(url, header), (403, "Zugriff verweigert."), header)

        # The assistant's own fetch does not read the app's preview.
        refusal = self.s.call("agent_fetch_url", {"url": url}, timeout=60)
        self.assertIn("err", refusal)
        self.assertIn("belongs to the app's own preview", json.dumps(refusal, ensure_ascii=False), refusal)

        addresses = [address for address, _ in headless.listening_sockets(self.s.proc.pid)]
        self.assertTrue(addresses)
        loopback = {"0100007F", "00000000000000000000000001000000"}
        self.assertTrue(set(addresses) <= loopback, addresses)


if __name__ == "__main__":
    if not CURL:
        print("curl is not installed (tools/install-deps)", file=sys.stderr)
        sys.exit(77)
    unittest.main()
