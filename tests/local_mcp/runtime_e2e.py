#!/usr/bin/env python3
"""Finding a server's program, the runtime check, the editor's picker and the registry reveal,
end to end through the headless program (under dbus-run-session, with a mock file manager).
The program's PATH holds one empty folder and its login shell is a script, so what is found comes
from the test's home folder alone."""

import json
import os
import shlex
import unittest

from local_mcp_program import PYTHON, TEST_SERVER, Program, headless, registry_path
from file_manager_mock import FileManagerMock  # noqa: E402  (tests/e2e is on the path from here on)


class Runtime(unittest.TestCase):
    def setUp(self):
        self.home = headless.Home()
        self.addCleanup(self.home.cleanup)
        self.empty = self.home.root / "empty-bin"
        self.empty.mkdir()
        self.login_bin = self.home.root / "login-bin"
        self.login_bin.mkdir()
        shell = self.home.root / "login-shell"
        shell.write_text(f"#!/bin/sh\necho 'Willkommen'\necho {shlex.quote(str(self.login_bin))}\n")
        shell.chmod(0o755)
        self.env = {"PATH": str(self.empty), "SHELL": str(shell)}
        self.nvm = self.home.home / ".nvm" / "versions" / "node"

    def write_tool(self, path, body):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("#!/bin/sh\n" + body + "\n")
        path.chmod(0o755)

    def test_a_bare_command_starts_the_newest_nvm_version(self):
        versions = ("v18.19.0", "v20.9.0", "v20.10.0", "lts")
        env_file = self.home.root / "server-env.json"
        for version in versions:
            self.write_tool(self.nvm / version / "bin" / "fxcmd",
                            f'echo "$0" > {shlex.quote(str(self.home.root / "started"))}\n'
                            f'exec {PYTHON} {shlex.quote(TEST_SERVER)} "$@"')
        with Program(self.home, self.env) as p:
            self.assertIsNone(p.ok("local_mcp_set_allowed", {"allowed": True}))
            server = p.upsert("versions", "fxcmd", ["--env-file", str(env_file)])
            p.ok("local_mcp_start", {"serverId": server["id"]})
            p.wait_status(server["id"], "running")
            newest = self.nvm / "v20.10.0" / "bin"
            self.assertEqual((self.home.root / "started").read_text().strip(), str(newest / "fxcmd"))
            path = json.loads(env_file.read_text())["PATH"].split(":")
            self.assertEqual(path[0], str(newest))
            self.assertEqual(path.count(str(newest)), 1)
            self.assertIn(str(self.empty), path)
            p.ok("local_mcp_stop", {"serverId": server["id"]})
            p.close()

    def test_the_runtime_check(self):
        self.write_tool(self.nvm / "v20.10.0" / "bin" / "npx", "exit 0")
        self.write_tool(self.nvm / "v20.9.0" / "bin" / "npx", "exit 0")
        hint = "sudo apt install nodejs npm"
        with Program(self.home, self.env) as p:
            self.assertEqual(p.ok("local_mcp_check_runtime", {"runtime": "node"}),
                             {"found": True, "path": str(self.nvm / "v20.10.0" / "bin" / "npx"), "installCommand": hint})
            python = p.ok("local_mcp_check_runtime", {"runtime": "python"})
            self.assertEqual(python["found"], False)
            self.assertIsNone(python["path"])
            self.assertRegex(python["installCommand"], r"^curl -LsSf https://\S+ \| sh$")
            self.write_tool(self.home.home / ".local" / "bin" / "uvx", "exit 0")
            self.assertEqual(p.ok("local_mcp_check_runtime", {"runtime": "python"}),
                             {"found": True, "path": str(self.home.home / ".local" / "bin" / "uvx"),
                              "installCommand": python["installCommand"]})
            # A folder of the login shell's PATH counts; its greeting line does not.
            (self.home.home / ".local" / "bin" / "uvx").unlink()
            self.write_tool(self.login_bin / "uvx", "exit 0")
            self.assertEqual(p.ok("local_mcp_check_runtime", {"runtime": "python"})["path"], str(self.login_bin / "uvx"))
            self.assertEqual(p.err("local_mcp_check_runtime", {"runtime": "Node"}), "Unbekannte Laufzeit „Node“.")
            self.assertEqual(p.err("local_mcp_check_runtime", {"runtime": 3}),
                             "invalid args `runtime` for command `local_mcp_check_runtime`: "
                             "invalid type: integer `3`, expected a string")
            p.close()

    def test_the_picker(self):
        folder = self.home.root / "Projekt"
        folder.mkdir()
        chosen_file = folder / "server.json"
        chosen_file.write_text("{}")
        answers = [str(folder), None, str(chosen_file), "smb://nas/share"]
        with Program(self.home, {**self.env, "AMBREL_HEADLESS_DIALOGS": json.dumps(answers)}) as p:
            self.assertEqual(p.ok("local_mcp_pick_path", {"kind": "folder"}), str(folder))
            self.assertIsNone(p.ok("local_mcp_pick_path", {"kind": "file"}))
            self.assertEqual(p.err("local_mcp_pick_path", {"kind": "x"}), "Unbekannte Auswahl „x“.")
            self.assertEqual(p.ok("local_mcp_pick_path", {"kind": "file"}), str(chosen_file))
            self.assertEqual(p.err("local_mcp_pick_path", {"kind": "folder"}), "URL-Pfade werden nicht unterstützt.")
            # No answers left: cancelled.
            self.assertIsNone(p.ok("local_mcp_pick_path", {"kind": "folder"}))
            p.close()

    def test_reveal_shows_the_folder_until_the_file_exists(self):
        mock = FileManagerMock()
        self.addCleanup(mock.stop)
        registry = registry_path(self.home)
        bus = {"DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"]}
        with Program(self.home, {**self.env, **bus}) as p:
            self.assertEqual(p.ok("local_mcp_reveal_config"), str(registry))
            self.assertEqual(mock.calls()[-1][1], [registry.parent.as_uri()])
            self.assertFalse(registry.exists())
            p.upsert("saved", PYTHON, [TEST_SERVER])
            self.assertEqual(p.ok("local_mcp_reveal_config"), str(registry))
            self.assertEqual(mock.calls()[-1][1], [registry.as_uri()])
            self.assertEqual(len(mock.calls()), 2)
            p.close()


if __name__ == "__main__":
    unittest.main()
