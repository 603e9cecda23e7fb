"""One run of the headless program for the terminal-tab tests: calls answered in order, events
kept, folders granted through the scripted folder picker."""

import base64
import json
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
import headless  # noqa: E402
from processes import Leftovers, session_alive  # noqa: E402,F401  (for the tab scripts)


class Program:
    def __init__(self, home, grant=(), extra_env=None):
        env = dict(extra_env or {})
        env["AMBREL_HEADLESS_DIALOGS"] = json.dumps([str(g) for g in grant])
        self.s = headless.Session(home=home, extra_env=env)
        self.s.send({"show": "main"})
        for g in grant:
            got = self.call("zorivu_pick_folder", {"scope": "code"})
            assert "ok" in got and got["ok"], got

    @property
    def next_id(self):
        """The id of the latest call."""
        return self.s.last_id

    @property
    def events(self):
        """The events read and not yet taken, in arrival order."""
        return self.s.events

    def call(self, cmd, args=None, timeout=60):
        return self.s.call(cmd, args, timeout=timeout)

    def wait_event(self, test, timeout=30):
        """The first kept or coming event for which test(event) holds."""
        return self.s.wait_event(test, timeout)

    def pump(self, seconds):
        """Keeps reading events for a while."""
        self.s.pump(seconds)

    def output_of(self, tab_id):
        """The bytes of the kept "code-pty-output" events of a tab, in order (they are consumed)."""
        data = b"".join(base64.b64decode(e["payload"]["data"]) for e in self.events
                        if e["event"] == "code-pty-output" and e["payload"]["id"] == tab_id)
        self.events[:] = [e for e in self.events
                          if not (e["event"] == "code-pty-output" and e["payload"]["id"] == tab_id)]
        return data

    def read_until(self, tab_id, test, timeout=30, **args):
        """Polls code_pty_read until test(answer) holds."""
        end = time.monotonic() + timeout
        while True:
            got = self.call("code_pty_read", {"tabId": tab_id, **args})
            if "ok" in got and test(got["ok"]):
                return got["ok"]
            if time.monotonic() > end:
                raise AssertionError(f"transcript never matched: {got}")
            self.pump(0.1)

    def close(self):
        return self.s.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.s.__exit__(*exc)
        return False
