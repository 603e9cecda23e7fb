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
        answer = self.call(cmd, args, window, timeout)
        if "ok" not in answer:
            raise AssertionError(f"{cmd} {repr(args)[:200]}: {repr(answer)[:500]}")
        return answer["ok"]

    def err(self, cmd: str, args: dict | None = None, window: str = "main", timeout: float = 30.0) -> str:
        answer = self.call(cmd, args, window, timeout)
        if "err" not in answer:
            raise AssertionError(f"{cmd} {repr(args)[:200]} did not fail: {repr(answer)[:500]}")
        return answer["err"]
