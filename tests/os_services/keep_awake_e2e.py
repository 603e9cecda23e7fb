#!/usr/bin/env python3
"""Keep-awake through the real program on a private system bus: python3-dbusmock's logind
(its Inhibit answering with the write end of a FIFO, so the test sees the inhibitor's end as
EOF) and UPower templates."""

import os
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

import dbus
import dbusmock

from os_calls import Caller, headless

INHIBIT = ("sleep:idle", "Ambrel", "Ambrel arbeitet", "block")


class KeepAwakeTest(dbusmock.DBusTestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_system_bus()
        cls.dbus_con = cls.get_dbus(system_bus=True)

    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="ambrel-keep-awake-"))
        self.fifo = self.tmp / "inhibitor"
        os.mkfifo(self.fifo)
        self.reader = os.open(self.fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.servers = []
        self.logind = None

    def tearDown(self):
        for proc in self.servers:
            proc.terminate()
            proc.wait()
        os.close(self.reader)
        for p in self.tmp.iterdir():
            p.unlink()
        self.tmp.rmdir()

    def start_logind(self, inhibit_code=None):
        proc, obj = self.spawn_server_template("logind", {}, stdout=subprocess.DEVNULL)
        self.servers.append(proc)
        code = inhibit_code or (
            f"fd = __import__('os').open({str(self.fifo)!r}, __import__('os').O_WRONLY | __import__('os').O_NONBLOCK)\n"
            "ret = dbus.types.UnixFd(fd)\n"
            "__import__('os').close(fd)\n")
        obj.AddMethod("org.freedesktop.login1.Manager", "Inhibit", "ssss", "h", code,
                      dbus_interface=dbusmock.MOCK_IFACE)
        self.logind = obj

    def start_upower(self, on_battery):
        proc, _ = self.spawn_server_template("upower", {"OnBattery": on_battery}, stdout=subprocess.DEVNULL)
        self.servers.append(proc)

    def inhibit_calls(self):
        return [tuple(str(a) for a in args)
                for _, args in self.logind.GetMethodCalls("Inhibit", dbus_interface=dbusmock.MOCK_IFACE)]

    def held(self) -> bool:
        """True while a writer holds the FIFO; b'' (EOF) once every writer closed it."""
        try:
            return os.read(self.reader, 1) != b""
        except BlockingIOError:
            return True

    def program(self):
        env = {"DBUS_SYSTEM_BUS_ADDRESS": os.environ["DBUS_SYSTEM_BUS_ADDRESS"]}
        return headless.Session(extra_env=env)

    def test_on_off_and_repeat(self):
        self.start_logind()
        self.start_upower(True)
        with self.program() as s:
            c = Caller(s)
            self.assertIsNone(c.ok("code_set_keep_awake", {"enabled": True, "allowOnBattery": True}))
            self.assertEqual(self.inhibit_calls(), [INHIBIT])
            self.assertTrue(self.held())
            self.assertIsNone(c.ok("code_set_keep_awake", {"enabled": True, "allowOnBattery": True}))
            self.assertEqual(len(self.inhibit_calls()), 1)
            self.assertIsNone(c.ok("code_set_keep_awake", {"enabled": False}))
            self.assertFalse(self.held())
            self.assertIn("expected a boolean", c.err("code_set_keep_awake", {"enabled": "yes"}))
            s.close()

    def test_battery_releases_unless_allowed(self):
        self.start_logind()
        self.start_upower(True)
        with self.program() as s:
            c = Caller(s)
            self.assertIsNone(c.ok("code_set_keep_awake", {"enabled": True, "allowOnBattery": True}))
            self.assertTrue(self.held())
            self.assertIsNone(c.ok("code_set_keep_awake", {"enabled": True}))
            self.assertFalse(self.held())
            self.assertIsNone(c.ok("code_set_keep_awake", {"enabled": True, "allowOnBattery": None}))
            self.assertEqual(len(self.inhibit_calls()), 1)
            s.close()

    def test_mains_or_missing_upower_holds(self):
        self.start_logind()
        with self.program() as s:  # no UPower on the bus: mains
            c = Caller(s)
            self.assertIsNone(c.ok("code_set_keep_awake", {"enabled": True}))
            self.assertTrue(self.held())
            s.close()
        self.assertFalse(self.held())  # the program's end closes the inhibitor too

    def test_missing_logind_fails_and_is_retried(self):
        with self.program() as s:
            c = Caller(s)
            err = c.err("code_set_keep_awake", {"enabled": True, "allowOnBattery": True})
            self.assertIn("login1", err)
            self.start_logind()
            self.assertIsNone(c.ok("code_set_keep_awake", {"enabled": True, "allowOnBattery": True}))
            self.assertTrue(self.held())
            s.close()

    def test_a_logind_that_never_answers(self):
        self.start_logind("__import__('time').sleep(8)\nret = dbus.types.UnixFd(0)\n")
        with self.program() as s:
            c = Caller(s)
            started = time.monotonic()
            err = c.err("code_set_keep_awake", {"enabled": True, "allowOnBattery": True}, timeout=10)
            # The call's own limit is 2 s, well before logind's answer after 8 s; the rest is margin
            # for a loaded sanitizer build.
            self.assertLess(time.monotonic() - started, 7, err)
            s.close()


if __name__ == "__main__":
    unittest.main()
