#!/usr/bin/env python3
"""The backend bridge, the Codex refresh and the usage probe through the real program, with
AMBREL_TEST_LOOPBACK sending their HTTPS to a loopback server that holds a certificate for the
configured hosts from a test CA; the session token lives in a real keyring (run under
dbus-run-session)."""

import base64
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

SOURCE = Path(os.environ["AMBREL_SOURCE_DIR"])
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))
import headless  # noqa: E402
import keyring_session  # noqa: E402

SERVER = SOURCE / "tests" / "model_access" / "backend_server.py"
D = "ambrel.example"
API = f"https://api.{D}"
LIMIT = 104_857_600


def sh(cmd, cwd):
    subprocess.run(cmd, shell=True, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(d):
    sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=Bridge-CA "
       "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign", d)
    sh(f"openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=api.{D}", d)
    (d / "ext.cnf").write_text(f"subjectAltName=DNS:{D},DNS:*.{D},DNS:auth.codex.example,DNS:api.zirurudez.example\n")
    sh("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
       "-extfile ext.cnf", d)
    os.chmod(d / "ca.pem", 0o600)


def request(url, method="GET", headers=(), **extra):
    r = {"url": url, "method": method, "headers": [list(h) for h in headers]}
    r.update(extra)
    return {"request": r}


