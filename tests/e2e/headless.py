"""Drives the real program's headless back end (`ambrel-desktop --headless`) for e2e tests.

Every start gets a fresh temporary HOME with its own XDG_CONFIG_HOME, XDG_DATA_HOME,
XDG_STATE_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR and TMPDIR, and an environment built from
scratch (no DISPLAY, no D-Bus, no WEBKIT_* variables from the caller), so tests run in
parallel without sharing a path or a port.

Two ways to drive the program:

    result = headless.run(lines, timeout=20)      # feed all lines, close stdin, wait for exit
    result.lines, result.returncode, result.stderr, result.answer(7)

    with headless.Session() as s:                   # talk line by line
        s.send({"id": 1, "cmd": "linux_session_type"})
        s.read_line()                               # -> '{"id":1,"ok":"unknown"}'
        s.call("linux_session_type")                # -> {"id": 2, "ok": "unknown"}
        s.wait_event("menu-event")                  # -> {"event": "menu-event", "payload": …}
        s.ok("linux_session_type")                  # -> "unknown" (AssertionError on "err")
        n = s.post("code_git_status", {...})        # sent, not waited for; s.answer(n) takes it
        s.close()                                   # end of input; returns the exit status

    headless.wait_until(lambda: path.exists(), 10)  # a bounded poll for what nothing announces

Lines given as dicts/lists are written as compact JSON; strings are written byte for byte
(a "\n" is added). Output lines are kept exactly as printed (without the line feed), so
tests can compare them byte for byte.

Environment (set by tests/e2e/CMakeLists.txt): AMBREL_BIN (the program) and
AMBREL_SOURCE_DIR (the source tree).
"""

from __future__ import annotations

import atexit
import json
import os
import queue
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import NamedTuple

# Variables of the caller that reach the program: the sanitizers' settings and the
# program's own debug switch. Everything else is built fresh.
_PASS_THROUGH = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "AMBREL_LOG")

DEFAULT_TIMEOUT = 30.0
# How long Session.__exit__ waits for its readers to reach the end of the program's output.
_READER_GRACE = 5.0


def binary() -> str:
    path = os.environ.get("AMBREL_BIN")
    if not path:
        raise RuntimeError("AMBREL_BIN is not set (run the e2e tests through ctest)")
    return path


def source_dir() -> Path:
    path = os.environ.get("AMBREL_SOURCE_DIR")
    if not path:
        raise RuntimeError("AMBREL_SOURCE_DIR is not set (run the e2e tests through ctest)")
    return Path(path)


class Command(NamedTuple):
    name: str
    kind: str          # "sync" | "async"
    owner: str         # the folder that serves it
    keys: list[str]    # "key[?]:reader" in reading order
    flags: list[str]   # impl, raw, recerr, window


def command_list() -> list[Command]:
    """The entries of src/app_shell/commands.list (see the comment at its top)."""
    entries = []
    for raw in (source_dir() / "src/app_shell/commands.list").read_text().splitlines():
        text = raw.strip()
        if not text or text.startswith("#"):
            continue
        flags = []
        if "[" in text:
            text, _, rest = text.partition("[")
            flags = [f.strip() for f in rest.rstrip("] ").split(",") if f.strip()]
        words = text.split()
        keys = [] if len(words) < 4 or words[3] == "-" else words[3:]
        entries.append(Command(words[0], words[1], words[2], keys, flags))
    return entries


_PRIVATE_RUNTIME = "AMBREL_E2E_PRIVATE_RUNTIME"


def own_runtime_folder():
    """Gives the calling script a runtime folder (XDG_RUNTIME_DIR) of its own, for every process
    it starts: the accessibility bus that the session bus starts on demand keeps its socket there,
    and without one it binds the same path in the shared home as every other test's. A script that
    runs under a session bus runs again under one of its own started with that folder, since a bus
    already running would start the accessibility bus without it. Call it first thing."""
    if os.environ.get(_PRIVATE_RUNTIME) and os.environ[_PRIVATE_RUNTIME] == os.environ.get("XDG_RUNTIME_DIR"):
        return
    runtime = tempfile.mkdtemp(prefix="ambrel-run-")
    os.chmod(runtime, 0o700)
    if os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime, **{_PRIVATE_RUNTIME: runtime})
        try:
            code = subprocess.call(["dbus-run-session", "--", sys.executable, *sys.argv], env=env)
        finally:
            shutil.rmtree(runtime, ignore_errors=True)
        sys.exit(code)
    os.environ.update({"XDG_RUNTIME_DIR": runtime, _PRIVATE_RUNTIME: runtime})
    atexit.register(shutil.rmtree, runtime, True)


