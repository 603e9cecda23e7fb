"""python3-dbusmock serving org.freedesktop.FileManager1.ShowItems on the session bus (run the
script under dbus-run-session), so that what the program reveals can be read back."""

import subprocess

import dbus

import headless


class FileManagerMock:
    def __init__(self):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", "-m", "dbusmock", "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
             "org.freedesktop.FileManager1"], stdout=subprocess.DEVNULL)
        bus = dbus.SessionBus()
        if not headless.wait_until(lambda: bus.name_has_owner("org.freedesktop.FileManager1"), 10):
            raise AssertionError("the FileManager1 mock did not appear")
        self.mock = dbus.Interface(bus.get_object("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1"),
                                   "org.freedesktop.DBus.Mock")
        self.mock.AddMethod("", "ShowItems", "ass", "", "")

    def calls(self):
        """(time, URIs, startup id) of every ShowItems call, in order."""
        return [(float(t), [str(a) for a in args[0]], str(args[1])) for t, args in self.mock.GetMethodCalls("ShowItems")]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
