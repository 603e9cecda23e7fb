#!/usr/bin/env python3
"""Configurations for import, declaration files and logs, end to end through the headless
program: what detection reports and leaves out (a FIFO among them, answered at once), the other
assistant's file read directly, the user's declaration file created from its template and
handed to a recording default program, and a server's error output and the log folder."""

import json
import os
import sys
import unittest
from pathlib import Path

from local_mcp_program import PYTHON, TEST_SERVER, Program, headless

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "os_services"))
import fake_apps  # noqa: E402

FOREIGN = "Diese Datei gehört nicht zu den MCP-Konfigurationen der App."
TEMPLATE = '{\n  "mcpServers": {}\n}\n'
# A FIFO without a writer holds a blocking open for ever; these calls must answer well before.
PROMPT = 20.0


class Detect(unittest.TestCase):
    def setUp(self):
        self.home = headless.Home()
        self.addCleanup(self.home.cleanup)
        h, c = self.home.home, self.home.config
        self.paths = {
            "vizariDesktop": c / "Vizari" / "vizari_desktop_config.json",
            "vizariCode": h / ".vizari.json",
            "cursor": h / ".cursor" / "mcp.json",
            "vscode": c / "Code" / "User" / "mcp.json",
            "vscodeSettings": c / "Code" / "User" / "settings.json",
            "windsurf": h / ".codeium" / "windsurf" / "mcp_config.json",
        }
        for path in self.paths.values():
            path.parent.mkdir(parents=True, exist_ok=True)

    def test_detected_and_left_out(self):
        p = self.paths
        p["vizariDesktop"].write_text('{"mcpServers": {"d": {"command": "d"}}, "theme": "dark"}')
        p["vizariCode"].write_text('{"projects": {"/x": {"token": "t"}}, "mcpServers": {"fx": {"command": "fx"}}}')
        os.mkfifo(p["cursor"])
        p["vscode"].write_bytes(b"a" * (4 * 1024 * 1024 + 1))
        p["vscodeSettings"].write_text('{\n  // no servers here\n  "editor.tabSize": 2,\n}\n')
        p["windsurf"].mkdir()
        with Program(self.home) as prog:
            found = prog.ok("local_mcp_detect_configs", timeout=PROMPT)
            self.assertEqual(found, [
                {"source": "vizariDesktop", "path": str(p["vizariDesktop"]), "text": p["vizariDesktop"].read_text()},
                {"source": "vizariCode", "path": str(p["vizariCode"]), "text": '{"mcpServers":{"fx":{"command":"fx"}}}'},
                {"source": "vscodeSettings", "path": str(p["vscodeSettings"]), "text": p["vscodeSettings"].read_text()},
            ])
            # The same files put right are reported; an assistant file without servers is not.
            p["cursor"].unlink()
            p["cursor"].write_text("{}")
            p["vscode"].write_text("[]")
            p["windsurf"].rmdir()
            p["windsurf"].write_text("x")
            p["vizariCode"].write_text('{"mcpServers": {}}')
            found = prog.ok("local_mcp_detect_configs", timeout=PROMPT)
            self.assertEqual([f["source"] for f in found], ["vizariDesktop", "cursor", "vscode", "vscodeSettings",
                                                           "windsurf"])
            self.assertEqual([f["text"] for f in found[1:3]], ["{}", "[]"])
            self.assertEqual(prog.close(), 0)

    def test_the_other_assistants_file_read_directly(self):
        path = self.paths["vizariDesktop"]
        with Program(self.home) as prog:
            self.assertIsNone(prog.ok("local_mcp_read_vizari_desktop_config"))
            os.mkfifo(path)
            self.assertEqual(prog.err("local_mcp_read_vizari_desktop_config", timeout=PROMPT), "not a regular file")
            path.unlink()
            path.write_text("not parsed: {")
            self.assertEqual(prog.ok("local_mcp_read_vizari_desktop_config"), "not parsed: {")
            self.assertEqual(prog.close(), 0)

    def test_opening_declaration_files(self):
        record = self.home.root / "record"
        fake_apps.install_app(self.home.data / "applications", "fake-editor", record, ("application/json",),
                              field_code="%f")
        fake_apps.set_defaults(self.home.config, {"application/json": "fake-editor.desktop"})
        user_file = self.home.home / ".ambrel" / "mcp.json"
        project = self.home.root / "project"
        project.mkdir()
        (project / ".mcp.json").write_text('{"mcpServers": {}}')
        foreign = project / ".ambrel" / "mcp.json"
        with Program(self.home, {"AMBREL_HEADLESS_DIALOGS": json.dumps([str(project)])}) as prog:
            self.assertIsNotNone(prog.ok("zorivu_pick_folder", {"scope": "code"}))
            self.assertIsNone(prog.ok("local_mcp_open_config_file", {"path": str(user_file)}))
            self.assertEqual(user_file.read_text(), TEMPLATE)
            self.assertEqual(len(TEMPLATE.encode()), 23)
            self.assertEqual(fake_apps.wait_calls(record, 1), [[str(user_file)]])
            self.assertEqual((record / "call-0.bytes").read_text(), TEMPLATE)

            user_file.write_text('{"mcpServers": {"mine": {"command": "x"}}}')
            self.assertIsNone(prog.ok("local_mcp_open_config_file", {"path": str(user_file)}))
            self.assertEqual(fake_apps.wait_calls(record, 2)[1], [str(user_file)])
            self.assertEqual(user_file.read_text(), '{"mcpServers": {"mine": {"command": "x"}}}')

            # A declaration file of the granted project is opened as it is; its other one, missing, is
            # neither created nor opened.
            self.assertIsNone(prog.ok("local_mcp_open_config_file", {"path": str(project / ".mcp.json")}))
            self.assertEqual(fake_apps.wait_calls(record, 3)[2], [str(project / ".mcp.json")])
            self.assertEqual(prog.err("local_mcp_open_config_file", {"path": str(foreign)}), FOREIGN)
            self.assertEqual(prog.err("local_mcp_open_config_file", {"path": "/etc/passwd"}), FOREIGN)
            self.assertFalse(foreign.parent.exists())
            self.assertEqual(prog.err("local_mcp_open_config_file", {"path": 7}),
                             "invalid args `path` for command `local_mcp_open_config_file`: "
                             "invalid type: integer `7`, expected a string")
            self.assertEqual(prog.close(), 0)
        self.assertEqual(len(fake_apps.calls(record)), 3)

    def test_error_output_and_the_log_folder(self):
        with Program(self.home) as prog:
            self.assertEqual(prog.ok("local_mcp_log_dir"), str(self.home.log_dir / "mcp"))
            self.assertTrue((self.home.log_dir / "mcp").is_dir())
            self.assertEqual(prog.ok("local_mcp_logs", {"serverId": "srv_none"}), [])

            sid = prog.upsert("noisy", PYTHON, [TEST_SERVER, "--stderr-lines", "2500"])["id"]
            self.assertIsNone(prog.ok("local_mcp_set_allowed", {"allowed": True}))
            prog.ok("local_mcp_start", {"serverId": sid})
            # The lines arrive on the server's own stream; nothing announces the last one.
            self.assertTrue(headless.wait_until(
                lambda: prog.ok("local_mcp_logs", {"serverId": sid, "tail": 1}) == ["stderr line 2499"], 30, 0.1))
            for tail, first, count in ((0, None, 0), (5000, 500, 2000), (None, 2300, 200), (2, 2498, 2)):
                args = {"serverId": sid} if tail is None else {"serverId": sid, "tail": tail}
                lines = prog.ok("local_mcp_logs", args)
                with self.subTest(tail=tail):
                    self.assertEqual(len(lines), count)
                    if count:
                        self.assertEqual(lines[0], f"stderr line {first}")
                        self.assertEqual(lines[-1], "stderr line 2499")
            self.assertIn("expected u64", prog.err("local_mcp_logs", {"serverId": sid, "tail": -1}))
            self.assertEqual(prog.err("local_mcp_logs", {}),
                             "invalid args `serverId` for command `local_mcp_logs`: "
                             "command local_mcp_logs missing required key serverId")
            server_log = self.home.log_dir / "mcp" / "mcp-server-noisy.log"
            self.assertIn("stderr line 2499", server_log.read_text())
            self.assertEqual(prog.close(), 0)


if __name__ == "__main__":
    headless.unittest_main()
