"""A loopback HTTPS server whose every answer (204 No Content) waits until a file exists: an update
check that hangs for as long as the test wants.

Usage: held_https_server.py CERT KEY RELEASE_FILE LOG. Appends each request path to LOG and prints
"PORT <n>" once it listens."""

import http.server
import os
import ssl
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
import headless  # noqa: E402

cert, key, release, log = sys.argv[1:5]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        with open(log, "a") as f:
            f.write(self.path + "\n")
        # Held until the test makes the file; the test's own time limit ends a wait that never ends.
        headless.wait_until(lambda: os.path.exists(release), 24 * 3600)
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("PORT", server.server_address[1], flush=True)
server.serve_forever()
