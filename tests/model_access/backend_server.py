"""A loopback HTTPS server standing in for the product backend, the Codex token endpoint and the
model provider, for the bridge's end-to-end test.

Usage: backend_server.py CERT KEY LOG CONTROL. Prints "PORT <n>" once it listens. Every request is
appended to LOG as one JSON line {method, path, host, headers: [[name, value], …], body (base64)}.
CONTROL is a JSON file read at every request: {"status": N, "body": text, "headers": [[n, v], …]}
answers /oauth/token and /v1/messages (missing: 200, "{}"); with "bodyBytes": N instead of "body",
the answer's body is N bytes written at full speed, and LOG gets {"path": …, "event": "closed" or
"finished", "sent": bytes} as it ends.

Paths: /echo (200 "ok" with repeated, cookie and non-ASCII headers), /status/N, /redirect/N (N more
hops on the same host), /hop?to=URL (302 to URL), /size/N (N bytes), /slow (waits 30 s), /trickle
(64 KiB every 50 ms for 30 s, logged as it ends like "bodyBytes"), and the two mock endpoints above.
"""

import base64
import functools
import http.server
import json
import socketserver
import ssl
import sys
import time
import urllib.parse

cert, key, log, control = sys.argv[1:5]


# Built once per size: a 200 MB body built per request would bound what a client can reach.
@functools.lru_cache(maxsize=4)
def pattern(n):
    block = bytes(range(256)) * 4096
    out = bytearray()
    while len(out) < n:
        out += block[: n - len(out)]
    return bytes(out)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The head and the body are two writes: without this, each answer waits for a delayed ACK.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with open(log, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path, "host": self.headers.get("Host"),
                                "headers": [[k, v] for k, v in self.headers.raw_items()],
                                "body": base64.b64encode(body).decode()}) + "\n")
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.strip("/").split("/")
        if parts[0] == "echo":
            return self.answer(200, b"ok", [("A", "1"), ("b", "2"), ("a", "3"), ("Set-Cookie", "s=1"),
                                            ("Set-Cookie", "t=2"), ("X-Bad", "caf\u00e9")])
        if parts[0] == "status":
            return self.answer(int(parts[1]), b"status")
        if parts[0] == "redirect":
            n = int(parts[1])
            if n == 0:
                return self.answer(200, b"arrived")
            return self.answer(302, b"", [("Location", f"/redirect/{n - 1}")])
        if parts[0] == "hop":
            to = urllib.parse.parse_qs(url.query)["to"][0]
            return self.answer(302, b"moved", [("Location", to)])
        if parts[0] == "size":
            return self.answer(200, pattern(int(parts[1])))
        if parts[0] == "trickle":
            return self.trickle()
        if parts[0] == "slow":
            time.sleep(30)  # an answer later than any time limit under test
            return self.answer(200, b"late")
        if url.path in ("/oauth/token", "/v1/messages"):
            try:
                with open(control) as f:
                    rules = json.load(f)
            except (OSError, ValueError):
                rules = {}
            headers = [tuple(h) for h in rules.get("headers", [])]
            if "bodyBytes" in rules:
                return self.pieces(rules.get("status", 200), headers, rules["bodyBytes"] // 65536, 0)
            return self.answer(rules.get("status", 200), rules.get("body", "{}").encode(), headers)
        return self.answer(404, b"")

    def trickle(self):
        self.pieces(200, [], 600, 0.05)

    def pieces(self, status, headers, count, pause):
        """count pieces of 64 KiB, `pause` seconds apart, logging how the answer ended."""
        chunk, sent = pattern(65536), 0
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(chunk) * count))
        self.end_headers()
        event = "finished"
        try:
            for _ in range(count):
                self.wfile.write(chunk)
                self.wfile.flush()
                sent += len(chunk)
                time.sleep(pause)  # the trickle's pace is what the client is tested against
        except OSError:
            event = "closed"
        with open(log, "a") as f:
            f.write(json.dumps({"path": urllib.parse.urlsplit(self.path).path, "event": event, "sent": sent}) + "\n")
        self.close_connection = True

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if self.command != "HEAD" or True:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_HEAD = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(f"PORT {server.server_address[1]}", flush=True)
server.serve_forever()
