#!/usr/bin/env python3
"""Servers declared in a granted project's .mcp.json and by a plugin, end to end through the
headless program with the scripted test server: approval pinned to the launch settings, the
stop of what lost its right to run, and a plugin's server ending with its plugin."""

import json
import unittest
from pathlib import Path

from local_mcp_program import PYTHON, TEST_SERVER, Program, headless, live_pids_with, registry_path


def not_approved(name: str) -> str:
    return (f"Der lokale MCP-Server „{name}“ aus einer mcp.json ist noch nicht freigegeben. Gib ihn in den "
            "Einstellungen unter „Integrationen“ (Bereich „Auf diesem Gerät“) frei.")


def gone(marker: str) -> bool:
    return headless.wait_until(lambda: not live_pids_with(marker), 30.0, 0.05)


class Declared(unittest.TestCase):
    def setUp(self):
        self.home = headless.Home()
        self.addCleanup(self.home.cleanup)
        self.project = self.home.root / "P"
        (self.project / "work").mkdir(parents=True)
        self.env_file = self.home.root / "alpha.env.json"
        self.cwd_file = self.home.root / "alpha.cwd"

    def program(self) -> Program:
        p = Program(self.home, {"AMBREL_HEADLESS_DIALOGS": json.dumps([str(self.project)])})
        self.addCleanup(p.__exit__, None, None, None)
        self.assertIsNotNone(p.ok("zorivu_pick_folder", {"scope": "code"}))
        self.assertIsNone(p.ok("local_mcp_set_allowed", {"allowed": True}))
        return p

    def declare(self, *extra: str):
        entry = {"command": PYTHON,
                 "args": [TEST_SERVER, "--env-file", str(self.env_file), "--cwd-file", str(self.cwd_file), *extra],
                 "env": {"DECLARED_VALUE": "from the file"}, "cwd": "work"}
        (self.project / ".mcp.json").write_text(json.dumps({"mcpServers": {"alpha": entry}}))

    def alpha(self, p: Program) -> dict:
        found = [view for view in p.servers().values() if view["name"] == "alpha"]
        self.assertEqual(len(found), 1, found)
        return found[0]

    def update(self, p: Program, **patch) -> dict:
        return p.ok("local_mcp_update_file_server", {"patch": patch})

    def stored_entry(self, server_id: str) -> dict:
        entries = json.loads(registry_path(self.home).read_text())["fileServers"]
        return next(e for e in entries if e["id"] == server_id)

    def test_pending_approved_changed_and_revoked(self):
        self.declare()
        p = self.program()
        view = self.alpha(p)
        sid = view["id"]
        self.assertEqual((view["source"], view["approval"], view["projectRoot"], view["envKeys"]),
                         ("workspace", "pending", str(self.project), ["DECLARED_VALUE"]))
        self.assertEqual(p.err("local_mcp_start", {"serverId": sid}), not_approved("alpha"))
        self.assertFalse(self.env_file.exists())
        self.assertEqual(p.err("local_mcp_update_file_server", {"patch": {"approveHash": view["configHash"]}}),
                         "invalid args `patch` for command `local_mcp_update_file_server`: missing field `serverId`")
        self.assertEqual(p.err("local_mcp_update_file_server", {"patch": {"serverId": "srv_1", "revoke": True}}),
                         "Das ist kein Server aus einer mcp.json.")

        approved = self.update(p, serverId=sid, approveHash=view["configHash"])
        self.assertEqual((approved["approval"], approved["status"]), ("approved", {"state": "stopped"}))
        self.assertEqual(p.ok("local_mcp_start", {"serverId": sid})["status"], {"state": "running"})
        env = json.loads(self.env_file.read_text())
        self.assertEqual(env.get("DECLARED_VALUE"), "from the file")
        self.assertEqual(Path(self.cwd_file.read_text().strip()), self.project / "work")

        # The file is edited while the server runs: the next list shows the change and ends it.
        self.declare("--tools", "2")
        changed = self.alpha(p)
        self.assertEqual(changed["approval"], "changed")
        self.assertTrue(gone(str(self.env_file)), "the changed server still runs")
        self.assertEqual(p.err("local_mcp_start", {"serverId": sid}), not_approved("alpha"))
        self.assertEqual(p.err("local_mcp_update_file_server",
                               {"patch": {"serverId": sid, "approveHash": view["configHash"]}}),
                         "Die mcp.json hat sich gerade geändert. Prüfe den Befehl noch einmal und gib ihn dann frei.")

        self.update(p, serverId=sid, approveHash=changed["configHash"])
        self.assertEqual(p.ok("local_mcp_start", {"serverId": sid})["status"], {"state": "running"})
        self.assertTrue(self.stored_entry(sid)["autoStart"])
        revoked = self.update(p, serverId=sid, revoke=True)
        self.assertEqual(revoked["approval"], "pending")
        self.assertTrue(gone(str(self.env_file)), "the revoked server still runs")
        entry = self.stored_entry(sid)
        self.assertEqual((entry["approvedHash"], entry["autoStart"]), (None, False))
        p.wait_status(sid, "stopped")
        self.assertEqual(p.close(), 0)


