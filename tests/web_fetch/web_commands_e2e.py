#!/usr/bin/env python3
"""code_http_probe and agent_fetch_url through the real program, in a network namespace of the
test's own (unshare -rnm) whose loopback also carries 10.77.0.1 ("intranet.test") and 203.0.113.7
("public.test") from a bind-mounted /etc/hosts: statuses and failures of the probe against real
servers (a self-signed https one among them), the address refusals, and pages fetched as Markdown
from this machine and from the company network."""

import os
import socket
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import headless  # noqa: E402

INSIDE = "AMBREL_WEB_NAMESPACE"
HERE = Path(__file__).resolve().parent
GOLDEN = HERE / "golden"
HOSTS = """127.0.0.1 localhost
::1 localhost
10.77.0.1 intranet.test
203.0.113.7 public.test
"""
PUBLIC = ("fetchUrl only reaches this device and the company network (localhost, private and link-local addresses, "
          "intranet names). This address is on the public internet, so it was not fetched. Use the webscrape tool "
          "for public pages; do not fetch it another way.")
NOT_HERE = "Only addresses on this machine (localhost, 127.0.0.1, ::1) can be waited for."


class Server:
    """fetch_server.py on an address; stopped when the test ends."""

    def __init__(self, test, *extra):
        self.process = subprocess.Popen(["/usr/bin/python3", str(HERE / "fetch_server.py"), str(GOLDEN), *extra],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        test.addCleanup(self.process.stdout.close)
        test.addCleanup(self.process.wait)
        test.addCleanup(self.process.kill)
        line = self.process.stdout.readline()
        test.assertTrue(line.startswith("PORT "), line)
        self.port = int(line.split()[1])


class WebCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = headless.Session()
        cls.session.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.session.__exit__(None, None, None)

    def probe(self, url):
        return self.session.call("code_http_probe", {"url": url}, timeout=30)

    def fetch(self, url, **extra):
        return self.session.call("agent_fetch_url", {"url": url, **extra}, timeout=60)

    def test_the_probe_reports_any_status_and_follows_nothing(self):
        local = Server(self)
        base = f"http://127.0.0.1:{local.port}"
        for path, status in (("/status?code=404", 404), ("/status?code=500", 500),
                             (f"/redirect?to={base}/status?code=200", 302), ("/status?code=200", 200)):
            self.assertEqual(self.probe(base + path), {"id": self.session.last_id, "ok": {"status": status}}, path)
        # Host forms of this machine, any case; the first octet 127 is enough.
        self.assertEqual(self.probe(f"\u00a0 http://LOCALHOST:{local.port}/status?code=204 \u2003")["ok"], {"status": 204})
        other = Server(self, "--host", "127.1.2.3")
        self.assertEqual(self.probe(f"http://127.1.2.3:{other.port}/status?code=201")["ok"], {"status": 201})
        v6 = Server(self, "--host", "::1")
        self.assertEqual(self.probe(f"http://[::1]:{v6.port}/status?code=202")["ok"], {"status": 202})
        # The IPv4-mapped form of a loopback address, and the names below localhost, are this machine too.
        self.assertEqual(self.probe(f"http://[::ffff:127.0.0.1]:{local.port}/status?code=203")["ok"], {"status": 203})
        self.assertEqual(self.probe(f"http://app.localhost.:{local.port}/status?code=200")["ok"], {"status": 200})

    def test_a_self_signed_certificate_is_probed_all_the_same(self):
        with tempfile.TemporaryDirectory() as folder:
            cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                            "-days", "2", "-subj", "/CN=localhost"], check=True, capture_output=True)
            tls = Server(self, "--tls", cert, key)
            self.assertEqual(self.probe(f"https://localhost:{tls.port}/status?code=200")["ok"], {"status": 200})
            # The page fetch verifies certificates.
            failed = self.fetch(f"https://localhost:{tls.port}/status?code=200")["err"]
            self.assertTrue(failed.startswith(f"The request to https://localhost:{tls.port}/status?code=200 failed: "),
                            failed)

    def test_no_answer_is_told_apart_from_no_listener(self):
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
        closed.close()
        self.assertEqual(self.probe(f"http://127.0.0.1:{port}/")["ok"],
                         {"error": "Nothing accepts connections on that address yet."})
        silent = socket.socket()
        self.addCleanup(silent.close)
        silent.bind(("127.0.0.1", 0))
        silent.listen(4)
        self.assertEqual(self.probe(f"http://127.0.0.1:{silent.getsockname()[1]}/")["ok"],
                         {"error": "No answer in time."})

    def test_the_probe_refuses_addresses_off_this_machine(self):
        for url, error in (("http://192.168.1.5/", NOT_HERE), ("http://[::ffff:10.0.0.1]:80/", NOT_HERE),
                           ("http://0.0.0.0:3000/", NOT_HERE), ("http://intranet.test/", NOT_HERE),
                           ("ftp://localhost/", "Only http:// and https:// addresses can be waited for."),
                           ("no url", "Not a valid URL: invalid URL: no url")):
            self.assertEqual(self.probe(url)["err"], error, url)
        self.assertEqual(self.session.call("code_http_probe", {})["err"],
                         "invalid args `url` for command `code_http_probe`: command code_http_probe missing required key url")

    def test_a_page_comes_as_markdown_and_redirects_stay_in_their_origin(self):
        local = Server(self)
        base = f"http://127.0.0.1:{local.port}"
        markdown = (GOLDEN / "page.md").read_text().rstrip("\n")
        page = self.fetch(f"{base}/file?name=page.html")["ok"]
        self.assertEqual(list(page), ["url", "status", "contentType", "content", "truncated", "totalChars",
                                      "redirectTo"])
        self.assertEqual(page, {"url": f"{base}/file?name=page.html", "status": 200, "contentType": "text/html",
                                "content": "# Release notes & more\n\n" + markdown, "truncated": False,
                                "totalChars": len("# Release notes & more\n\n" + markdown), "redirectTo": None})

        followed = self.fetch(f"{base}/redirect?to=/file%3Fname%3Dpage.html")["ok"]
        self.assertEqual(followed["url"], f"{base}/file?name=page.html")
        self.assertEqual(self.fetch(f"{base}/chain?n=6")["err"], f"{base}/chain?n=0 redirected more than 5 times.")
        away = f"http://127.0.0.1:{local.port + 1}/x"
        self.assertEqual(self.fetch(f"{base}/redirect?to={away}")["ok"],
                         {"url": f"{base}/redirect?to={away}", "status": 302, "contentType": None, "content": "",
                          "truncated": False, "totalChars": 0, "redirectTo": away})

        one = self.fetch(f"{base}/chars?n=5", maxChars=0)["ok"]
        self.assertEqual((one["content"], one["truncated"], one["totalChars"]), ("a", True, 5))
        big = self.fetch(f"{base}/scripted?n={10 * 1024 * 1024 + 1}")["ok"]
        self.assertEqual((big["content"], big["truncated"]), ("hi", True))
        self.assertEqual(self.session.call("agent_fetch_url", {"url": base, "maxChars": -1})["err"],
                         "invalid args `maxChars` for command `agent_fetch_url`: invalid value: integer `-1`, "
                         "expected u32")

    def test_refusals_are_sentences_for_the_model(self):
        local = Server(self)
        for url, error in ((f"http://127.0.0.1:{local.port}/typed?type=image/png&body=x",
                            f"http://127.0.0.1:{local.port}/typed?type=image/png&body=x answered with image/png, "
                            "which is not text, so nothing is shown."),
                           ("http://8.8.8.8/", PUBLIC), ("http://169.254.169.254/latest/meta-data/", PUBLIC),
                           ("http://public.test/", PUBLIC),
                           (f"http://me:pw@127.0.0.1:{local.port}/", "URLs with a user name or password are not fetched."),
                           ("ftp://127.0.0.1/", "Only http and https URLs can be fetched."),
                           ("http://nowhere.test/", "Could not resolve nowhere.test: "),
                           ("http://[::ffff:127.0.0.1]:1/", "The request to http://[::ffff:7f00:1]:1/ failed: ")):
            got = self.fetch(url)["err"]
            self.assertTrue(got.startswith(error), f"{url}: {got}")

    def test_a_company_network_page_is_fetched_by_its_name(self):
        intranet = Server(self, "--host", "10.77.0.1", "--port", "8080")
        page = self.fetch("http://intranet.test:8080/status?code=200")["ok"]
        self.assertEqual((page["url"], page["status"], page["content"]),
                         ("http://intranet.test:8080/status?code=200", 200, "status 200"))
        self.assertEqual(intranet.port, 8080)


if __name__ == "__main__":
    if os.environ.get(INSIDE) != "1":
        sys.exit(headless.run_in_namespace(__file__, INSIDE, HOSTS, ["10.77.0.1/32", "203.0.113.7/32"], ("openssl",)))
    headless.unittest_main()
