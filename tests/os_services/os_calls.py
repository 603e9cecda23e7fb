"""Calls through a headless.Session one at a time: each call waits for its own answer and
keeps the event lines that came before it."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))

import headless  # noqa: E402


class Caller:
    def __init__(self, session: "headless.Session"):
        self.session = session

    def call(self, cmd: str, args: dict | None = None, window: str = "main", timeout: float = 30.0) -> dict:
        """The answer object: {"ok": …} or {"err": …}."""
        return self.session.call(cmd, args or {}, window=window, timeout=timeout)

    def ok(self, cmd: str, args: dict | None = None, window: str = "main", timeout: float = 30.0):
        return self.session.ok(cmd, args or {}, window=window, timeout=timeout)

    def err(self, cmd: str, args: dict | None = None, window: str = "main", timeout: float = 30.0) -> str:
        return self.session.err(cmd, args or {}, window=window, timeout=timeout)
