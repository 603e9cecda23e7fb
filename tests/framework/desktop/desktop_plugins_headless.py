"""The clipboard, dialog, notification and sentry plugins through the headless program, with a
mock notification daemon on the private session bus this script runs in (dbus-run-session)."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import headless  # noqa: E402

BUS = {"DBUS_SESSION_BUS_ADDRESS": os.environ.get("DBUS_SESSION_BUS_ADDRESS")}


def in_turn(calls, extra_env=None):
    """Each call after the answer to the one before (dialog answers are taken in call order)."""
    got = {}
    with headless.Session(extra_env=extra_env) as session:
        for call in calls:
            session.send(call)
            got[call["id"]] = session.answer(call["id"])
        session.close()
    return got


def acl_refused(name):
    return f"Command {name} not allowed by ACL"


class NotificationTest(unittest.TestCase):
    def test_without_a_service_nothing_is_granted_and_notify_fails(self):
        got = in_turn([
            {"id": 1, "cmd": "plugin:notification|is_permission_granted"},
            {"id": 2, "cmd": "plugin:notification|request_permission"},
            {"id": 3, "cmd": "plugin:notification|notify", "args": {"title": "x"}},
        ], BUS)
        self.assertEqual(got[1], {"id": 1, "ok": False})
        self.assertEqual(got[2], {"id": 2, "ok": "denied"})
        self.assertTrue(got[3]["err"].startswith("the notification was not shown: "), got[3])

    def test_the_daemon_gets_title_body_and_icon(self):
        log = tempfile.NamedTemporaryFile(prefix="notify-", suffix=".log", delete=False)
        log.close()
        daemon = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--session", "-t", "notification_daemon",
                                   "-l", log.name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(os.unlink, log.name)
        self.addCleanup(daemon.wait)
        self.addCleanup(daemon.terminate)
        headless.wait_until(lambda: subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
             "/org/freedesktop/Notifications", "--method", "org.freedesktop.Notifications.GetServerInformation"],
            capture_output=True).returncode == 0, 10, 0.1)
        got = in_turn([
            {"id": 1, "cmd": "plugin:notification|is_permission_granted"},
            {"id": 2, "cmd": "plugin:notification|request_permission"},
            {"id": 3, "cmd": "plugin:notification|notify",
             "args": {"title": "Erinnerung", "body": "Besprechung um 10 Uhr", "icon": "/opt/ambrel/icon.png"}},
            {"id": 4, "cmd": "plugin:notification|notify", "args": {"body": "ohne Titel"}},
            {"id": 5, "cmd": "plugin:notification|notify", "args": {"title": "x"}, "window": "quick-input"},
        ], BUS)
        self.assertEqual(got[1], {"id": 1, "ok": True})
        self.assertEqual(got[2], {"id": 2, "ok": "granted"})
        self.assertEqual(got[3], {"id": 3, "ok": None})
        self.assertEqual(got[4]["err"], "invalid args `title` for command `plugin:notification|notify`: "
                                        "command plugin:notification|notify missing required key title")
        self.assertEqual(got[5]["err"], acl_refused("plugin:notification|notify"))
        with open(log.name) as f:
            notify = [line for line in f if " Notify " in line]
        self.assertEqual(len(notify), 1, notify)
        self.assertIn('"Erinnerung" "Besprechung um 10 Uhr"', notify[0].replace("'", '"'))
        self.assertIn("file:///opt/ambrel/icon.png", notify[0])


class DialogScriptTest(unittest.TestCase):
    def test_open_and_save_take_the_scripted_answers_in_order(self):
        script = ["/h/a.txt", None, "/h/Tabelle.xlsx", None, "/h/only"]
        got = in_turn([
            {"id": 1, "cmd": "plugin:dialog|open", "args": {"filters": [{"name": "Text", "extensions": ["txt"]}]}},
            {"id": 2, "cmd": "plugin:dialog|open", "args": {"multiple": True}},
            {"id": 3, "cmd": "plugin:dialog|save",
             "args": {"defaultPath": "/h/Tabelle.xlsx", "filters": [{"name": "XLSX", "extensions": ["xlsx"]}]}},
            {"id": 4, "cmd": "plugin:dialog|save", "args": {"title": "Speichern"}},
            {"id": 5, "cmd": "plugin:dialog|open", "args": {"multiple": True, "directory": True}},
            {"id": 6, "cmd": "plugin:dialog|open", "args": {}},
        ], {"AMBREL_HEADLESS_DIALOGS": json.dumps(script)})
        self.assertEqual(got[1], {"id": 1, "ok": "/h/a.txt"})
        self.assertEqual(got[2], {"id": 2, "ok": None})
        self.assertEqual(got[3], {"id": 3, "ok": "/h/Tabelle.xlsx"})
        self.assertEqual(got[4], {"id": 4, "ok": None})
        self.assertEqual(got[5], {"id": 5, "ok": ["/h/only"]})
        self.assertEqual(got[6], {"id": 6, "ok": None})  # no answer left: cancelled

    def test_bad_arguments_and_other_windows_are_refused_before_any_dialog(self):
        got = in_turn([
            {"id": 1, "cmd": "plugin:dialog|open", "args": {"filters": [{"name": "x", "extensions": ["a/b"]}]}},
            {"id": 2, "cmd": "plugin:dialog|save", "args": {"filters": "xlsx"}},
            {"id": 3, "cmd": "plugin:dialog|open", "window": "quick-input"},
            {"id": 4, "cmd": "plugin:dialog|message", "args": {"message": "hi"}},
            {"id": 5, "cmd": "plugin:dialog|open", "args": {}},
        ], {"AMBREL_HEADLESS_DIALOGS": json.dumps(["/h/still-first"])})
        self.assertEqual(got[1]["err"], "invalid args `filters` for command `plugin:dialog|open`: "
                                        "invalid extension \"a/b\"")
        self.assertEqual(got[2]["err"], "invalid args `filters` for command `plugin:dialog|save`: "
                                        "expected a list of {name, extensions}")
        self.assertEqual(got[3]["err"], acl_refused("plugin:dialog|open"))
        self.assertEqual(got[4]["err"], acl_refused("plugin:dialog|message"))
        # None of the refused calls used up the scripted answer.
        self.assertEqual(got[5], {"id": 5, "ok": "/h/still-first"})


class SentryAndClipboardTest(unittest.TestCase):
    def test_sentry_takes_breadcrumbs_and_envelopes_from_both_window_sets(self):
        got = in_turn([
            {"id": 1, "cmd": "plugin:sentry|breadcrumb", "args": {"breadcrumb": {"message": "klick", "level": "info"}}},
            {"id": 2, "cmd": "plugin:sentry|breadcrumb", "args": {"breadcrumb": {"message": "x"}},
             "window": "quick-input"},
            {"id": 3, "cmd": "plugin:sentry|breadcrumb", "args": {"breadcrumb": "klick"}},
            {"id": 4, "cmd": "plugin:sentry|envelope", "args": {"envelope": "{}\n{\"type\":\"event\"}\n{}"}},
            {"id": 5, "cmd": "plugin:sentry|envelope", "bytes": "e30KeyJ0eXBlIjoiZXZlbnQifQp7fQ=="},
            {"id": 6, "cmd": "plugin:sentry|event", "args": {}},
        ])
        self.assertEqual(got[1], {"id": 1, "ok": None})
        self.assertEqual(got[2], {"id": 2, "ok": None})
        self.assertEqual(got[3]["err"], "invalid args `breadcrumb` for command `plugin:sentry|breadcrumb`: "
                                        "expected an object")
        self.assertEqual(got[4], {"id": 4, "ok": None})
        self.assertEqual(got[5], {"id": 5, "ok": None})
        self.assertEqual(got[6]["err"], acl_refused("plugin:sentry|event"))

    def test_clipboard_needs_a_display_and_the_main_window_set_to_read(self):
        got = in_turn([
            {"id": 1, "cmd": "plugin:clipboard-manager|write_text", "args": {"text": "x"}, "window": "quick-input"},
            {"id": 2, "cmd": "plugin:clipboard-manager|read_text", "window": "quick-input"},
            {"id": 3, "cmd": "plugin:clipboard-manager|write_html", "args": {"html": "<b>x</b>"},
             "window": "quick-input"},
            {"id": 4, "cmd": "plugin:clipboard-manager|clear"},
            {"id": 5, "cmd": "plugin:clipboard-manager|write_image", "args": {"image": [1, 2, 3]}},
            {"id": 6, "cmd": "plugin:clipboard-manager|write_image", "args": {"image": 987654}},
            {"id": 7, "cmd": "plugin:clipboard-manager|write_image",
             "args": {"image": {"rgba": [1, 2, 3, 4], "width": 1, "height": 1}}},
        ])
        self.assertEqual(got[1]["err"], "the clipboard is not available without a display")
        self.assertEqual(got[2]["err"], acl_refused("plugin:clipboard-manager|read_text"))
        self.assertEqual(got[3]["err"], acl_refused("plugin:clipboard-manager|write_html"))
        self.assertEqual(got[4]["err"], acl_refused("plugin:clipboard-manager|clear"))
        self.assertTrue(got[5]["err"].startswith(
            "invalid args `image` for command `plugin:clipboard-manager|write_image`: not an image"), got[5])
        self.assertEqual(got[6]["err"], "resource id 987654 is invalid")
        self.assertEqual(got[7]["err"], "the clipboard is not available without a display")


if __name__ == "__main__":
    unittest.main()
