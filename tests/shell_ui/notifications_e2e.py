"""Clickable notifications, reminders and the accessibility bus through the headless program,
on the private session bus this script runs in (dbus-run-session): python3-dbusmock's
notification daemon, and the AT-SPI bus that the session bus starts on demand."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import headless  # noqa: E402

headless.own_runtime_folder()

from notification_daemon import Daemon, emit  # noqa: E402

BUS = {"DBUS_SESSION_BUS_ADDRESS": os.environ.get("DBUS_SESSION_BUS_ADDRESS")}


class ClickableNotificationTest(unittest.TestCase):
    def setUp(self):
        self.daemon = Daemon()
        self.addCleanup(self.daemon.close)

    def calls(self, method):
        return self.daemon.calls(method)

    def wait_calls(self, method, n):
        return self.daemon.wait_calls(method, n)

    def test_a_click_brings_the_target_back_once(self):
        targets = ["conv-1", 42, {"conversation": "c", "message": [1, 2]}, None]
        with headless.Session(extra_env=BUS) as s:
            for i, target in enumerate(targets):
                args = {"title": f"T{i}", "body": "B", "target": target}
                if i == 0:
                    args.update(actionLabel="  ", sound=False)
                if i == 1:
                    args.update(actionLabel=" Ansehen ")
                self.assertEqual(s.call("notify_clickable", args)["ok"], {"delivered": True, "clickable": True})
            notify = self.calls("Notify")
            self.assertEqual(len(notify), 4, notify)
            self.assertIn('["default", "Öffnen", "open", "Öffnen"]', notify[0])
            self.assertIn("suppress-sound", notify[0])
            self.assertNotIn("sound-name", notify[0])
            self.assertIn('"open", " Ansehen "]', notify[1])
            self.assertIn("message-new-instant", notify[1])

            # The daemon numbers its notifications from 1; the body and the button both lead back.
            for nid, action in ((1, "default"), (2, "open"), (3, "default"), (4, "open")):
                emit("ActionInvoked", "us", f"uint32 {nid}", f"'{action}'")
                event = s.wait_event("desktop-notification-clicked")
                self.assertEqual(event["payload"], targets[nid - 1])
            self.assertEqual(len(self.wait_calls("CloseNotification", 4)), 4)

            # Clicked already, another program's id, a closed one: nothing.
            self.assertEqual(s.call("notify_clickable", {"title": "x", "body": "y", "target": "late"})["ok"]["delivered"],
                             True)
            emit("NotificationClosed", "uu", "uint32 5", "uint32 2")
            for nid in (1, 5, 999):
                emit("ActionInvoked", "us", f"uint32 {nid}", "'default'")
            s.pump(1.0)
            self.assertEqual([e for e in s.events if e.get("event") == "desktop-notification-clicked"], [])
            self.assertEqual(len(self.calls("CloseNotification")), 4)
            self.assertEqual(s.close(), 0)

    def test_a_past_reminder_fires_at_the_first_pass_and_a_plain_one_posts_at_once(self):
        with headless.Session(extra_env=BUS) as s:
            self.assertEqual(s.call("reminders_notify", {"title": "Jetzt", "body": "sofort"}), {"id": 1, "ok": None})
            reminders = [{"id": "r1", "title": "Termin", "occurrences": [{"at": 1000, "body": "vorbei"}],
                          "target": None}]
            self.assertEqual(s.call("reminders_sync", {"reminders": reminders})["ok"], None)
            # The ticker's first pass comes 15 s after the start.
            event = s.wait_event("reminder-fired", timeout=30)
            self.assertEqual(event["payload"], {"id": "r1", "at": 1000})
            self.assertEqual(s.call("reminders_sync", {"reminders": reminders})["ok"], None)
            notify = self.wait_calls("Notify", 2)
            self.assertEqual(len(notify), 2, notify)
            self.assertIn('"Jetzt" "sofort" []', notify[0])
            self.assertIn('"Termin" "vorbei" []', notify[1])
            self.assertEqual(s.close(), 0)

    def test_without_a_service_nothing_is_delivered(self):
        env = {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus"}
        with headless.Session(extra_env=env) as s:
            self.assertEqual(s.call("notify_clickable", {"title": "x", "body": "y", "target": 1})["ok"],
                             {"delivered": False, "clickable": True})
            self.assertEqual(s.close(), 0)


class AccessibilityTest(unittest.TestCase):
    def a11y_enabled(self):
        got = subprocess.run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                              "--method", "org.freedesktop.DBus.Properties.Get", "org.a11y.Status", "IsEnabled"],
                             capture_output=True, text=True)
        self.assertEqual(got.returncode, 0, got.stderr)
        return got.stdout.strip()

    def test_granted_with_the_accessibility_bus_and_the_request_enables_it(self):
        with headless.Session(extra_env=BUS) as s:
            self.assertEqual(s.call("accessibility_permission_status")["ok"], "granted")
            self.assertEqual(self.a11y_enabled(), "(<false>,)")
            self.assertEqual(s.call("request_accessibility_permission")["ok"], True)
            self.assertEqual(self.a11y_enabled(), "(<true>,)")
            self.assertEqual(s.close(), 0)

    def test_denied_without_a_session_bus(self):
        with headless.Session(extra_env={"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus"}) as s:
            self.assertEqual(s.call("accessibility_permission_status")["ok"], "denied")
            self.assertEqual(s.call("request_accessibility_permission")["ok"], False)
            self.assertEqual(s.close(), 0)


if __name__ == "__main__":
    unittest.main()
