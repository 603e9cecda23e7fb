"""A loopback HTTPS release store for the installer tests.

Usage: release_store.py ROOT CERT KEY LOG CONTROL. Serves the files under ROOT with an ETag (the
file's size and modification time) and answers Range requests (an If-Range that is not the
current ETag gets the whole file), prints "PORT <n>" once it listens, and appends one JSON line
per request to LOG: {"path","range","ifRange","userAgent"}.

CONTROL is a JSON file read at every request: {"rules": [...]}. The first rule whose "match" is
part of the path and that has answers left ("times", default unlimited) shapes the answer:
  "status": N          answer N with an empty body (and "headers")
  "headers": {...}     extra headers of that answer
  "ignoreRange": true  answer 200 with the whole file even to a Range request
  "cut": K             send only the first K bytes of the body, then close
  "length": false      announce no Content-Length (the body ends when the connection closes)
  "extra": N           send N more bytes after the body
  "delay": S           wait S seconds between chunks of 64 KiB
Counts restart whenever the file changes.
"""

import email.utils
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time

root, cert, key, log, control = sys.argv[1:6]
state = {"stamp": None, "used": {}}
lock = threading.Lock()


def rule_for(path):
    try:
        st = os.stat(control)
        with open(control) as f:
            text = f.read()
        stamp = (st.st_mtime_ns, st.st_size, text)
    except OSError:
        return {}
    with lock:
        if state["stamp"] != stamp:
            state["stamp"] = stamp
            state["used"] = {}
        rules = json.loads(text).get("rules", []) if text.strip() else []
        for i, rule in enumerate(rules):
            if rule.get("match", "") not in path:
                continue
            used = state["used"].get(i, 0)
            if "times" in rule and used >= rule["times"]:
                continue
            state["used"][i] = used + 1
            return rule
    return {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(log, "a") as f:
            f.write(json.dumps({"path": self.path, "range": self.headers.get("Range"),
                                "ifRange": self.headers.get("If-Range"),
                                "userAgent": self.headers.get("User-Agent")}) + "\n")
        rule = rule_for(self.path)
        if "status" in rule:
            self.send_response(rule["status"])
            for k, v in rule.get("headers", {}).items():
                self.send_header(k, v)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        local = os.path.join(root, self.path.lstrip("/"))
        try:
            with open(local, "rb") as f:
                data = f.read()
            st = os.stat(local)
        except OSError:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        etag = '"%x-%x"' % (st.st_size, st.st_mtime_ns)
        status, start = 200, 0
        asked = self.headers.get("Range")
        if_range = self.headers.get("If-Range")
        if asked and not rule.get("ignoreRange") and (if_range is None or if_range == etag):
            first = int(asked.split("=")[1].split("-")[0])
            if first >= len(data):
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % len(data))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            status, start = 206, first
        body = data[start:] + b"\0" * rule.get("extra", 0)
        self.send_response(status)
        self.send_header("ETag", etag)
        self.send_header("Last-Modified", email.utils.formatdate(st.st_mtime, usegmt=True))
        for k, v in rule.get("headers", {}).items():
            self.send_header(k, v)
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
        if rule.get("length", True):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if "cut" in rule:
            body = body[:rule["cut"]]
        delay = rule.get("delay", 0)
        try:
            for at in range(0, len(body), 65536):
                self.wfile.write(body[at:at + 65536])
                self.wfile.flush()
                if delay:
                    time.sleep(delay)  # a slow download is what the rule asks for
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
