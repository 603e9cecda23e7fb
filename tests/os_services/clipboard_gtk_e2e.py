#!/usr/bin/env python3
"""Pasted files through the desktop program: the X clipboard filled by xclip, read by
clipboard_file_paths, then readable by read_dropped_file."""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import desktop  # noqa: E402

BIN = os.environ["AMBREL_BIN"]


@unittest.skipUnless(shutil.which("xclip"), "xclip is not installed (tools/install-deps)")
class ClipboardTest(desktop.SessionCase):
    BINARY = BIN

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.home = cls.session.home.path

    def own_clipboard(self, target, text):
        env = dict(os.environ, DISPLAY=self.session.display.name)
        p = subprocess.Popen(["xclip", "-selection", "clipboard", "-t", target, "-loops", "0"],
                             stdin=subprocess.PIPE, env=env)
        p.stdin.write(text.encode())
        p.stdin.close()
        self.addCleanup(p.kill)

        def owned():
            got = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"], env=env,
                                 capture_output=True, text=True, timeout=10)
            return got.returncode == 0 and target in got.stdout.split()
        self.assertTrue(desktop.wait_for(owned), "xclip did not take the clipboard")

    def test_file_uris_and_text(self):
        path = os.path.join(self.home, "a b.txt")
        with open(path, "w") as f:
            f.write("pasted")
        self.assertEqual(self.wd.invoke("read_dropped_file", {"path": path})[0], "err")
        self.own_clipboard("text/uri-list", "file://" + self.home.replace(" ", "%20") + "/a%20b.txt\r\n")
        self.assertEqual(self.wd.invoke("clipboard_file_paths"), ["ok", [path]])
        self.assertEqual(self.wd.invoke("read_dropped_file", {"path": path})[0], "ok")
        self.own_clipboard("UTF8_STRING", "only text")
        self.assertEqual(self.wd.invoke("clipboard_file_paths"), ["ok", []])


if __name__ == "__main__":
    desktop.unittest_main()
