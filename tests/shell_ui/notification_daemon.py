"""python3-dbusmock's notification daemon on the session bus the script runs in, for the e2e
scripts: its call log, and the signals it sends every client."""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
import headless  # noqa: E402

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


def gdbus(*args):
    return subprocess.run(["gdbus", "call", "--session", "--dest", NAME, "--object-path", PATH, *args],
                          capture_output=True, text=True)


def emit(signal, signature, *values):
    """A signal from the service, as the daemon sends it to every client."""
    args = ", ".join(f"<{v}>" for v in values)
    got = gdbus("--method", "org.freedesktop.DBus.Mock.EmitSignal", NAME, signal, signature, f"[{args}]")
    assert got.returncode == 0, got.stderr


class Daemon:
    """Runs from construction to close(); numbers its notifications from 1."""

    def __init__(self):
        log = tempfile.NamedTemporaryFile(prefix="notify-", suffix=".log", delete=False)
        log.close()
        self.log = log.name
        self.process = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--session", "-t",
                                         "notification_daemon", "-l", self.log],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        headless.wait_until(lambda: gdbus("--method", f"{NAME}.GetServerInformation").returncode == 0, 10, 0.1)

    def close(self):
        self.process.terminate()
        self.process.wait()
        os.unlink(self.log)

    def calls(self, method):
        with open(self.log) as f:
            return [line for line in f if f" {method} " in line]

    def wait_calls(self, method, n):
        headless.wait_until(lambda: len(self.calls(method)) >= n, 5)
        return self.calls(method)