class PluginServers(unittest.TestCase):
    def setUp(self):
        self.home = headless.Home()
        self.addCleanup(self.home.cleanup)
        self.marker = str(self.home.root / "files.env.json")
        folder = self.home.root / "src" / "px"
        manifest = {"name": "px", "version": "1.0.0",
                    "mcpServers": {"Files": {"command": PYTHON, "args": [TEST_SERVER, "--env-file", self.marker]}}}
        (folder / ".ambrel-plugin").mkdir(parents=True)
        (folder / ".ambrel-plugin" / "plugin.json").write_text(json.dumps(manifest))
        self.folder = folder

    def plugin_server(self, p: Program):
        return next((v for v in p.servers().values() if v["name"] == "p-px-files"), None)

    def start(self, p: Program) -> dict:
        view = self.plugin_server(p)
        self.assertIsNotNone(view)
        self.assertEqual((view["source"], view["approval"]), ("plugin", "approved"))
        self.assertEqual(p.ok("local_mcp_start", {"serverId": view["id"]})["status"], {"state": "running"})
        self.assertTrue(live_pids_with(self.marker))
        return view

    def test_listed_started_and_ended_with_its_plugin(self):
        p = Program(self.home)
        self.addCleanup(p.__exit__, None, None, None)
        installed = p.ok("plugins_install_from_folder", {"path": str(self.folder)})
        p.ok("plugins_approve", {"name": "px", "hash": installed["approvalHash"]})
        self.assertIsNone(p.ok("local_mcp_set_allowed", {"allowed": True}))
        self.assertIsNone(self.plugin_server(p), "listed while plugin programs are forbidden")
        p.ok("hooks_set_policy", {"policy": {"allowProjectHooks": False, "allowPluginExecutables": True}})

        view = self.start(p)
        env = json.loads(Path(self.marker).read_text())
        self.assertEqual(env.get("VIZARI_PLUGIN_ROOT"), installed["installPath"])
        p.ok("plugins_set_enabled", {"name": "px", "enabled": False})
        self.assertTrue(gone(self.marker), "the switched-off plugin's server still runs")
        self.assertIsNone(self.plugin_server(p))

        p.ok("plugins_set_enabled", {"name": "px", "enabled": True})
        self.assertEqual(self.start(p)["id"], view["id"])
        p.ok("hooks_set_policy", {"policy": {"allowProjectHooks": False, "allowPluginExecutables": False}})
        self.assertTrue(gone(self.marker), "a plugin's server still runs after plugin programs were forbidden")
        self.assertIsNone(self.plugin_server(p))
        self.assertEqual(p.close(), 0)


if __name__ == "__main__":
    unittest.main()
