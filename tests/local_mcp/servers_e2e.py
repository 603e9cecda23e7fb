#!/usr/bin/env python3
"""The npm MCP servers end to end through the headless program, run by node: a stored server
with its secret in a real keyring (run under dbus-run-session), started, called and stopped;
and a connection test that stores nothing and leaves nothing running."""

import json
import os
import subprocess
import unittest
import uuid

from local_mcp_program import (START_TIMEOUT, SWITCHED_OFF, Program, events_of, headless, live_pids_with,
                               npm_servers, registry_path, server_script, text_of)
import keyring_session
from keyring_session import bus_env

SECRET_SERVICE = "dev.ambrel.desktop.local-mcp"
# Variables of the program's own environment that must not reach a server.
OWN_SECRETS = {"GH_TOKEN": "ghp-e2e-own-token", "SERVICE_API_KEY": "e2e-own-api-key",
               "AWS_SECRET_ACCESS_KEY": "e2e-own-aws-secret"}


def direct(command, calls):
    """What the server itself answers to initialize and to each (tool, arguments) of `calls`, asked
    without the program: the initialize result and the tools/call results."""
    with subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          text=True, env={"PATH": os.environ["PATH"], "HOME": "/nonexistent"}) as proc:
        try:
            def request(n, method, params):
                proc.stdin.write(json.dumps({"jsonrpc": "2.0", "id": n, "method": method, "params": params}) + "\n")
                proc.stdin.flush()
                while True:
                    message = json.loads(proc.stdout.readline())
                    if message.get("id") == n:
                        return message["result"]

            init = request(0, "initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                             "clientInfo": {"name": "e2e", "version": "1"}})
            proc.stdin.write('{"jsonrpc":"2.0","method":"notifications/initialized","params":{}}\n')
            results = [request(n, "tools/call", {"name": tool, "arguments": arguments})
                       for n, (tool, arguments) in enumerate(calls, 1)]
            return init, results
        finally:
            proc.kill()  # the exit of `with` waits for it


class NpmServers(unittest.TestCase):
    def setUp(self):
        # The keyring's daemon keeps a home of its own; each case runs the program in a fresh one.
        self.keyring = keyring_session.shared()
        self.home = headless.Home()
        self.addCleanup(self.home.cleanup)

    def program(self):
        return Program(self.home, {**bus_env(), **OWN_SECRETS})

    def secret(self, account):
        out = self.keyring.tool("lookup", "service", SECRET_SERVICE, "account", account)
        return out.stdout if out.returncode == 0 else None

    def test_everything_server_stored_called_and_stopped(self):
        everything = server_script(npm_servers(self), "server-everything")
        token = "e2e-token-" + uuid.uuid4().hex  # also marks the server's processes
        init, (image,) = direct(["node", everything], [("get-tiny-image", {})])
        with self.program() as p:
            view = p.upsert("everything", "node", [everything], env={"NO_COLOR": "0", "EVERYTHING_TOKEN": token},
                            disabledTools=["get-sum"])
            sid = view["id"]
            self.assertRegex(sid, r"^srv_[0-9a-f]{16}$")
            self.assertEqual(list(view), ["id", "name", "command", "args", "envKeys", "cwd", "timeoutMs", "enabled",
                                          "disabledTools", "tools", "configHash", "toolsCurrent", "status", "source",
                                          "sourcePath", "projectRoot", "approval", "instructions", "transport", "url",
                                          "headerKeys"])
            self.assertEqual((view["envKeys"], view["status"], view["source"], view["transport"], view["tools"]),
                             (["EVERYTHING_TOKEN", "NO_COLOR"], {"state": "stopped"}, "app", "stdio", []))

            # The registry is private and holds the names only; the values are in the keyring.
            registry = registry_path(self.home)
            self.assertEqual(registry.stat().st_mode & 0o777, 0o600)
            stored = registry.read_text()
            self.assertNotIn(token, stored)
            self.assertEqual(json.loads(stored)["servers"][0]["envKeys"], ["EVERYTHING_TOKEN", "NO_COLOR"])
            self.assertEqual(self.secret(f"{sid}/EVERYTHING_TOKEN"), token)
            self.assertEqual(self.secret(f"{sid}/NO_COLOR"), "0")

            # Switched off until the front end switches local MCP servers on.
            self.assertEqual(p.err("local_mcp_start", {"serverId": sid}), SWITCHED_OFF)
            self.assertEqual(events_of(self.home, "everything"), ["added"])
            self.assertEqual(live_pids_with(token), [])
            self.assertIsNone(p.ok("local_mcp_set_allowed", {"allowed": True}))

            view = p.ok("local_mcp_start", {"serverId": sid}, timeout=START_TIMEOUT)
            self.assertEqual(view["status"], {"state": "running"})
            names = [tool["exposedName"] for tool in view["tools"]]
            self.assertEqual(len(names), 13, names)
            self.assertTrue(all(n.startswith("mcp__everything__") for n in names), names)
            self.assertIn("mcp__everything__echo", names)
            self.assertTrue(view["toolsCurrent"])
            self.assertNotIn("<", init["instructions"])  # trimming is all that shows on this text
            self.assertEqual(view["instructions"], init["instructions"].strip()[:2048])
            self.assertTrue(live_pids_with(token))

            self.assertEqual(p.call("mcp__everything__echo", {"message": "hallo"}),
                             {"content": [{"type": "text", "text": "Echo: hallo"}], "isError": False})
            env = json.loads(text_of(p.call("mcp__everything__get-env")))
            self.assertEqual((env["NO_COLOR"], env["EVERYTHING_TOKEN"]), ("1", token))
            for name in OWN_SECRETS:
                self.assertNotIn(name, env)
            for value in OWN_SECRETS.values():
                self.assertNotIn(value, json.dumps(env))
            outcome = p.call("mcp__everything__get-tiny-image")
            self.assertFalse(outcome["isError"])
            images = [item for item in image["content"] if item["type"] == "image"]
            self.assertEqual(len(images), 1, image)
            self.assertIn(images[0], outcome["content"])

            self.assertEqual(p.call("mcp__everything__get-sum", {"a": 1, "b": 2}),
                             {"content": [{"type": "text", "text": "Das Werkzeug mcp__everything__get-sum ist "
                                           "ausgeschaltet."}], "isError": True})
            self.assertEqual(p.call("mcp__everything__nope"),
                             {"content": [{"type": "text", "text": "Das Werkzeug mcp__everything__nope gibt es auf "
                                           "keinem lokalen MCP-Server (mehr)."}], "isError": True})

            self.assertIsNone(p.ok("local_mcp_stop", {"serverId": sid}))
            p.wait_status(sid, "stopped")
            self.assertTrue(headless.wait_until(lambda: not live_pids_with(token), 10), live_pids_with(token))
            self.assertTrue(headless.wait_until(lambda: "exit None intended=true" in events_of(self.home,
                                                                                               "everything"), 10))
            self.assertEqual(events_of(self.home, "everything"),
                             ["added", "start", "running, 13 tools", "exit None intended=true"])

            # Removal takes the server out of the registry and its values out of the keyring.
            self.assertIsNone(p.ok("local_mcp_remove", {"serverId": sid}))
            self.assertEqual(json.loads(registry.read_text())["servers"], [])
            self.assertEqual((self.secret(f"{sid}/EVERYTHING_TOKEN"), self.secret(f"{sid}/NO_COLOR")), (None, None))
            self.assertEqual(events_of(self.home, "everything")[-1], "removed")
            self.assertEqual(p.close(), 0)
        self.assertNotIn(token, p.s.stderr)
        self.assertEqual(live_pids_with(token), [])

    def test_connection_test_of_the_filesystem_server(self):
        filesystem = server_script(npm_servers(self), "server-filesystem")
        root = self.home.root / ("shared-" + uuid.uuid4().hex)  # also marks the server's processes
        root.mkdir()
        with self.program() as p:
            outcome = p.ok("local_mcp_test", {"input": {"name": "files", "command": "node",
                                                        "args": [filesystem, str(root)]}})
            self.assertEqual(list(outcome), ["ok", "tools", "error", "stderrTail"])
            self.assertTrue(outcome["ok"], outcome)
            self.assertIsNone(outcome["error"])
            names = [tool["exposedName"] for tool in outcome["tools"]]
            self.assertEqual(len(names), 14, names)
            self.assertIn("mcp__files__read_text_file", names)
            # Shut down before the answer; nothing stored.
            self.assertEqual(live_pids_with(str(root)), [])
            self.assertEqual(p.ok("local_mcp_list")["servers"], [])
            self.assertEqual(p.close(), 0)


if __name__ == "__main__":
    headless.unittest_main()