def wait_until(predicate, timeout: float = 10.0, step: float = 0.05):
    """Calls `predicate` until it gives a true value or `timeout` seconds have passed; returns
    its last value. For a state that no event or descriptor announces (another process's files,
    its D-Bus names, its windows); an event is waited for with Session.wait_event instead."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def free_port() -> int:
    """A loopback port nothing listens on right now (the kernel's pick)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port: int, host: str = "127.0.0.1") -> bool:
    """Whether a server listens on `port` (a connection is made and closed)."""
    try:
        socket.create_connection((host, port), timeout=1).close()
        return True
    except OSError:
        return False


def watched_inodes(pid: int) -> set[int]:
    """The inode numbers of what the inotify descriptors of process `pid` watch right now."""
    found: set[int] = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") != "anon_inode:inotify":
                continue
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                info = f.read()
        except OSError:
            continue
        found.update(int(m.group(1), 16) for m in re.finditer(r"^inotify wd:\S+ ino:([0-9a-f]+)", info, re.M))
    return found


def compact(value) -> str:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def _line_bytes(item) -> bytes:
    if isinstance(item, (bytes, bytearray)):
        data = bytes(item)
    elif isinstance(item, str):
        data = item.encode("utf-8", "surrogateescape")
    else:
        data = compact(item).encode("utf-8")
    return data + b"\n"


class Home:
    """A fresh temporary HOME with the XDG folders (in `parent`, else the temporary folder);
    removed by cleanup()."""

    def __init__(self, parent: str | None = None):
        self.root = Path(tempfile.mkdtemp(prefix="ambrel-e2e-", dir=parent))
        self.home = self.root / "home"
        self.config = self.home / ".config"
        self.data = self.home / ".local/share"
        self.state = self.home / ".local/state"
        self.cache = self.home / ".cache"
        self.runtime = self.root / "runtime"
        self.tmp = self.root / "tmp"
        for d in (self.home, self.config, self.data, self.state, self.cache, self.tmp):
            d.mkdir(parents=True, exist_ok=True)
        self.runtime.mkdir(mode=0o700)

    def env(self, extra: dict[str, str | None] | None = None) -> dict[str, str]:
        env = {
            "PATH": "/usr/local/bin:/usr/bin:/bin",
            "LANG": "C.UTF-8",
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.config),
            "XDG_DATA_HOME": str(self.data),
            "XDG_STATE_HOME": str(self.state),
            "XDG_CACHE_HOME": str(self.cache),
            "XDG_RUNTIME_DIR": str(self.runtime),
            "TMPDIR": str(self.tmp),
        }
        for name in _PASS_THROUGH:
            if name in os.environ:
                env[name] = os.environ[name]
        for name, value in (extra or {}).items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        return env

    @property
    def log_dir(self) -> Path:
        return self.state / "dev.ambrel.desktop" / "logs"

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


def _is_answer(value) -> bool:
    """An answer object: {"id":…,"ok"|"err"|"bytes":…}."""
    return isinstance(value, dict) and "id" in value and bool({"ok", "err", "bytes"} & value.keys())


def _answer_id(line: str):
    """The raw id of an answer line, else None."""
    try:
        value = json.loads(line)
    except ValueError:
        return None
    return compact(value["id"]) if _is_answer(value) else None


