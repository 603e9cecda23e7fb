#!/usr/bin/env python3
"""Opening and revealing workspace paths through the real program, on a private session bus
(run under dbus-run-session): fake browsers as desktop files, a default browser from
mimeapps.list, and python3-dbusmock standing in for the file manager's FileManager1."""

import json
import os
import sys
import time
import unittest
import urllib.parse
from pathlib import Path

import fake_apps
from file_manager_mock import FileManagerMock
from os_calls import Caller, headless

NOT_FILE = "Die Datei existiert nicht oder ist kein reguläres File."


class OpenWithTest(unittest.TestCase):
    def setUp(self):
        self.home = headless.Home()
        self.granted = self.home.root / "G"
        (self.granted / "docs").mkdir(parents=True)
        (self.granted / "p.html").write_text("<p>hi</p>")
        self.dirs = self.home.root / "share"
        self.rec = {name: self.home.root / f"rec-{name}" for name in ("chromium", "firefox", "default", "folder")}
        fake_apps.install_app(self.home.data / "applications", "chromium", self.rec["chromium"])
        fake_apps.install_app(self.dirs / "applications", "firefox-esr", self.rec["firefox"])
        fake_apps.install_app(self.home.data / "applications", "fake-browser", self.rec["default"],
                              ("x-scheme-handler/http", "x-scheme-handler/https"))
        fake_apps.install_app(self.home.data / "applications", "fake-files", self.rec["folder"], ("inode/directory",))
        fake_apps.set_defaults(self.home.config, {"x-scheme-handler/http": "fake-browser.desktop",
                                                  "x-scheme-handler/https": "fake-browser.desktop",
                                                  "inode/directory": "fake-files.desktop"})

    def tearDown(self):
        self.home.cleanup()

    def session(self, data_dirs=None):
        env = {"DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"],
               "XDG_DATA_DIRS": str(data_dirs or self.dirs),
               "AMBREL_HEADLESS_DIALOGS": json.dumps([str(self.granted)])}
        s = headless.Session(home=self.home, extra_env=env)
        c = Caller(s)
        self.assertEqual(c.ok("zorivu_pick_folder", {"scope": "code"})["path"], str(self.granted))
        return s, c

    def test_open_paths(self):
        s, c = self.session()
        with s:
            folder = str(self.granted / "docs")
            self.assertEqual(c.err("code_open_path", {"path": folder, "scope": "code"}), NOT_FILE)
            page = str(self.granted / "p.html")
            self.assertIsNone(c.ok("code_open_path", {"path": page, "scope": "code", "with": "Firefox"}))
            url = fake_apps.wait_calls(self.rec["firefox"], 1)[0]
            self.assertEqual(len(url), 1)
            self.assertTrue(url[0].startswith("http://127.0.0.1:"), url)
            self.assertTrue(url[0].endswith(urllib.parse.quote(str(page), safe="/")), url)
            self.assertIsNone(c.ok("code_open_path", {"path": page, "scope": "code", "with": "inAppBrowser"}))
            self.assertEqual(fake_apps.wait_calls(self.rec["default"], 1)[0], url)
            for other in ("xterm", "Safari", "firefox", "/usr/bin/xterm"):
                err = c.err("code_open_path", {"path": page, "scope": "code", "with": other})
                self.assertIn(other, err)
            outside = self.home.root / "outside.html"
            outside.write_text("x")
            self.assertIn("freigegeben", c.err("code_open_path", {"path": str(outside), "scope": "code"}))
            # The opener plugin: only what the scopes allow reaches the default handler.
            self.assertIsNone(c.ok("plugin:opener|open_url", {"url": "https://example.com/a b"}))
            self.assertEqual(fake_apps.wait_calls(self.rec["default"], 2)[1], ["https://example.com/a%20b"])
            self.assertEqual(c.err("plugin:opener|open_url", {"url": "file:///etc/passwd"}),
                             "Not allowed to open url file:///etc/passwd")
            s.close()
        # A late wrong launch announces itself nowhere: a while for one to show.
        time.sleep(0.2)
        self.assertEqual(len(fake_apps.calls(self.rec["firefox"])), 1)
        self.assertEqual(len(fake_apps.calls(self.rec["chromium"])), 0)
        self.assertEqual(len(fake_apps.calls(self.rec["default"])), 2)

    def test_reveal(self):
        mock = FileManagerMock()
        try:
            s, c = self.session()
            with s:
                folder = self.granted / "docs"
                self.assertIsNone(c.ok("code_reveal_path", {"path": str(folder), "scope": "code"}))
                self.assertEqual([call[1:] for call in mock.calls()], [([folder.as_uri()], "")])
                self.assertEqual(c.err("code_reveal_path", {"path": str(folder / "gone"), "scope": "code"}),
                                 "Die Datei existiert nicht.")
                self.assertIsNone(c.ok("plugin:opener|reveal_item_in_dir", {"path": str(self.granted / "p.html")}))
                self.assertEqual(mock.calls()[-1][1], [(self.granted / "p.html").as_uri()])
                s.close()
        finally:
            mock.stop()
        # Without a file manager on the bus the parent folder is opened.
        s, c = self.session()
        with s:
            self.assertIsNone(c.ok("code_reveal_path", {"path": str(self.granted / "p.html"), "scope": "code"}))
            self.assertEqual(fake_apps.wait_calls(self.rec["folder"], 1)[0], [str(self.granted)])
            s.close()

    def test_list_browsers(self):
        s, c = self.session()
        with s:
            self.assertEqual(c.ok("code_list_browsers"), [{"id": "Firefox", "label": "Firefox"},
                                                          {"id": "Chromium", "label": "Chromium"}])
            s.close()
        for entry in (self.home.data / "applications").glob("chromium.desktop"):
            entry.unlink()
        empty = self.home.root / "empty"
        empty.mkdir()
        s, c = self.session(data_dirs=empty)
        with s:
            self.assertEqual(c.ok("code_list_browsers"), [])
            s.close()


if __name__ == "__main__":
    unittest.main()
