"""Starts http_server.py beside the tests and stops it by its pid."""

import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


class HttpServer:
    def __init__(self, host="127.0.0.1"):
        fd, self.log = tempfile.mkstemp(prefix="ambrel-net-log-")
        os.close(fd)
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "http_server.py"), "--host", host,
                                      "--log", self.log], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            raise RuntimeError(f"server did not start: {line!r}")
        self.host = host
        self.port = int(line.split()[1])

    def url(self, path="/"):
        return f"http://{self.host}:{self.port}{path}"

    def requests(self):
        with open(self.log) as f:
            return f.read().splitlines()

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.proc.stdout.close()
        os.unlink(self.log)