@dataclass
class Result:
    lines: list[str]
    stderr: str
    returncode: int
    home: Home | None = None
    timed_out: bool = False
    _by_id: dict[str, list[str]] = field(default_factory=dict, repr=False)

    def __post_init__(self):
        for line in self.lines:
            key = _answer_id(line)
            if key is not None:
                self._by_id.setdefault(key, []).append(line)

    def answers(self) -> dict[str, list[str]]:
        """Answer lines by raw id text (the id as compact JSON, e.g. '7' or '"s7"')."""
        return self._by_id

    def answer(self, id_value) -> str:
        """The single answer line for `id_value`; fails unless there is exactly one."""
        found = self._by_id.get(compact(id_value), [])
        if len(found) != 1:
            raise AssertionError(f"id {compact(id_value)}: {len(found)} answers {found!r}\n{self.describe()}")
        return found[0]

    def describe(self, max_lines: int = 40) -> str:
        shown = self.lines[:max_lines]
        more = "" if len(self.lines) <= max_lines else f"\n… {len(self.lines) - max_lines} more lines"
        return (f"exit status {self.returncode}{' (timed out)' if self.timed_out else ''}\n"
                f"stdout:\n" + "\n".join(shown) + more + f"\nstderr:\n{self.stderr[-4000:]}")


