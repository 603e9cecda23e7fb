"""A loopback HTTP server for the network tests and the fetch benchmark.

Usage: http_server.py [--host 127.0.0.1] [--log FILE]. Prints "PORT <n>" once it listens.
  /body?n=N[&chunked=1]    N bytes of a fixed pattern (block i of 64 KiB holds bytes (i + k) % 251)
  /hello                   "hello" with the header X-Test: 1
  /redirect?to=URL[&code=302]
  /echo                    the request as JSON: method, headers (lower-case names), body
Each request's Host header and path are appended to the log file.
"""

import argparse
import functools
import http.server
import json
import urllib.parse

BLOCK = 64 * 1024


def block(i: int) -> bytes:
    return bytes((i + k) % 251 for k in range(251)) * (BLOCK // 251) + bytes((i + k) % 251 for k in range(BLOCK % 251))


BLOCKS = [block(i) for i in range(251)]


def pattern(n: int):
    i = 0
    while n > 0:
        chunk = BLOCKS[i % 251][: min(n, BLOCK)]
        yield chunk
        n -= len(chunk)
        i += 1


# The whole body once per size, sent in one write: 64 KiB writes from Python would bound what a
# client can reach.
@functools.lru_cache(maxsize=2)
def whole(n: int) -> bytes:
    return b"".join(pattern(n))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    log_file = None

    def record(self):
        if self.log_file:
            with open(self.log_file, "a") as f:
                f.write(f"{self.headers.get('Host')} {self.path}\n")

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        self.record()
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if url.path == "/body":
            n = int(query.get("n", "0"))
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if query.get("chunked"):
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for chunk in pattern(n):
                    self.wfile.write(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
                self.wfile.write(b"0\r\n\r\n")
            else:
                self.send_header("Content-Length", str(n))
                self.end_headers()
                # With cut=K the peer hangs up after K of the n bytes it announced.
                self.wfile.write(whole(n)[: int(query.get("cut", n))])
                self.close_connection = True
        elif url.path == "/hello":
            self.reply(200, b"hello", [("X-Test", "1"), ("Content-Type", "text/plain")])
        elif url.path == "/redirect":
            self.reply(int(query.get("code", "302")), b"", [("Location", query["to"])])
        elif url.path == "/echo":
            doc = {"method": self.command, "headers": {k.lower(): v for k, v in self.headers.items()},
                   "body": body.decode("latin-1")}
            self.reply(200, json.dumps(doc).encode(), [("Content-Type", "application/json")])
        else:
            self.reply(404)

    do_GET = do_POST = do_PUT = do_DELETE = handle_any

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # a client that hangs up early (a cancelled request) is expected


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--log")
    args = parser.parse_args()
    Handler.log_file = args.log
    server = Server((args.host, 0), Handler)
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
