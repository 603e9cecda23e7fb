"""The updater plugin in the program: its endpoint comes from the embedded configuration."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import headless  # noqa: E402


class UpdaterPluginTest(unittest.TestCase):
    def test_configured_endpoint_and_refusals(self):
        result = headless.run([
            {"id": 1, "cmd": "plugin:updater|check", "args": {"timeout": 3000}},
            {"id": 2, "cmd": "plugin:updater|install", "args": {"rid": 77}},
            {"id": 3, "cmd": "plugin:updater|download_and_install", "args": {}},
            {"id": 4, "cmd": "plugin:updater|check", "args": {}, "window": "quick-input"},
            {"id": 5, "cmd": "plugin:updater|check", "args": {"headers": {"X-A": "1\r\nX-B: 2"}}},
        ])
        self.assertEqual(result.returncode, 0, result.describe())
        got = {v["id"]: v for v in map(json.loads, result.lines) if "id" in v}
        # The filled template of the configuration; its host does not answer here.
        self.assertTrue(got[1]["err"].startswith(
            "error sending request for url (https://ambrel.example/api/desktop/update/linux/x86_64/0.16.5)"), got[1])
        self.assertEqual(got[2], {"id": 2, "err": "resource id 77 is invalid"})
        self.assertEqual(got[3], {"id": 3, "err": "Command plugin:updater|download_and_install not allowed by ACL"})
        self.assertEqual(got[4], {"id": 4, "err": "Command plugin:updater|check not allowed by ACL"})
        self.assertTrue(got[5]["err"].startswith("invalid HTTP header value for X-A"), got[5])


if __name__ == "__main__":
    unittest.main()
