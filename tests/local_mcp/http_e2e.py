#!/usr/bin/env python3
"""Servers over streamable HTTP end to end through the headless program: the scripted HTTP
server (mcp_http_server.py) on loopback, a header token kept in a real keyring (run under
dbus-run-session), started, called through an event stream, stopped with one DELETE; a server
that demands sign-in; a server that echoes the token, which shows in no answer and no log."""

import json
import subprocess
import unittest
import uuid
from pathlib import Path

from local_mcp_program import PYTHON, Program, headless, text_of
import keyring_session
from keyring_session import bus_env

HTTP_SERVER = str(Path(__file__).resolve().parent / "mcp_http_server.py")
SIGN_IN = ("Der MCP-Server verlangt eine Anmeldung. Die Anmeldung per OAuth wird für Server auf diesem Gerät noch "
           "nicht unterstützt: Trage ein Zugangstoken als Header ein (zum Beispiel Authorization) oder richte den "
           "Server über den Ambrel-Server ein.")


class ScriptedHttp:
    def __init__(self, folder: Path):
        self.record = folder / "http-record"
        self.proc = subprocess.Popen([PYTHON, HTTP_SERVER, "--record", str(self.record)], stdout=subprocess.PIPE,
                                     text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("PORT "), line
        self.port = int(line.split()[1])

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def requests(self) -> list[dict]:
        try:
            return [json.loads(line) for line in self.record.read_text().splitlines()]
        except FileNotFoundError:
            return []

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


def header(request: dict, name: str):
    for key, value in request["headers"]:
        if key.lower() == name.lower():
            return value
    return None


class HttpServers(unittest.TestCase):
    def setUp(self):
        keyring_session.shared()
        self.home = headless.Home()
        self.addCleanup(self.home.cleanup)
        self.server = ScriptedHttp(Path(self.home.root))
        self.addCleanup(self.server.stop)
        self.token = "Bearer e2e-" + uuid.uuid4().hex

    def program(self):
        p = Program(self.home, bus_env())
        p.ok("local_mcp_set_allowed", {"allowed": True})
        return p

    def logs_text(self) -> str:
        return "".join(p.read_text(errors="replace") for p in self.home.log_dir.rglob("*") if p.is_file())

    def test_stream_server_started_called_and_stopped(self):
        with self.program() as p:
            view = p.upsert("webecho", "", url=self.server.url("/sse"), headers={"Authorization": self.token})
            sid = view["id"]
            self.assertEqual((view["transport"], view["headerKeys"]), ("http", ["Authorization"]))
            self.assertNotIn(self.token, (self.home.data / "dev.ambrel.desktop" / "local-mcp-servers.json").read_text())
            p.ok("local_mcp_start", {"serverId": sid})
            p.wait_status(sid, "running")
            self.assertEqual([t["name"] for t in p.servers()[sid]["tools"]], ["echo"])
            self.assertEqual(text_of(p.call("mcp__webecho__echo", {"message": "hallo"})), "Echo: hallo")
            p.ok("local_mcp_stop", {"serverId": sid})
            p.wait_status(sid, "stopped")
            self.assertEqual(p.close(), 0)
        sent = self.server.requests()
        posts = [r for r in sent if r["method"] == "POST"]
        self.assertTrue(all(header(r, "Authorization") == self.token for r in sent), sent)
        self.assertEqual(json.loads(posts[0]["body"])["method"], "initialize")
        self.assertTrue(all(header(r, "mcp-session-id") == "sitzung-1" for r in sent[1:]))
        deletes = [r for r in sent if r["method"] == "DELETE"]
        self.assertEqual(len(deletes), 1, sent)
        self.assertEqual(header(deletes[0], "mcp-session-id"), "sitzung-1")
        pongs = [r for r in posts if json.loads(r["body"]).get("id") == "p-1"]
        self.assertGreaterEqual(len(pongs), 1)

    def test_sign_in_demand_is_needs_auth(self):
        with self.program() as p:
            sid = p.upsert("webauth", "", url=self.server.url("/auth"))["id"]
            message = p.err("local_mcp_start", {"serverId": sid})
            self.assertIn(SIGN_IN, json.dumps(message, ensure_ascii=False))
            status = p.wait_status(sid, "needs-auth")
            self.assertEqual(status.get("message"), SIGN_IN, status)
            self.assertEqual(p.close(), 0)

    def test_an_echoed_token_shows_nowhere(self):
        with self.program() as p:
            sid = p.upsert("webtoken", "", url=self.server.url("/echotoken"),
                           headers={"Authorization": self.token})["id"]
            message = p.err("local_mcp_start", {"serverId": sid})
            text = json.dumps(message, ensure_ascii=False)
            self.assertIn("Der MCP-Server antwortet mit HTTP 500. Token war: ***", text)
            self.assertNotIn(self.token[7:], text)
            self.assertNotIn(self.token[7:], json.dumps(p.servers(), ensure_ascii=False))
            self.assertEqual(p.close(), 0)
        self.assertNotIn(self.token[7:], self.logs_text())


if __name__ == "__main__":
    unittest.main()
