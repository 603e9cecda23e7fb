"""An upstream for the inspecting proxy's tests: pages, redirects, cookies, challenges, compressed
and large bodies, a request that waits until released, an event stream and a WebSocket-style
upgrade echo. Prints its port on the first line of standard output; /seen answers the heads and
body lengths of the requests so far as JSON."""

import gzip
import json
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SEEN = []
SEEN_LOCK = threading.Lock()
RELEASE = threading.Event()
SLOW_ANSWERED = []  # one entry per /slow request answered

PAGE = (b"<!DOCTYPE html><html><head><meta charset=\"UTF-8\"><title>t</title></head>"
        b"<body><p>page</p></body></html>")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body_length):
        entry = {"method": self.command, "path": self.path, "headers": [[k, v] for k, v in self.headers.items()],
                 "body": body_length, "slow_answered_before": len(SLOW_ANSWERED)}
        with SEEN_LOCK:
            SEEN.append(entry)

    def answer(self, status, headers, body=b""):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if not any(n.lower() == "content-length" for n, _ in headers):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        left, got = length, 0
        while left > 0:
            piece = self.rfile.read(min(left, 1 << 20))
            if not piece:
                break
            left -= len(piece)
            got += len(piece)
        return got

    def do_POST(self):
        self.handle_any()

    def do_GET(self):
        self.handle_any()

    def do_HEAD(self):
        self.handle_any()

    def handle_any(self):
        if self.headers.get("Upgrade"):
            return self.upgrade()
        length = self.body()
        path = self.path.split("?")[0]
        if path != "/seen":
            self.record(length)
        port = self.server.server_address[1]
        if path == "/seen":
            with SEEN_LOCK:
                data = json.dumps(SEEN).encode()
            return self.answer(200, [("Content-Type", "application/json")], data)
        if path in ("/app", "/"):
            return self.answer(200, [("Content-Type", "text/html"), ("X-Frame-Options", "DENY"),
                                     ("Content-Security-Policy", "default-src 'none'"),
                                     ("Cache-Control", "max-age=600"), ("X-Kept", "1")], PAGE)
        if path == "/redirect":
            return self.answer(302, [("Location", "http://localhost:%d/next?q=1#frag" % port),
                                     ("Content-Type", "text/plain")], b"moved")
        if path == "/redirect-relative":
            return self.answer(302, [("Location", "/next?q=2"), ("Content-Type", "text/plain")], b"moved")
        if path == "/gzip-page":
            return self.answer(200, [("Content-Type", "text/html; charset=utf-8"), ("Content-Encoding", "gzip")],
                               gzip.compress(PAGE))
        if path == "/gzip-script":
            return self.answer(200, [("Content-Type", "text/javascript"), ("Content-Encoding", "gzip")],
                               gzip.compress(b"console.log('packed');"))
        if path == "/script":
            return self.answer(200, [("Content-Type", "text/javascript")], b"x" * 65536)
        if path == "/bare-cr":
            # Written raw: a bare CR inside one header's value.
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Split: a\rInjected: 1\r\n"
                             b"X-Fine: yes\r\nContent-Length: 2\r\n\r\nok")
            return
        if path == "/cookie":
            return self.answer(200, [("Content-Type", "text/plain"), ("Set-Cookie", "up=1; Path=/"),
                                     ("Set-Cookie", "session=s3; Path=/; HttpOnly")], b"set")
        if path == "/basic":
            return self.answer(401, [("WWW-Authenticate", 'Basic realm="intranet"'),
                                     ("Content-Type", "text/plain")], b"denied")
        if path == "/bearer":
            return self.answer(401, [("WWW-Authenticate", "Bearer"), ("Content-Type", "text/plain")], b"token")
        if path == "/big-page":
            size = (32 << 20) + 100
            head = b"<!DOCTYPE html><html><head></head><body>"
            return self.answer(200, [("Content-Type", "text/html")], head + b"a" * (size - len(head)))
        if path == "/slow":
            RELEASE.wait(60)
            SLOW_ANSWERED.append(1)
            return self.answer(200, [("Content-Type", "text/plain")], b"slow")
        if path == "/slow-answered":
            return self.answer(200, [("Content-Type", "text/plain")], str(len(SLOW_ANSWERED)).encode())
        if path == "/release":
            RELEASE.set()
            return self.answer(200, [("Content-Type", "text/plain")], b"released")
        if path == "/events":
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-cache")
            self.end_headers()
            try:
                for i in range(3):
                    self.wfile.write(b"data: event %d\n\n" % i)
                    self.wfile.flush()
                    # The next event only once the test has read this one (it asks /release).
                    RELEASE.wait(30)
                    RELEASE.clear()
            except OSError:
                pass
            self.close_connection = True
            return
        return self.answer(404, [("Content-Type", "text/plain")], b"missing")

    def upgrade(self):
        self.record(0)
        cookies = "Set-Cookie: ws=1; Path=/\r\n" if self.path.startswith("/ws-cookie") else ""
        self.wfile.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          + cookies + "\r\n").encode())
        self.wfile.flush()
        # Echo every byte until the client ends its side.
        conn = self.connection
        while True:
            data = conn.recv(65536)
            if not data:
                break
            conn.sendall(data)
        self.close_connection = True


def main():
    address = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1"
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    server = ThreadingHTTPServer((address, port), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
