#!/usr/bin/env python3
"""Secrets and the session token in a real keyring: a private session bus (run under
dbus-run-session) with gnome-keyring-daemon's Secret Service, checked with secret-tool and
python3-secretstorage."""

import os
import subprocess
import unittest
from pathlib import Path

from os_calls import Caller, headless
from keyring_session import SERVICE, Keyring  # noqa: E402

ACCESS = "Couldn't access platform secure storage: "


class KeychainTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = headless.Home()
        cls.keyring = Keyring(cls.home)

    @classmethod
    def tearDownClass(cls):
        # The daemon ends with the private bus that dbus-run-session closes.
        cls.home.cleanup()

    def session(self, extra=None):
        env = {"DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"]}
        env.update(extra or {})
        return headless.Session(home=self.home, extra_env=env)

    def test_secrets(self):
        with self.session() as s:
            c = Caller(s)
            self.assertIsNone(c.ok("keychain_set_secret", {"key": "", "value": "v1"}))
            self.assertEqual(self.keyring.tool("lookup", "service", SERVICE, "account", "mcp-secret:").stdout, "v1")
            self.assertIsNone(c.ok("keychain_set_secret", {"key": "", "value": "v2"}))
            found = self.keyring.tool("search", "--all", "service", SERVICE, "account", "mcp-secret:")
            self.assertEqual(found.stdout.count("secret = "), 1, found.stdout)
            self.assertEqual(c.ok("keychain_get_secret", {"key": ""}), "v2")
            self.assertIsNone(c.ok("keychain_get_secret", {"key": "never-set"}))
            self.assertIsNone(c.ok("keychain_delete_secret", {"key": ""}))
            self.assertIsNone(c.ok("keychain_delete_secret", {"key": ""}))
            self.assertIsNone(c.ok("keychain_get_secret", {"key": ""}))
            self.keyring.store_bytes("mcp-secret:bin", b"\xff\xfe")
            self.assertEqual(c.err("keychain_get_secret", {"key": "bin"}), "Data is not UTF-8 encoded")
            self.assertIn("expected a string", c.err("keychain_set_secret", {"key": 5, "value": "x"}))
            # A secret named like the token's account stays apart from the token.
            self.assertIsNone(c.ok("keychain_set_secret", {"key": "bearer-token", "value": "not the token"}))
            self.assertEqual(self.keyring.tool("lookup", "service", SERVICE, "account", "bearer-token").returncode, 1)
            self.assertEqual(s.close(), 0)
        self.assertNotIn("not the token", s.stderr)

    def test_items_of_other_programs_are_replaced_not_doubled(self):
        # Other programs store the same service and account without our schema name (secret-tool),
        # or under another one; whatever is there, a set leaves one item, a get reads it and a
        # delete clears them all.
        def put(account, value, schema):
            if schema is not None:
                return self.keyring.store_bytes(account, value.encode(), schema)
            out = subprocess.run(["secret-tool", "store", "--label=x", "service", SERVICE, "account", account],
                                 input=value, capture_output=True, text=True, env=self.keyring.env, timeout=30)
            self.assertEqual(out.returncode, 0, out.stderr)

        # secret-tool replaces items holding its attributes, so it goes first to leave copies.
        cases = (
            ("secret-tool item", [("tool", None)]),
            ("secret-tool item and ours", [("tool", None), ("ours", SERVICE)]),
            ("three copies", [("a", None), ("b", SERVICE), ("c", "org.example.Other")]),
        )
        with self.session() as s:
            c = Caller(s)
            for n, (name, existing) in enumerate(cases):
                key = f"ext{n}"
                account = "mcp-secret:" + key
                for value, schema in existing:
                    put(account, value, schema)
                self.assertEqual(len(self.keyring.secrets_of(account)), len(existing), name)
                self.assertIsNone(c.ok("keychain_set_secret", {"key": key, "value": "new"}), name)
                self.assertEqual(self.keyring.secrets_of(account), [b"new"], name)
                self.assertEqual(c.ok("keychain_get_secret", {"key": key}), "new", name)
                self.keyring.store_bytes(account, b"copy")
                self.keyring.store_bytes(account, b"copy", SERVICE)
                self.assertEqual(len(self.keyring.secrets_of(account)), 3, name)
                self.assertIsNone(c.ok("keychain_delete_secret", {"key": key}), name)
                self.assertEqual(self.keyring.secrets_of(account), [], name)
                self.assertIsNone(c.ok("keychain_get_secret", {"key": key}), name)
            # The session token's item the same way.
            put("bearer-token", "old-token", None)
            put("bearer-token", "copy", SERVICE)
            self.assertIsNone(c.ok("keychain_set_token", {"token": "fresh-token"}))
            self.assertEqual(self.keyring.secrets_of("bearer-token"), [b"fresh-token"])
            self.keyring.store_bytes("bearer-token", b"copy")
            self.assertIsNone(c.ok("keychain_delete_token"))
            self.assertEqual(self.keyring.secrets_of("bearer-token"), [])
            self.assertEqual(s.close(), 0)

    def test_session_token(self):
        with self.session() as s:
            c = Caller(s)
            big = "a" * 8192
            self.assertIsNone(c.ok("keychain_set_token", {"token": big}))
            self.assertEqual(self.keyring.tool("lookup", "service", SERVICE, "account", "bearer-token").stdout, big)
            for bad in ("a" * 8193, ""):
                self.assertEqual(c.err("keychain_set_token", {"token": bad}), "The session token has an invalid length.")
            for bad in ("a b", "a\tb", "\u007f"):
                self.assertEqual(c.err("keychain_set_token", {"token": bad}),
                                 "The session token contains invalid characters.")
            for window in ("panel-", "panel-7"):
                self.assertIs(c.ok("keychain_has_token", window=window), True)
            self.assertEqual(c.ok("keychain_get_stream_token"), big)
            refused = "This window may not access the session."
            self.assertEqual(c.err("keychain_get_stream_token", window="panel-7"), refused)
            for window in ("Main", "mainx", "quick-input"):
                for cmd, args in (("keychain_has_token", {}), ("keychain_get_stream_token", {}),
                                  ("keychain_set_token", {"token": "x"}), ("keychain_delete_token", {})):
                    self.assertEqual(c.err(cmd, args, window=window), refused, (cmd, window))
            self.assertEqual(s.close(), 0)
        self.assertNotIn(big, s.stderr)
        # A new run reads the stored token back once.
        with self.session() as s:
            c = Caller(s)
            self.assertIs(c.ok("keychain_has_token"), True)
            self.assertIsNone(c.ok("keychain_delete_token"))
            self.assertIs(c.ok("keychain_has_token", window="panel-1"), False)
            self.assertEqual(self.keyring.tool("lookup", "service", SERVICE, "account", "bearer-token").returncode, 1)
            s.close()

    def test_no_bus_no_fallback(self):
        home = headless.Home()
        try:
            before = sorted(p.relative_to(home.root) for p in home.root.rglob("*"))
            dead = f"unix:path={home.root}/no-bus-here"
            with headless.Session(home=home, extra_env={"DBUS_SESSION_BUS_ADDRESS": dead}) as s:
                c = Caller(s)
                for cmd, args in (("keychain_set_secret", {"key": "k", "value": "secret-value"}),
                                  ("keychain_get_secret", {"key": "k"}), ("keychain_delete_secret", {"key": "k"}),
                                  ("keychain_has_token", {})):
                    self.assertTrue(c.err(cmd, args).startswith(ACCESS), cmd)
                s.close()
                self.assertNotIn("secret-value", s.stderr)
            after = sorted(p.relative_to(home.root) for p in home.root.rglob("*"))
            new = [Path(home.root, p) for p in after if p not in before]
            # No keyring of our own and no file holding the value: nothing falls back to plain text.
            self.assertFalse([p for p in new if "keyring" in str(p)], new)
            self.assertFalse([p for p in new if p.is_file() and b"secret-value" in p.read_bytes()], new)
        finally:
            home.cleanup()


if __name__ == "__main__":
    unittest.main()
