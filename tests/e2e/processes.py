"""Processes that e2e tests start through the program: who is left in a session, and a clean-up
kill that reaches a process, group or session only while it is still the test's own.

Pids wrap (pid_max may be 32768, and a full test run wraps it within minutes), so an id kept
until a test's end may by then name another test's processes. An id stays taken while any
process is in its group or session; so a member noted earlier that is still there (same pid,
same start time) shows that the id still names what the test started.

    left = processes.Leftovers("session", sid)    # notes the members now
    self.addCleanup(left.kill)
    left.note()                                  # later members, while the id is surely ours

Processes that left every group and session of the test's are found by a marker of the test's
own in their command line or environment: `live_with(marker)`, `kill_marked(marker)`.
"""

from __future__ import annotations

import os
import signal
import subprocess

# The fields after the command's closing parenthesis in /proc/<pid>/stat.
_FIELD = {"pid": None, "group": 2, "session": 3}
_START_TIME = 19


def session_alive(sid) -> list[str]:
    """The live members of the session (zombies do not count), as "pid state command" lines."""
    ps = subprocess.run(["ps", "-o", "pid=,stat=,args=", "-s", str(sid)], capture_output=True, text=True).stdout
    return [line.strip() for line in ps.splitlines() if not line.split()[1].startswith("Z")]


def _members(kind: str, ident: int) -> set[tuple[int, str]]:
    """(pid, start time) of the process `ident`, or of the members of its group or session;
    zombies count, as they still hold the id."""
    pids = [ident] if kind == "pid" else [int(n) for n in os.listdir("/proc") if n.isdigit()]
    found = set()
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if kind == "pid" or fields[_FIELD[kind]] == str(ident):
            found.add((pid, fields[_START_TIME]))
    return found


class Leftovers:
    """A process ("pid"), process group ("group") or session ("session") a test started."""

    def __init__(self, kind: str, ident):
        if kind not in _FIELD:
            raise ValueError(kind)
        self.kind, self.ident = kind, int(ident)
        self.seen: set[tuple[int, str]] = set()
        self.note()

    def note(self):
        """Adds the present members to those kill() looks for."""
        self.seen |= _members(self.kind, self.ident)

    def kill(self):
        """SIGKILL to what is left, while a noted member still holds the id; else nothing."""
        if not self.seen & _members(self.kind, self.ident):
            return
        if self.kind == "session":
            subprocess.run(["pkill", "-KILL", "-s", str(self.ident)], check=False)
            return
        try:
            (os.kill if self.kind == "pid" else os.killpg)(self.ident, signal.SIGKILL)
        except ProcessLookupError:
            pass


def live_with(marker: str) -> list[int]:
    """Live processes (zombies do not count) whose command line or environment holds `marker`,
    a text unique to the test that started them."""
    needle = marker.encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                    continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read()
            with open(f"/proc/{entry}/environ", "rb") as f:
                environ = f.read()
        except (OSError, IndexError):
            continue
        if needle in cmdline or needle in environ:
            found.append(int(entry))
    return found


def kill_marked(marker: str):
    """SIGKILL to what `live_with` finds: a test's clean-up when a check failed."""
    for pid in live_with(marker):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
