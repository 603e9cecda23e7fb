#!/usr/bin/env python3
"""The model-access commands through the real program against a real keyring (run under
dbus-run-session): what lands in which item, as secret-tool reads it, the status without
secrets, refusals that store nothing, and the credentials folder emptied at start."""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import headless  # noqa: E402
import keyring_session  # noqa: E402

KEY = "vizari-cli-org:api-key"
CLOUD = "vizari-cli-org:cloud"
INVALID = "vizari_cli_access_invalid: "
SERVICE_ACCOUNT = '{"type":"service_account","private_key":"-----BEGIN e2e-private-----"}'


class AccessE2E(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keyring = keyring_session.shared()
        cls.home = headless.Home()

    @classmethod
    def tearDownClass(cls):
        cls.home.cleanup()

    def call(self, session, cmd, args=None):
        return session.call(cmd, args or {})

    def save(self, session, credentials):
        return self.call(session, "vizari_cli_access_save", {"credentials": credentials})

    def test_commands_against_the_keyring(self):
        stale = self.home.cache / "dev.ambrel.desktop" / "vizari-cli-credentials"
        stale.mkdir(parents=True)
        (stale / "1-1.vertex.json").write_text("left by an earlier run")
        s = headless.Session(home=self.home, extra_env=keyring_session.bus_env())
        status = lambda: self.call(s, "vizari_cli_access_status")["ok"]
        self.assertEqual(status(), {"orgApiKey": False, "orgCloud": None})
        self.assertFalse(stale.exists(), "the set-up step empties the credentials folder")

        # A long key is spread over pieces; a longer rewrite takes the next generation.
        key = "k" * 1200 + "x"
        self.assertEqual(self.save(s, {"kind": "org_api_key", "apiKey": key}), {"id": s.last_id, "ok": None})
        self.assertEqual(self.keyring.lookup(KEY), "pieces:2")
        self.assertEqual(self.keyring.lookup(KEY + "#0"), "k" * 1200)
        self.assertEqual(self.keyring.lookup(KEY + "#1"), "x")
        self.assertIn("ok", self.save(s, {"kind": "org_api_key", "apiKey": "y" * 2500}))
        self.assertEqual(self.keyring.lookup(KEY), "pieces:1:3")
        self.assertEqual([self.keyring.lookup(f"{KEY}#1#{i}") for i in range(3)], ["y" * 1200, "y" * 1200, "y" * 100])
        self.assertIsNone(self.keyring.lookup(KEY + "#0"))
        self.assertIsNone(self.keyring.lookup(KEY + "#1"))
        # A key that looks like a header is kept as one piece behind a header, so it reads back.
        self.assertIn("ok", self.save(s, {"kind": "org_api_key", "apiKey": "pieces:7"}))
        self.assertEqual(self.keyring.lookup(KEY), "pieces:2:1")
        self.assertEqual(self.keyring.lookup(KEY + "#2#0"), "pieces:7")
        self.assertEqual(status(), {"orgApiKey": True, "orgCloud": None})

        self.assertIn("ok", self.save(s, {"kind": "org_cloud", "provider": "vertex", "region": " europe-west4 ",
                                          "projectId": "p-1", "serviceAccountJson": SERVICE_ACCOUNT,
                                          "apiKey": "ignored"}))
        self.assertEqual(status(), {"orgApiKey": True, "orgCloud": {"provider": "vertex", "region": "europe-west4",
                                                                     "projectId": "p-1", "auth": "serviceAccount"}})
        self.assertEqual(self.keyring.lookup(CLOUD),
                         '{"provider":"vertex","region":"europe-west4","projectId":"p-1","serviceAccountJson":'
                         + '"{\\"type\\":\\"service_account\\",\\"private_key\\":\\"-----BEGIN e2e-private-----\\"}"}')

        # Refusals store nothing and do not reach the keyring.
        wrapped = "invalid args `credentials` for command `vizari_cli_access_save`: "
        refusals = [
            ({"kind": "subscription"}, INVALID + "Für das eigene Abo werden keine Zugangsdaten gespeichert"),
            ({"kind": "org_api_key", "apiKey": "a b"}, INVALID + "API-Schlüssel hat ein unerwartetes Format"),
            ({"kind": "org_cloud", "provider": "bedrock", "region": "EU"}, INVALID + "Region hat ein unerwartetes Format"),
            ({"kind": 5}, wrapped + "invalid type: integer `5`, expected string or map"),
        ]
        for credentials, error in refusals:
            self.assertEqual(self.save(s, credentials).get("err"), error, credentials)
        # A key given twice (a dict cannot hold it: the line goes out as written).
        s.send('{"id":900,"cmd":"vizari_cli_access_save","args":{"credentials":'
               '{"kind":"org_api_key","apiKey":"a","apiKey":"b"}}}')
        duplicate = s._next_message(time.monotonic() + 30, "the duplicate's answer")
        self.assertEqual(duplicate, {"id": 900, "err": wrapped + "duplicate field `apiKey`"})
        self.assertTrue(self.call(s, "vizari_cli_access_save").get("err", "").startswith(
            "invalid args `credentials` for command `vizari_cli_access_save`: "))
        self.assertEqual(self.keyring.lookup(KEY + "#2#0"), "pieces:7")

        # Clearing leaves no item of either account; clearing again and the subscription.
        self.assertEqual(self.call(s, "vizari_cli_access_clear", {"kind": "subscription"}).get("err"),
                         INVALID + "Für das eigene Abo sind keine Zugangsdaten gespeichert")
        for kind in ("org_api_key", "org_cloud", "org_cloud"):
            self.assertIn("ok", self.call(s, "vizari_cli_access_clear", {"kind": kind}))
        found = self.keyring.tool("search", "--all", "service", keyring_session.SERVICE)
        self.assertNotIn("vizari-cli-org", found.stdout + found.stderr)
        self.assertEqual(status(), {"orgApiKey": False, "orgCloud": None})
        self.assertEqual(s.close(), 0)
        for secret in ("k" * 100, "y" * 100, "e2e-private", "pieces:7"):
            self.assertNotIn(secret, s.stderr)

    def test_codex_login_from_its_keyring_item(self):
        # Written as the Codex CLI's keyring library writes it: the user under "username".
        login = '{"tokens":{"access_token":"a-1","refresh_token":"r-1","account_id":"acc-1"}}'
        code = ("import secretstorage\n"
                "c = secretstorage.get_default_collection(secretstorage.dbus_init())\n"
                "c.create_item('Codex Auth', {'service': 'Codex Auth', 'username': 'CODEX_AUTH'}, "
                f"{login.encode()!r})\n")
        subprocess.run(["/usr/bin/python3", "-c", code], check=True, env=self.keyring.env, timeout=30)
        home = headless.Home()
        try:
            s = headless.Session(home=home, extra_env=keyring_session.bus_env())
            self.assertEqual(self.call(s, "codex_auth_read").get("ok"), {
                "accessToken": "a-1", "refreshToken": "r-1", "accountId": "acc-1", "idToken": None, "email": None,
                "planType": None, "expiresAt": None, "source": "keyring", "path": None})
            # A login file comes first, with its path.
            (home.home / ".codex").mkdir()
            (home.home / ".codex" / "auth.json").write_text(login.replace("a-1", "a-file"))
            answer = self.call(s, "codex_auth_read").get("ok")
            self.assertEqual((answer["accessToken"], answer["source"], answer["path"]),
                             ("a-file", "file", str(home.home / ".codex" / "auth.json")))
            self.assertEqual(s.close(), 0)
            self.assertNotIn("r-1", s.stderr)
        finally:
            home.cleanup()


if __name__ == "__main__":
    unittest.main()