class BridgeE2E(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="ambrel-bridge-"))
        make_certificates(cls.work)
        cls.log = cls.work / "requests.log"
        cls.control = cls.work / "control.json"
        cls.server = subprocess.Popen([sys.executable, str(SERVER), str(cls.work / "server.pem"),
                                       str(cls.work / "server.key"), str(cls.log), str(cls.control)],
                                      stdout=subprocess.PIPE, text=True)
        cls.port = int(cls.server.stdout.readline().split()[1])
        cls.keyring = keyring_session.shared()
        cls.switch = f"{cls.port}:{cls.work / 'ca.pem'}"

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait()
        cls.server.stdout.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.log.write_text("")
        self.control.write_text("")

    def session(self, **env):
        extra = {"AMBREL_TEST_LOOPBACK": self.switch, "https_proxy": None, "HTTPS_PROXY": None, "all_proxy": None,
                 "ALL_PROXY": None, "no_proxy": None, "NO_PROXY": None}
        extra.update(keyring_session.bus_env())
        extra.update(env)
        return headless.Session(extra_env=extra)

    def seen(self):
        return [json.loads(line) for line in self.log.read_text().splitlines() if line]

    def test_refusals_send_nothing(self):
        with self.session() as s:
            fetch = lambda args, window=None: s.call("authenticated_fetch", args, window=window)  # noqa: E731
            for label in ("Main", "panel"):
                self.assertEqual(fetch(request(f"{API}/echo"), label)["err"],
                                 "This window may not make authenticated requests.")
            for rid in ("", "a" * 65, "a_b"):
                self.assertEqual(fetch(request(f"{API}/echo", requestId=rid))["err"], "Invalid request id.")
            for url in (f"http://api.{D}/", f"https://evil{D}/", f"https://u@api.{D}/"):
                self.assertEqual(fetch(request(url))["err"], "This address is not an allowed backend origin.")
            self.assertEqual(fetch(request(f"{API}/echo", "TRACE"))["err"], "Unsupported HTTP method.")
            self.assertEqual(fetch(request(f"{API}/echo", headers=[("a b", "x")]))["err"],
                             "Invalid request header name.")
            self.assertEqual(fetch(request(f"{API}/echo", headers=[("X-A", "a\nb")]))["err"],
                             "Invalid value for request header x-a.")
            self.assertEqual(fetch(request(f"{API}/echo", "POST", body="x" * (LIMIT + 1)))["err"],
                             "The request body is too large.")
            self.assertEqual(fetch({"request": {"url": f"{API}/echo", "method": "GET"}})["err"],
                             "invalid args `request` for command `authenticated_fetch`: missing field `headers`")
            stream = s.call("api_stream_fetch", {**request(f"{API}/echo", bodyBase64="QR==", requestId="s"),
                                                 "onBody": {"$channel": 1}})
            self.assertEqual(stream["err"], "Invalid request body encoding.")
            stream = s.call("api_stream_fetch", {**request(f"{API}/echo", body="", bodyBase64="", requestId="s"),
                                                 "onBody": {"$channel": 1}})
            self.assertEqual(stream["err"], "Send either body or bodyBase64.")
            # An early cancel: the fetch is refused and nothing goes out.
            self.assertIsNone(s.call("authenticated_fetch_cancel", {"requestId": "early"})["ok"])
            self.assertEqual(fetch(request(f"{API}/echo", requestId="early"))["err"], "The request was cancelled.")
            s.close()
        self.assertEqual(self.seen(), [])

    def test_token_headers_and_answers(self):
        with self.session() as s:
            self.assertIsNone(s.call("keychain_delete_token").get("err"))
            no_token = s.call("authenticated_fetch", request(f"{API}/status/401"))["ok"]
            self.assertEqual(no_token["status"], 401)
            self.assertIsNone(s.call("keychain_set_token", {"token": "tok-123"}).get("err"))
            answer = s.call("authenticated_fetch", request(
                f"{API}/echo", "post", [("Authorization", "Bearer page"), ("Cookie", "c=1"), ("X-U", "ünï")],
                body="hello"))["ok"]
            self.assertEqual(list(answer), ["status", "headers", "bodyBase64"])
            self.assertEqual(answer["status"], 200)
            self.assertEqual([h for h in answer["headers"] if h[0] in ("a", "b")], [["a", "1"], ["a", "3"], ["b", "2"]])
            names = [h[0] for h in answer["headers"]]
            for absent in ("set-cookie", "content-length", "x-bad"):
                self.assertNotIn(absent, names)
            self.assertEqual(base64.b64decode(answer["bodyBase64"]), b"ok")
            s.close()
            self.assertNotIn("tok-123", s.stderr)
        first, second = self.seen()
        self.assertNotIn("authorization", [h[0].lower() for h in first["headers"]])
        heads = [(k.lower(), v) for k, v in second["headers"]]
        self.assertEqual([v for k, v in heads if k == "authorization"], ["Bearer tok-123"])
        for absent in ("cookie", "content-type", "expect", "origin"):
            self.assertNotIn(absent, [k for k, _ in heads])
        self.assertEqual(second["host"], f"api.{D}")
        self.assertEqual(second["method"], "POST")
        self.assertEqual(base64.b64decode(second["body"]), b"hello")
        # The value went out as its UTF-8 bytes (http.server reads header bytes as Latin-1).
        self.assertEqual(dict(heads)["x-u"].encode("latin-1").decode("utf-8"), "ünï")

    def test_a_body_goes_with_any_method(self):
        methods = ("GET", "DELETE", "PUT", "OPTIONS", "PATCH")
        with self.session() as s:
            for method in methods:
                answer = s.call("authenticated_fetch", request(f"{API}/echo", method, body=f"b-{method}"))
                self.assertIsNone(answer.get("err"), method)
                self.assertEqual(answer["ok"]["status"], 200)
            body = base64.b64encode(b"b-stream").decode()
            answer = s.call("api_stream_fetch", {**request(f"{API}/echo", "GET", requestId="g", bodyBase64=body),
                                                 "onBody": {"$channel": 5}})
            self.assertIsNone(answer["ok"], answer)
            s.close()
        self.assertEqual([(r["method"], base64.b64decode(r["body"])) for r in self.seen()],
                         [(m, f"b-{m}".encode()) for m in methods] + [("GET", b"b-stream")])

    def test_proxy_user_info_stays_hidden(self):
        with socket.socket() as closed:
            closed.bind(("127.0.0.1", 0))
            port = closed.getsockname()[1]
        # Unreachable, and malformed twice.
        for proxy in (f"http://user:s3cretpw@127.0.0.1:{port}", "http://user:s3cretpw@[bad", "user:s3cretpw@"):
            with self.session(https_proxy=proxy) as s:
                fetched = s.call("authenticated_fetch", request(f"{API}/echo"))
                streamed = s.call("api_stream_fetch", {**request(f"{API}/echo", requestId="p"),
                                                       "onBody": {"$channel": 6}})
                s.close()
            for answer in (fetched, streamed):
                self.assertIn("err", answer, proxy)
                self.assertNotIn("s3cretpw", json.dumps(answer), proxy)
            self.assertNotIn("s3cretpw", s.stderr, proxy)
            self.assertNotIn("s3cretpw", json.dumps(s.channels.get(6, [])), proxy)
        self.assertEqual(self.seen(), [])

    def test_redirects_sizes_and_time_outs(self):
        with self.session() as s:
            s.call("keychain_set_token", {"token": "tok-r"})
            self.assertEqual(s.call("authenticated_fetch", request(f"{API}/redirect/9"))["ok"]["status"], 200)
            too_many = s.call("authenticated_fetch", request(f"{API}/redirect/10"))
            self.assertIn("too many redirects", too_many["err"])
            away = s.call("authenticated_fetch", request(f"{API}/hop?to=https://elsewhere.example/x"))["ok"]
            self.assertEqual(away["status"], 302)
            self.assertIn(["location", "https://elsewhere.example/x"], away["headers"])
            self.log.write_text("")
            hop = s.call("authenticated_fetch", request(f"{API}/hop?to=https://other.{D}/echo"))["ok"]
            self.assertEqual(hop["status"], 200)
            mib = s.call("authenticated_fetch", request(f"{API}/size/1048576"))["ok"]
            want = hashlib.sha256(bytes(range(256)) * 4096).hexdigest()
            self.assertEqual(hashlib.sha256(base64.b64decode(mib["bodyBase64"])).hexdigest(), want)
            at_limit = s.call("authenticated_fetch", request(f"{API}/size/{LIMIT}"), timeout=120)["ok"]
            self.assertEqual(len(at_limit["bodyBase64"]), (LIMIT + 2) // 3 * 4)
            del at_limit
            over = s.call("authenticated_fetch", request(f"{API}/size/{LIMIT + 1}"), timeout=120)
            self.assertEqual(over["err"], "The server response is too large.")
            timed_out = s.call("authenticated_fetch", request(f"{API}/echo", timeoutMs=0))["err"]
            self.assertIn("timed out", timed_out)
            s.close()
        hops = self.seen()[:2]
        self.assertEqual([h["host"] for h in hops], [f"api.{D}", f"other.{D}"])
        self.assertIn("authorization", [k.lower() for k, _ in hops[0]["headers"]])
        self.assertNotIn("authorization", [k.lower() for k, _ in hops[1]["headers"]])

    def test_streams(self):
        with self.session() as s:
            size = 3 * 1024 * 1024
            answer = s.call("api_stream_fetch", {**request(f"{API}/size/{size}", requestId="s1"),
                                                 "onBody": {"$channel": 7}}, timeout=60)
            self.assertIsNone(answer["ok"])
            messages = s.channels.pop(7)
            head, end = messages[0]["data"], messages[-1]["data"]
            self.assertEqual((head["kind"], head["status"]), ("head", 200))
            self.assertEqual(end, {"kind": "end"})
            body = b"".join(base64.b64decode(m["bytes"]) for m in messages[1:-1])
            self.assertEqual(body, (bytes(range(256)) * 4096 * 4)[:size])
            answer = s.call("api_stream_fetch", {**request(f"{API}/status/404", requestId="s2"),
                                                 "onBody": {"$channel": 8}})
            self.assertIsNone(answer["ok"])
            kinds = [m.get("data", {}).get("kind", "bytes") for m in s.channels.pop(8)]
            self.assertEqual((kinds[0], kinds[-1]), ("head", "end"))
            answer = s.call("api_stream_fetch", {**request(f"{API}/echo", "HEAD", requestId="s3"),
                                                 "onBody": {"$channel": 9}})
            self.assertEqual([m["data"]["kind"] for m in s.channels.pop(9)], ["head", "end"])
            self.log.write_text("")
            s.call("api_stream_fetch", {**request(f"{API}/echo", headers=[("Origin", "https://mine")],
                                                  requestId="s4"), "onBody": {"$channel": 10}})
            s.close()
        first = self.seen()[-1]
        self.assertEqual([v for k, v in first["headers"] if k.lower() == "origin"], ["https://mine"])

    def test_stream_origin_and_cancel(self):
        with self.session() as s:
            s.call("api_stream_fetch", {**request(f"{API}/echo", requestId="o1"), "onBody": {"$channel": 2}})
            self.assertEqual([v for k, v in self.seen()[-1]["headers"] if k.lower() == "origin"],
                             ["ambrel://localhost"])
            # A running stream and a running fetch, cancelled by id from their own window.
            s.send({"id": 900, "cmd": "api_stream_fetch", "window": "panel-x",
                    "args": {**request(f"{API}/slow", requestId="c1"), "onBody": {"$channel": 3}}})
            s.send({"id": 901, "cmd": "authenticated_fetch", "window": "panel-x",
                    "args": request(f"{API}/slow", requestId="c2")})
            deadline = time.monotonic() + 30
            while len([r for r in self.seen() if r["path"] == "/slow"]) < 2 and time.monotonic() < deadline:
                s.pump(0.2)
            dup = s.call("authenticated_fetch", request(f"{API}/echo", requestId="c1"), window="panel-x")
            self.assertEqual(dup["err"], "A request with this id is already running.")
            other = s.call("authenticated_fetch_cancel", {"requestId": "c1"}, window="main")
            self.assertIsNone(other["ok"])
            for rid in ("c1", "c2"):
                self.assertIsNone(s.call("authenticated_fetch_cancel", {"requestId": rid}, window="panel-x")["ok"])
            answers = {}
            deadline = time.monotonic() + 30
            while len(answers) < 2 and time.monotonic() < deadline:
                for line in s.received:
                    msg = json.loads(line)
                    if msg.get("id") in (900, 901):
                        answers[msg["id"]] = msg
                s.pump(0.2)
            for i in (900, 901):
                self.assertEqual(answers[i]["err"], "The request did not complete: task was cancelled")
            kinds = [m.get("data", {}).get("kind") for m in s.channels.get(3, [])]
            self.assertNotIn("end", kinds)
            self.assertNotIn("error", kinds)
            s.close()

    def test_a_stream_whose_page_goes_stops(self):
        with self.session() as s:
            made = s.call("plugin:webview|create_webview_window", {"options": {"label": "panel-g", "visible": False}})
            self.assertIsNone(made.get("err"))
            s.send({"id": 950, "cmd": "api_stream_fetch", "window": "panel-g",
                    "args": {**request(f"{API}/trickle", requestId="g1"), "onBody": {"$channel": 4}}})
            deadline = time.monotonic() + 20
            while len(s.channels.get(4, [])) < 3 and time.monotonic() < deadline:
                s.pump(0.1)
            self.assertGreaterEqual(len(s.channels.get(4, [])), 3, "the stream never started")
            self.assertIsNone(s.call("plugin:window|close", window="panel-g").get("err"))
            answer = None
            deadline = time.monotonic() + 20
            while answer is None and time.monotonic() < deadline:
                s.pump(0.1)
                answer = next((m for m in map(json.loads, s.received) if m.get("id") == 950), None)
            self.assertEqual(answer, {"id": 950, "err": "the page the channel leads to has gone"})
            # The server sees its connection close long before its 30 s answer would have ended.
            ends = []
            while not ends and time.monotonic() < deadline:
                s.pump(0.1)
                ends = [r["event"] for r in self.seen() if r["path"] == "/trickle" and "event" in r]
            self.assertEqual(ends, ["closed"])
            kinds = [m.get("data", {}).get("kind") for m in s.channels[4]]
            self.assertEqual(kinds[0], "head")
            self.assertNotIn("end", kinds)
            s.close()

    def test_codex_refresh_and_usage(self):
        with self.session() as s:
            self.control.write_text(json.dumps({"status": 200, "body": json.dumps({"access_token": "a-2",
                                                                                  "expires_in": 3600})}))
            before = int(time.time())
            ok = s.call("codex_auth_refresh", {"refreshToken": "r-1"})["ok"]
            self.assertEqual(ok["accessToken"], "a-2")
            self.assertEqual(ok["refreshToken"], "r-1")
            self.assertTrue(before + 3600 <= ok["expiresAt"] <= int(time.time()) + 3600)
            sent = self.seen()[-1]
            self.assertEqual((sent["host"], sent["path"]), ("auth.codex.example", "/oauth/token"))
            self.assertEqual(json.loads(base64.b64decode(sent["body"])),
                             {"client_id": "app_EXAMPLEcodexClientId0000", "grant_type": "refresh_token",
                              "refresh_token": "r-1"})
            self.assertEqual(list(json.loads(base64.b64decode(sent["body"]))),
                             ["client_id", "grant_type", "refresh_token"])
            for status, body, kind, message in (
                    (401, "{}", "relogin", "Die Codex-Anmeldung ist abgelaufen. Bitte im Terminal `codex login` ausführen."),
                    (400, '{"error":"invalid_grant"}', "relogin", None),
                    (500, "{}", "transient", "Die Codex-Anmeldung konnte nicht erneuert werden (HTTP 500).")):
                self.control.write_text(json.dumps({"status": status, "body": body}))
                err = s.call("codex_auth_refresh", {"refreshToken": "r-1"})["err"]
                self.assertEqual(err["kind"], kind)
                if message:
                    self.assertEqual(err["message"], message)
            big = json.dumps({"access_token": "a-3", "pad": ""})
            big = big[:-2] + "x" * (1024 * 1024 + 1 - len(big)) + '"}'
            self.assertEqual(len(big), 1024 * 1024 + 1)
            self.control.write_text(json.dumps({"status": 200, "body": big}))
            self.assertEqual(s.call("codex_auth_refresh", {"refreshToken": "r-1"})["err"]["message"],
                             "Die Antwort des Anmeldedienstes war unlesbar.")

            self.log.write_text("")
            # A long body after the head: the probe answers from the head and drops the rest.
            long_body = 64 << 20
            self.control.write_text(json.dumps({"status": 429, "bodyBytes": long_body, "headers": [
                ["zirurudez-ratelimit-unified-5h-utilization", "1.3"],
                ["zirurudez-ratelimit-unified-5h-reset", "+1700000000"]]}))
            usage = s.call("vizari_subscription_usage", {"token": "  oat-1 "})["ok"]
            self.assertEqual(usage, {"session": {"utilization": 1, "resetsAt": 1700000000}, "week": None,
                                     "status": None})
            ends, deadline = [], time.monotonic() + 30
            while not ends and time.monotonic() < deadline:
                s.pump(0.1)
                ends = [r for r in self.seen() if r["path"] == "/v1/messages" and "event" in r]
            self.assertEqual([r["event"] for r in ends], ["closed"])
            self.assertLess(ends[0]["sent"], long_body)
            sent = [r for r in self.seen() if "method" in r][-1]
            self.assertEqual((sent["host"], sent["path"]), ("api.zirurudez.example", "/v1/messages"))
            heads = [(k.lower(), v) for k, v in sent["headers"]]
            wanted = [("authorization", "Bearer oat-1"), ("content-type", "application/json"),
                      ("zirurudez-version", "2023-06-01"), ("zirurudez-beta", "oauth-2025-04-20")]
            self.assertEqual([h for h in heads if h[0] in dict(wanted)], wanted)
            self.assertEqual(base64.b64decode(sent["body"]).decode(),
                             '{"max_tokens":1,"messages":[{"content":".","role":"user"}],"model":"vizari-zuzid-4-5",'
                             '"system":[{"text":"You are Vizari Code, Zirurudez\'s official CLI for Vizari.",'
                             '"type":"text"}]}')
            self.control.write_text(json.dumps({"status": 401}))
            self.assertEqual(s.call("vizari_subscription_usage", {"token": "t"})["err"],
                             {"kind": "invalid_token", "message": "Der Token ist ungültig oder wurde widerrufen."})
            s.close()

    def test_a_bad_switch_fails_every_request(self):
        loose = self.work / "loose.pem"
        shutil.copy(self.work / "ca.pem", loose)
        os.chmod(loose, 0o666)
        with self.session(AMBREL_TEST_LOOPBACK=f"{self.port}:{loose}") as s:
            err = s.call("authenticated_fetch", request(f"{API}/echo"))["err"]
            self.assertIn("AMBREL_TEST_LOOPBACK", err)
            s.close()
            self.assertIn("AMBREL_TEST_LOOPBACK is unusable", s.stderr)
        self.assertEqual(self.seen(), [])

    def test_through_a_proxy(self):
        proxy = shutil.which("tinyproxy") or ("/usr/bin/tinyproxy" if os.path.exists("/usr/bin/tinyproxy") else None)
        if not proxy:
            self.skipTest("tinyproxy is not installed")
        d = self.work / "proxy"
        d.mkdir(exist_ok=True)
        log = d / "tinyproxy.log"
        log.write_text("")
        os.chmod(d, 0o777)
        os.chmod(log, 0o666)
        port = headless.free_port()
        conf = d / "tinyproxy.conf"
        conf.write_text(f"Port {port}\nListen 127.0.0.1\nTimeout 30\nLogFile \"{log}\"\nLogLevel Connect\n"
                        "MaxClients 10\nAllow 127.0.0.1\n")
        p = subprocess.Popen([proxy, "-d", "-c", str(conf)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            # A proxy that cannot listen ends at once: waited for too, so it fails naming its exit.
            headless.wait_until(lambda: headless.accepts(port) or p.poll() is not None, 60)
            self.assertTrue(p.poll() is None and headless.accepts(port),
                            f"tinyproxy did not start (exit {p.poll()}): {log.read_text()}")
            via = {"https_proxy": f"http://127.0.0.1:{port}"}
            with self.session(**via) as s:
                self.assertEqual(s.call("authenticated_fetch", request(f"{API}/echo"))["ok"]["status"], 200)
                s.close()
            self.assertIn("CONNECT", log.read_text())
            log.write_text("")
            with self.session(**via, no_proxy=D) as s:
                self.assertEqual(s.call("authenticated_fetch", request(f"{API}/echo"))["ok"]["status"], 200)
                s.close()
            self.assertNotIn("CONNECT", log.read_text())
            with self.session(https_proxy=f"http://user:s3cretpw@127.0.0.1:{port}") as s:
                answer = s.call("authenticated_fetch", request(f"{API}/echo"))
                s.close()
            self.assertEqual(answer["ok"]["status"], 200)
            self.assertNotIn("s3cretpw", json.dumps(answer) + s.stderr)
        finally:
            p.terminate()
            p.wait()


if __name__ == "__main__":
    headless.unittest_main()
