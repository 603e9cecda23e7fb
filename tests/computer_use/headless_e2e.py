#!/usr/bin/python3
"""Computer use through the real program without a display: nothing is supported, the switches
refuse in their order, the user's switch and the deny list are private files replaced whole, the
acting tools are refused for the missing permissions, and every request but the listing leaves an
activity line."""

import json
import os
import stat
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "e2e"))
import headless  # noqa: E402

NOT_ALLOWED = "Computernutzung ist für dich nicht freigegeben."
SWITCHED_OFF = "Computernutzung ist nicht eingerichtet: sie ist in den Einstellungen ausgeschaltet."
NO_PERMISSIONS = ("Computernutzung ist nicht eingerichtet: auf diesem Rechner fehlen die Berechtigungen "
                  "„Bedienungshilfen“ und/oder „Bildschirmaufnahme“. Bitte die Person, sie unter Einstellungen → "
                  "Computernutzung zu erteilen.")


def data_dir(home):
    return home.data / "dev.ambrel.desktop"


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class Headless(unittest.TestCase):
    def test_status_switches_and_the_settings_file(self):
        with headless.Session() as s:
            status = s.ok("cu_status")
            self.assertIs(status["supported"], False)
            self.assertEqual(status["permissions"], {"accessibility": False, "screenRecording": False})
            # The program that runs: the launcher hands a headless start to its headless program.
            running = Path(headless.binary()).resolve().parent.parent / "libexec/ambrel-desktop/ambrel-desktop-headless"
            self.assertEqual(status["grantTarget"], str(running))
            self.assertIs(status["bundled"], False)
            self.assertEqual(list(status), ["supported", "allowed", "userEnabled", "permissions", "session", "bundled",
                                            "grantTarget", "debugBuild"])
            self.assertEqual(s.err("cu_reveal_app"), "Kein App-Paket: ein Dev-Build kann nicht freigegeben werden.")
            self.assertEqual(s.err("cu_grant", {"conversationId": "c1", "apps": ["x"]}), NOT_ALLOWED)
            self.assertIsNone(s.ok("cu_set_allowed", {"allowed": True}))
            self.assertEqual(s.err("cu_grant_conversation", {"conversationId": "c1"}), SWITCHED_OFF)
            self.assertIsNone(s.ok("cu_set_user_enabled", {"enabled": True}))
            settings = data_dir(s.home) / "computer-use-settings.json"
            self.assertEqual(settings.read_bytes(), b'{"enabled":true}')
            self.assertEqual(mode(settings), 0o600)
            self.assertIsNone(s.ok("cu_grant_conversation", {"conversationId": "c1"}))
            # Both switches on, but no display gives no permissions.
            self.assertEqual(s.err("cu_run", {"conversationId": "c1", "product": "chat", "tool": "computerClick",
                                              "input": {"app": "Mail"}}), NO_PERMISSIONS)
            self.assertEqual(s.ok("cu_run", {"conversationId": "c1", "product": "chat", "tool": "computerListApps",
                                             "input": None}), {"apps": []})
            self.assertEqual(s.ok("cu_preflight", {"conversationId": "c1", "tool": "computerKey",
                                                   "input": "not an object"}),
                             {"decision": "deny", "message": NO_PERMISSIONS})
            s.events.clear()
            self.assertIsNone(s.ok("cu_set_user_enabled", {"enabled": False}))
            self.assertEqual(s.wait_event("computer-use-status")["payload"], {"session": None})
            self.assertEqual(s.wait_event("computer-use-stopped")["payload"],
                             {"conversationId": None, "reason": "disabled"})
            self.assertEqual(settings.read_bytes(), b'{"enabled":false}')
            self.assertEqual(s.err("cu_request_permission", {"kind": "Accessibility"}),
                             "Unbekannte Berechtigung: Accessibility")
            self.assertIs(s.ok("screen_capture_permission_status"), False)
            self.assertIs(s.ok("request_screen_capture_permission"), False)
            self.assertIs(s.ok("cu_request_permission", {"kind": "screenRecording"}), False)
            # Activity: no line for the listing, none ever with typed text.
            entries = s.ok("cu_activity", {"limit": None})
            self.assertEqual([e["tool"] for e in entries], ["computerClick"])
            self.assertEqual(entries[0]["error"], NO_PERMISSIONS)
            log = data_dir(s.home) / "computer-use" / "activity.jsonl"
            self.assertEqual(mode(log), 0o600)
            self.assertEqual(mode(log.parent), 0o700)
            diagnostic = (s.home.log_dir / "computer-use.log").read_text()
            self.assertIn("screenRecording: request started", diagnostic)
            self.assertIsNone(s.ok("cu_clear_activity"))
            self.assertEqual(s.ok("cu_activity"), [])

    def test_a_stored_switch_of_another_type_reads_off(self):
        home = headless.Home()
        try:
            data_dir(home).mkdir(parents=True)
            (data_dir(home) / "computer-use-settings.json").write_text('{"enabled":"ja"}')
            with headless.Session(home=home) as s:
                self.assertIs(s.ok("cu_status")["userEnabled"], False)
            (data_dir(home) / "computer-use-settings.json").write_text(' {"enabled":true,"more":1} ')
            with headless.Session(home=home) as s:
                self.assertIs(s.ok("cu_status")["userEnabled"], True)
        finally:
            home.cleanup()

    def test_the_deny_list_loads_the_old_form_and_is_replaced_whole(self):
        home = headless.Home()
        try:
            data_dir(home).mkdir(parents=True)
            denied = data_dir(home) / "computer-use-denied.json"
            denied.write_text('["org.example.Old", "org.keepassxc.KeePassXC"]')
            before = os.stat(denied).st_ino
            with headless.Session(home=home) as s:
                rows = s.ok("cu_deny_list")
                self.assertEqual([r["key"] for r in rows],
                                 ["self", "credentials", "system", "remote", "finance", "org.example.Old"])
                self.assertIsNone(s.ok("cu_add_user_denied", {"bundleId": "com.example.app", "name": "Example"}))
            self.assertEqual(denied.read_text(), '[{"bundleId":"com.example.app","name":"Example"},'
                                                 '{"bundleId":"org.example.Old","name":""}]')
            self.assertNotEqual(os.stat(denied).st_ino, before)
            self.assertEqual(mode(denied), 0o600)
        finally:
            home.cleanup()


if __name__ == "__main__":
    unittest.main(verbosity=2)
