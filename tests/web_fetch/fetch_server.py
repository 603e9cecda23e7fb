"""An HTTP server for the page-fetch and probe tests. Prints "PORT <n>" once it listens.

Usage: fetch_server.py GOLDEN_DIR [--host 127.0.0.1] [--port 0] [--tls CERT KEY]

  /file?name=F&type=T          the file F of the golden folder (argv[1]) with Content-Type T
  /chars?n=N                   N bytes "a" as text/plain
  /html?n=N                    N bytes of HTML: paragraphs with emphasis and links
  /scripted?n=N                N bytes of HTML: a paragraph "hi", then a script that fills the rest
  /typed?type=T&body=B         body B with Content-Type T ("-": no Content-Type header)
  /binary                      bytes that are no UTF-8, without a Content-Type
  /redirect?to=URL&code=N      status N (default 302) with Location URL; without `to`, no Location
  /chain?n=K                   redirects to /chain?n=K-1 (setting a cookie) until K is 0: "end"
  /status?code=N               status N with the body "status N"
  /echo                        the request's headers as JSON (lower-case names)
"""

import argparse
import functools
import http.server
import json
import os
import socket
import ssl
import urllib.parse

parser = argparse.ArgumentParser()
parser.add_argument("golden")
parser.add_argument("--host", default="127.0.0.1")
parser.add_argument("--port", type=int, default=0)
parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
args = parser.parse_args()
golden = args.golden


@functools.lru_cache(maxsize=2)
def html(n: int) -> bytes:
    paragraph = b"<p>Paragraph with <b>bold</b>, <em>stressed</em> words and <a href='/next'>a link</a>.</p>\n"
    return (b"<!doctype html><title>Long page</title>" + paragraph * (n // len(paragraph) + 1))[:n]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        if url.path == "/file":
            with open(os.path.join(golden, os.path.basename(q["name"])), "rb") as f:
                self.reply(200, f.read(), [("Content-Type", q.get("type", "text/html"))])
        elif url.path == "/chars":
            self.reply(200, b"a" * int(q["n"]), [("Content-Type", "text/plain")])
        elif url.path == "/html":
            self.reply(200, html(int(q["n"])), [("Content-Type", "text/html")])
        elif url.path == "/scripted":
            head = b"<p>hi</p><script>"
            self.reply(200, head + b"x" * (int(q["n"]) - len(head)), [("Content-Type", "text/html")])
        elif url.path == "/typed":
            headers = [] if q["type"] == "-" else [("Content-Type", q["type"])]
            self.reply(200, q.get("body", "").encode(), headers)
        elif url.path == "/binary":
            self.reply(200, b"\x89PNG\r\n\x1a\n\xff\xfe")
        elif url.path == "/redirect":
            headers = [("Location", q["to"])] if "to" in q else []
            self.reply(int(q.get("code", "302")), b"", headers)
        elif url.path == "/chain":
            n = int(q["n"])
            if n == 0:
                self.reply(200, json.dumps({"cookie": self.headers.get("Cookie")}).encode(),
                           [("Content-Type", "application/json")])
            else:
                self.reply(302, b"", [("Location", f"chain?n={n - 1}"), ("Set-Cookie", f"hop={n}")])
        elif url.path == "/status":
            code = int(q["code"])
            self.reply(code, f"status {code}".encode(), [("Content-Type", "text/plain")])
        elif url.path == "/echo":
            doc = {k.lower(): v for k, v in self.headers.items()}
            self.reply(200, json.dumps(doc).encode(), [("Content-Type", "application/json")])
        else:
            self.reply(404)

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


if ":" in args.host:
    Server.address_family = socket.AF_INET6
server = Server((args.host, args.port), Handler)
if args.tls:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(*args.tls)
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(f"PORT {server.server_address[1]}", flush=True)
server.serve_forever()
