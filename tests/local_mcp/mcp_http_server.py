"""A scripted MCP server over streamable HTTP for the transport tests.

Usage: mcp_http_server.py --record FILE [--host ADDRESS]. Prints "PORT <n>" once it listens (on
127.0.0.1 unless another address is given).
Every request is appended to FILE as one JSON line: method, path, headers (in order), body.
The first path segment picks the behaviour of every POST to it:
  /mcp          JSON answers; initialize gives the session "sitzung-1" and version 2025-03-26
  /sse          answers in event streams: a comment, a ping, list_changed, a broken event,
                an answer to another id, then the answer split over data lines and chunks
  /batch        a batch: another id, two answers for the id (the last one counts), a notice
  /beside       an answer with both result and error
  /expire       initialize gives "alt", then "neu"; a tools/call with "alt" gets 404
  /redirect /accepted /html /missing /bigjson /bigstream /deepopen /deep200 /nope
  /otherid /streamends /auth /echotoken   one failure each
  /slow         a stream that waits for a POST to /release before its next line
"""

import argparse
import http.server
import json
import threading

MIB = 1024 * 1024
TOOLS = [{"name": "echo", "description": "Echo", "inputSchema": {"type": "object"}}]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    record_file = None
    lock = threading.Lock()
    sessions = {}
    released = threading.Event()

    def log_message(self, *args):
        pass

    def record(self, body):
        entry = {
            "method": self.command,
            "path": self.path,
            "line": self.requestline,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
        }
        with self.lock, open(self.record_file, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def send(self, status, body=b"", ctype="application/json", extra=()):
        self.send_response(status)
        if ctype:
            self.send_header("Content-Type", ctype)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def stream(self, pieces, extra=()):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        for piece in pieces:
            if isinstance(piece, str):
                piece = piece.encode()
            if piece:
                try:
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                    self.wfile.flush()
                except OSError:
                    return  # the client left
        self.wfile.write(b"0\r\n\r\n")

    def slow_answer(self, rid):
        yield ": warte\n"
        Handler.released.wait(30)
        yield ": weiter\n"
        yield "data: " + json.dumps({"jsonrpc": "2.0", "id": rid, "result": {}}) + "\n\n"

    def do_DELETE(self):
        self.record(self.read_body())
        self.send(200, b"", None)

    def answer(self, msg):
        method = msg.get("method")
        if method == "initialize":
            return {"protocolVersion": "2025-03-26", "capabilities": {"tools": {"listChanged": True}},
                    "serverInfo": {"name": "scripted-http", "version": "1"}}
        if method == "tools/list":
            return {"tools": TOOLS}
        if method == "tools/call":
            text = msg.get("params", {}).get("arguments", {}).get("message", "")
            return {"content": [{"type": "text", "text": "Echo: " + text}]}
        return {}

    def do_POST(self):
        raw = self.read_body()
        self.record(raw)
        scenario = self.path.split("/")[1].split("?")[0]
        try:
            msg = json.loads(raw)
        except ValueError:
            msg = {}
        rid = msg.get("id") if isinstance(msg, dict) else None
        if scenario == "redirect":
            return self.send(301, b"", None, [("Location", "http://example.invalid/neu")])
        if scenario == "accepted":
            return self.send(202, b"", None)
        if scenario == "html":
            return self.send(200, b"<html></html>", "TEXT/HTML; Charset=UTF-8")
        if scenario == "missing":
            return self.send(404, b"\n   \r\nnicht hier\r\nzweite Zeile\n", "text/plain")
        if scenario == "auth":
            return self.send(401, b"anmelden", "text/plain")
        if scenario == "echotoken":
            token = self.headers.get("Authorization", "")
            return self.send(500, ("Token war: " + token).encode(), "text/plain")
        if scenario == "release":
            Handler.released.set()
            return self.send(202, b"", None)
        if scenario == "slow" and rid is not None:
            return self.stream(self.slow_answer(rid))
        if scenario == "bigjson" and rid is None:
            return self.send(200, b" " * (8 * MIB + 1), "application/json")
        if rid is None or "method" not in msg:
            return self.send(202, b"", None)  # a notification or an answer to our ping
        if scenario == "bigjson":
            return self.send(200, b" " * (8 * MIB + 1), "application/json")
        if scenario == "bigstream":
            line = ": " + "x" * (MIB - 3) + "\n"
            return self.stream(line for _ in range(33))
        if scenario == "deepopen":
            return self.send(200, b"[" * 1000000)
        if scenario == "deep200":
            body = '{"jsonrpc":"2.0","id":%d,"result":{"v":%s%s}}' % (rid, "[" * 200, "]" * 200)
            return self.send(200, body.encode())
        if scenario == "nope":
            return self.send(200, b"{nope")
        if scenario == "otherid":
            return self.send(200, json.dumps({"jsonrpc": "2.0", "id": rid + 1, "result": {}}).encode())
        if scenario == "streamends":
            return self.stream(['data: {"jsonrpc":"2.0","method":"notifications/message","params":{}}\n\n'])
        extra = []
        if msg.get("method") == "initialize":
            if scenario == "expire":
                with self.lock:
                    count = self.sessions.get("expire", 0)
                    self.sessions["expire"] = count + 1
                extra.append(("Mcp-Session-Id", "alt" if count == 0 else "neu"))
            else:
                extra.append(("Mcp-Session-Id", "sitzung-1"))
        elif scenario == "expire" and msg.get("method") == "tools/call" and self.headers.get("mcp-session-id") == "alt":
            return self.send(404, b"unknown session", "text/plain")
        result = self.answer(msg)
        if scenario == "beside":
            body = {"jsonrpc": "2.0", "id": rid, "result": result, "error": {"code": -1, "message": "kaputt"}}
            return self.send(200, json.dumps(body).encode(), "application/json", extra)
        if scenario == "batch" and msg.get("method") == "tools/list":
            batch = [{"jsonrpc": "2.0", "id": rid + 7, "result": {"tools": []}},
                     {"jsonrpc": "2.0", "id": rid, "result": {"tools": [{"name": "zuerst"}]}},
                     {"jsonrpc": "2.0", "method": "notifications/message", "params": {}},
                     {"jsonrpc": "2.0", "id": rid, "result": {"tools": TOOLS}}]
            return self.send(200, json.dumps(batch).encode(), "application/json; charset=utf-8", extra)
        answer = json.dumps({"jsonrpc": "2.0", "id": rid, "result": result})
        if scenario == "sse":
            cut = answer.index('"result"')
            ping = json.dumps({"jsonrpc": "2.0", "id": "p-1", "method": "ping"})
            changed = json.dumps({"jsonrpc": "2.0", "method": "notifications/tools/list_changed"})
            other = json.dumps({"jsonrpc": "2.0", "id": rid + 100, "result": {"falsch": True}})
            return self.stream([": kommentar\n", "event: message\nid: 7\ndata: " + ping + "\n\n",
                                "data: " + changed + "\r\n\r\n", "data: {nope\n\n", "data: " + other + "\n\n",
                                "event: message\ndata: " + answer[:cut], "\r\ndata: " + answer[cut:] + "\r\n",
                                "\n", "data: " + answer.replace("Echo", "Zu spät") + "\n\n"], extra)
        return self.send(200, answer.encode(), "application/json", extra)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    args = parser.parse_args()
    Handler.record_file = args.record
    server = http.server.ThreadingHTTPServer((args.host, 0), Handler)
    server.daemon_threads = True
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
