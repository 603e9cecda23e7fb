"""One run of the headless program for the local MCP end-to-end scripts: the commands of the
local MCP servers, their registry and lifecycle log, the npm servers the fixture installs, and
the processes a server leaves (or must not leave)."""

import os
import shutil
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
import headless  # noqa: E402
from processes import Leftovers, session_alive  # noqa: E402,F401  (for the scripts)
from processes import live_with as live_pids_with  # noqa: E402,F401  (for the scripts)

TEST_SERVER = str(Path(__file__).resolve().parent / "mcp_test_server.py")
PYTHON = "/usr/bin/python3"
SWITCHED_OFF = "Lokale MCP-Server sind von deiner Organisation deaktiviert."
REFUSED = "Deine Organisation erlaubt diesen MCP-Server nicht. Wende dich an deine Administration."
# Calls that start a server wait for node or a sanitizer build; the program's own limit is 105 s.
START_TIMEOUT = 120.0


def npm_servers(test) -> Path:
    """The folder the fixture installed the npm servers into; skips the case without npm or node,
    fails it when npm is there but the install is missing."""
    if not shutil.which("node") or not shutil.which("npm"):
        test.skipTest("node and npm are needed for the npm MCP servers")
    folder = Path(os.environ.get("AMBREL_MCP_SERVERS", ""))
    if not (folder / "installed-lock.json").exists():
        test.fail(f"the npm servers are not installed in {folder!r} (the fetch_servers fixture failed)")
    return folder


def server_script(folder: Path, package: str) -> str:
    return str(folder / "node_modules" / "@modelcontextprotocol" / package / "dist" / "index.js")


def registry_path(home: headless.Home) -> Path:
    return home.data / "dev.ambrel.desktop" / "local-mcp-servers.json"


def mcp_log(home: headless.Home) -> list[tuple[str, str]]:
    """(server name, event) of every line of mcp.log, in order."""
    path = home.log_dir / "mcp" / "mcp.log"
    try:
        text = path.read_text()
    except FileNotFoundError:
        return []
    found = []
    for line in text.splitlines():
        secs, _, rest = line.partition(" ")
        assert secs.isdigit() and rest.startswith("["), line
        name, _, event = rest[1:].partition("] ")
        found.append((name, event))
    return found


def events_of(home: headless.Home, name: str) -> list[str]:
    return [event for n, event in mcp_log(home) if n == name]


def session_of(pid: int) -> int:
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[3])


def read_pid(path: Path):
    try:
        text = path.read_text().strip()
    except FileNotFoundError:
        return None
    return int(text) if text.isdigit() else None


class Program:
    """The headless program with local MCP servers; `home` may be shared by several runs."""

    def __init__(self, home: headless.Home, extra_env=None):
        self.home = home
        self.s = headless.Session(home=home, extra_env=extra_env)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return self.s.__exit__(*exc)

    def ok(self, cmd, args=None, timeout=START_TIMEOUT):
        return self.s.ok(cmd, args, timeout=timeout)

    def err(self, cmd, args=None, timeout=START_TIMEOUT):
        return self.s.err(cmd, args, timeout=timeout)

    def upsert(self, name, command, args=(), **more) -> dict:
        return self.ok("local_mcp_upsert", {"input": {"name": name, "command": command, "args": list(args), **more}})

    def test_server(self, name, *options, **more) -> dict:
        """A stored server running the scripted test server with `options`."""
        return self.upsert(name, PYTHON, [TEST_SERVER, *options], **more)

    def servers(self) -> dict[str, dict]:
        return {view["id"]: view for view in self.ok("local_mcp_list")["servers"]}

    def status(self, server_id) -> dict:
        return self.servers()[server_id]["status"]

    def wait_status(self, server_id, state, timeout=START_TIMEOUT) -> dict:
        got = headless.wait_until(lambda: self.status(server_id)["state"] == state, timeout, 0.1)
        status = self.status(server_id)
        if not got:
            raise AssertionError(f"{server_id}: {status} instead of {state}")
        return status

    def call(self, exposed_name, arguments=None, **more) -> dict:
        return self.ok("local_mcp_call", {"exposedName": exposed_name, "arguments": arguments or {}, **more})

    def close(self) -> int:
        return self.s.close(timeout=START_TIMEOUT)


def text_of(outcome: dict) -> str:
    assert [item["type"] for item in outcome["content"]] == ["text"], outcome
    return outcome["content"][0]["text"]
