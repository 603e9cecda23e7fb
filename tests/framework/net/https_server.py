"""A loopback HTTPS file server for the updater and install tests.

Usage: https_server.py ROOT CERT KEY LOG [CONTROL]. Serves the files under ROOT (an empty file is
answered 204 No Content), appends each request path to LOG, and prints "PORT <n>" once it listens.

CONTROL, when given, names a JSON file read at every request (missing or empty: files are served
as they are). Its members change the answer to paths that contain "match" (default: every path):
  "status": N        answer status N with an empty body
  "location": URL    with "status": the Location header of that answer
  "length": N|null   announce Content-Length N, or none (the body then ends when the connection closes)
  "extra": N         send N more bytes after the file
  "truncate": K      send only the first K bytes of the file, then close (without "length": no
                     Content-Length is announced)
  "flip": true       send the file with one byte changed
  "stall": S         after the head (and what "truncate" lets through), send nothing for S seconds
"""

import functools
import http.server
import json
import os
import ssl
import sys
import time

root, cert, key, log = sys.argv[1:5]
control = sys.argv[5] if len(sys.argv) > 5 else None


def read_control(path):
    if not control:
        return {}
    try:
        with open(control) as f:
            text = f.read()
    except OSError:
        return {}
    rules = json.loads(text) if text.strip() else {}
    return rules if rules.get("match", "") in path else {}


# A large file is read once while it stays as it is: reading 100 MB per request would bound what
# a client can reach. Small files (manifests rewritten within one clock tick) are read each time.
CACHED_FROM = 8 << 20


@functools.lru_cache(maxsize=4)
def cached_body(path, ino, mtime_ns, size):
    with open(path, "rb") as f:
        return f.read()


def file_body(path):
    st = os.stat(path)
    if st.st_size < CACHED_FROM:
        with open(path, "rb") as f:
            return f.read()
    return cached_body(path, st.st_ino, st.st_mtime_ns, st.st_size)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        with open(log, "a") as f:
            f.write(self.path + "\n")
        rules = read_control(self.path)
        if "status" in rules:
            self.send_response(rules["status"])
            if "location" in rules:
                self.send_header("Location", rules["location"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        path = os.path.join(root, self.path.split("?")[0].lstrip("/"))
        if not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = file_body(path)
        if not body and not rules:
            self.send_response(204)
            self.end_headers()
            return
        if rules.get("flip") and body:
            body = body[:-1] + bytes([body[-1] ^ 0x01])
        body += b"\xa5" * rules.get("extra", 0)
        length = rules.get("length", len(body))
        if "truncate" in rules:
            body = body[:rules["truncate"]]
        self.send_response(200)
        if length is None or "truncate" in rules and "length" not in rules:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(length))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        if "stall" in rules:
            time.sleep(rules["stall"])  # a server that stalls is what the client is tested against
        if length != len(body):
            self.close_connection = True

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # A client that hangs up early (a refused download) is no fault of the server.
        if isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError)):
            return
        super().handle_error(request, client_address)


server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(f"PORT {server.server_address[1]}", flush=True)
server.serve_forever()