def run(lines, *, extra_env: dict[str, str | None] | None = None, timeout: float = DEFAULT_TIMEOUT,
        home: Home | None = None, keep_home: bool = False, args: tuple[str, ...] = ("--headless",),
        prefix: tuple[str, ...] = (), program: str | None = None) -> Result:
    """Starts the program, writes every line, closes its input and waits for it to exit.

    With `home` the caller owns that home (it is neither created nor removed); with
    `keep_home` the fresh home is kept on the result (the caller calls result.home.cleanup()).
    `prefix` is a command the program runs under, e.g. setpriv to run it as another user;
    `program` another path of the program (an installed one) instead of the build's.
    """
    own = home is None
    h = home or Home()
    try:
        data = b"".join(_line_bytes(item) for item in lines)
        proc = subprocess.Popen([*prefix, program or binary(), *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=h.env(extra_env), cwd=h.home)
        timed_out = False
        try:
            out, err = proc.communicate(data, timeout=timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            proc.kill()
            out, err = proc.communicate()
        text = out.decode("utf-8", "surrogateescape")
        out_lines = text.split("\n")
        if out_lines[-1] == "":
            out_lines.pop()  # the line feed after the last line (or no output at all)
        result = Result(lines=out_lines,
                        stderr=err.decode("utf-8", "replace"), returncode=proc.returncode,
                        timed_out=timed_out)
        if not (own and not keep_home):
            result.home = h
        return result
    finally:
        if own and not keep_home:
            h.cleanup()


class Session:
    """The program running with a pipe on each side; lines are sent and read one by one."""

    def __init__(self, *, extra_env: dict[str, str | None] | None = None, home: Home | None = None,
                 args: tuple[str, ...] = ("--headless",), prefix: tuple[str, ...] = (), program: str | None = None):
        """`prefix` and `program` as for run()."""
        self._own_home = home is None
        self.home = home or Home()
        self.proc = subprocess.Popen([*prefix, program or binary(), *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=self.home.env(extra_env), cwd=self.home.home)
        self._lines: queue.Queue = queue.Queue()
        self._stderr: list[bytes] = []
        self.received: list[str] = []
        # What answer(), wait_event() and pump() read besides what they wait for: event objects
        # in arrival order (keep_event may be replaced, e.g. to note arrival times), channel
        # messages by channel id, and answers not yet taken.
        self.last_id = 0
        self.events: list[dict] = []
        self.keep_event = self.events.append
        self.channels: dict = {}
        self._answers: list[dict] = []
        self._out = threading.Thread(target=self._read_stdout, daemon=True)
        self._err = threading.Thread(target=lambda: self._stderr.append(self.proc.stderr.read()), daemon=True)
        self._out.start()
        self._err.start()

    def _read_stdout(self):
        for raw in self.proc.stdout:
            self._lines.put(raw.decode("utf-8", "surrogateescape").rstrip("\n"))
        self._lines.put(None)

    def send(self, *items, flush: bool = True):
        for item in items:
            self.proc.stdin.write(_line_bytes(item))
        if flush:
            self.proc.stdin.flush()

    def read_line(self, timeout: float = DEFAULT_TIMEOUT) -> str | None:
        """The next output line; None at end of output; raises TimeoutError."""
        try:
            line = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError(f"no output line within {timeout}s; so far: {self.received[-20:]!r}") from None
        if line is not None:
            self.received.append(line)
        return line

    def post(self, cmd: str, args=None, *, window: str | None = None, flush: bool = True) -> int:
        """Sends a call with the next id (last_id + 1) without waiting; returns the id, whose
        answer answer() takes. `args` and `window` are written only when given; with
        flush=False the line waits for the next send() (calls that are to arrive together)."""
        self.last_id += 1
        line = {"id": self.last_id, "cmd": cmd}
        if args is not None:
            line["args"] = args
        if window is not None:
            line["window"] = window
        self.send(line, flush=flush)
        return self.last_id

    def answer(self, call_id, timeout: float = DEFAULT_TIMEOUT) -> dict:
        """The answer object to `call_id`, e.g. {"id": 3, "ok": …}, kept or coming; answers to
        other ids that come first are kept for their own answer(). Raises TimeoutError when no
        answer came within `timeout` seconds, AssertionError when the output ended first."""
        deadline = time.monotonic() + timeout
        while True:
            for i, msg in enumerate(self._answers):
                if msg.get("id") == call_id:
                    return self._answers.pop(i)
            self._keep(self._next_message(deadline, f"the answer to id {call_id!r}"))

    def call(self, cmd: str, args=None, *, window: str | None = None, timeout: float = DEFAULT_TIMEOUT) -> dict:
        """post() and answer(): the answer object to a call with the next id."""
        return self.answer(self.post(cmd, args, window=window), timeout)

    def ok(self, cmd: str, args=None, *, window: str | None = None, timeout: float = DEFAULT_TIMEOUT):
        """The "ok" value of call(); AssertionError when the call failed."""
        got = self.call(cmd, args, window=window, timeout=timeout)
        if "ok" not in got:
            raise AssertionError(f"{cmd} {repr(args)[:200]}: {repr(got)[:500]}")
        return got["ok"]

    def err(self, cmd: str, args=None, *, window: str | None = None, timeout: float = DEFAULT_TIMEOUT):
        """The "err" value of call(); AssertionError when the call succeeded."""
        got = self.call(cmd, args, window=window, timeout=timeout)
        if "err" not in got:
            raise AssertionError(f"{cmd} {repr(args)[:200]} did not fail: {repr(got)[:500]}")
        return got["err"]

    def wait_event(self, match, timeout: float = DEFAULT_TIMEOUT) -> dict:
        """Takes the first kept or coming event that `match` fits: an event name, or a predicate
        on the event object. Raises TimeoutError after `timeout` seconds, AssertionError when the
        output ended first."""
        fits = (lambda e: e.get("event") == match) if isinstance(match, str) else match
        deadline = time.monotonic() + timeout
        while True:
            for i, event in enumerate(self.events):
                if fits(event):
                    return self.events.pop(i)
            what = f"an event {match!r}; kept: {[e.get('event') for e in self.events][-20:]}"
            self._keep(self._next_message(deadline, what))

    def pump(self, seconds: float) -> bool:
        """Reads and keeps what comes for `seconds`; False when the output ended meanwhile."""
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            try:
                line = self.read_line(left)
            except TimeoutError:
                return True
            if line is None:
                return False
            self._keep(json.loads(line))
        return True

    def _next_message(self, deadline: float, what: str) -> dict:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError(f"no {what} in time; so far: {self.received[-20:]!r}")
        line = self.read_line(left)
        if line is None:
            raise AssertionError(f"the output ended before {what}\nstderr:\n{self.stderr[-3000:]}")
        return json.loads(line)

    def _keep(self, msg: dict):
        if "event" in msg:
            self.keep_event(msg)
        elif _is_answer(msg):
            self._answers.append(msg)
        elif "channel" in msg:
            self.channels.setdefault(msg["channel"], []).append(msg)

    def close(self, timeout: float = DEFAULT_TIMEOUT) -> int:
        """Ends the input and waits for exit; returns the exit status (kills on timeout)."""
        if not self.proc.stdin.closed:
            self.proc.stdin.close()
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise TimeoutError(f"the program did not exit within {timeout}s after end of input") from None

    def rest(self, timeout: float = DEFAULT_TIMEOUT) -> list[str]:
        """Every line still to come, up to end of output."""
        lines = []
        while (line := self.read_line(timeout)) is not None:
            lines.append(line)
        return lines

    @property
    def stderr(self) -> str:
        self._err.join(timeout=5)
        return b"".join(self._stderr).decode("utf-8", "replace")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        # A reader blocks the close of its pipe until every holder of the other end has exited,
        # and a child of the program may hold it on: such a pipe is left to its reader.
        deadline = time.monotonic() + _READER_GRACE
        streams = [(self.proc.stdin, None), (self.proc.stdout, self._out), (self.proc.stderr, self._err)]
        for stream, reader in streams:
            if reader is not None:
                reader.join(timeout=max(0.0, deadline - time.monotonic()))
                if reader.is_alive():
                    continue
            try:
                stream.close()
            except OSError:
                pass
        if self._own_home:
            self.home.cleanup()
        return False


SKIPPED = 77


def unittest_main() -> None:
    """unittest.main for e2e scripts: a run that skipped a case exits 77, so CTest reports the
    script as skipped instead of passed."""
    import sys
    import unittest

    program = unittest.main(exit=False)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(SKIPPED if result.skipped else 0)


def listening_sockets(pid: int) -> list[tuple[str, int]]:
    """(local address in /proc's hex form, port) of the TCP sockets the process listens on."""
    inodes = set()
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            match = re.fullmatch(r"socket:\[(\d+)\]", os.readlink(fd))
        except OSError:
            continue
        if match:
            inodes.add(match.group(1))
    found = []
    for table in ("tcp", "tcp6"):
        for line in Path(f"/proc/{pid}/net/{table}").read_text().splitlines()[1:]:
            fields = line.split()
            if fields[3] == "0A" and fields[9] in inodes:  # LISTEN
                address, port = fields[1].split(":")
                found.append((address, int(port, 16)))
    return found


def run_in_namespace(script: str, marker: str, hosts: str, addresses: list[str], tools: tuple[str, ...] = ()) -> int:
    """Runs `script` again in a user, network and mount namespace of its own, with `marker` set
    to "1", `addresses` (e.g. "10.77.0.1/32") on its loopback and `hosts` as its /etc/hosts;
    its exit status, or SKIPPED where a tool is missing or no namespace can be made."""
    import sys

    missing = [tool for tool in ("unshare", "ip", *tools) if not shutil.which(tool)]
    if missing:
        print(f"needed here: {', '.join(missing)}", file=sys.stderr)
        return SKIPPED
    if subprocess.run(["unshare", "-rnm", "true"], capture_output=True).returncode != 0:
        print("no user and network namespaces here", file=sys.stderr)
        return SKIPPED
    with tempfile.TemporaryDirectory() as folder:
        hosts_file = os.path.join(folder, "hosts")
        with open(hosts_file, "w") as f:
            f.write(hosts)
        setup = "ip link set lo up && "
        setup += "".join(f"ip addr add {address} dev lo && " for address in addresses)
        setup += 'mount --bind "$0" /etc/hosts && exec "$1" "$2"'
        return subprocess.run(["unshare", "-rnm", "sh", "-c", setup, hosts_file, sys.executable, script],
                              env={**os.environ, marker: "1"}).returncode


def granted_session(home: Home, folder: Path) -> Session:
    """A session whose code scope was granted `folder` (made here) through the headless folder
    dialog."""
    folder.mkdir(exist_ok=True)
    session = Session(home=home, extra_env={"AMBREL_HEADLESS_DIALOGS": json.dumps([str(folder)])})
    answer = session.call("zorivu_pick_folder", {"scope": "code"})
    if "ok" not in answer:
        session.close()
        raise AssertionError(f"the folder was not granted: {answer}")
    return session
