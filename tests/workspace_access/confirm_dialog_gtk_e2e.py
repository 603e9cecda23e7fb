#!/usr/bin/env python3
"""The share question as a real GTK dialog: it maps with its title, transient for the main
window, and closing it by the window manager's close counts as "no"."""

import os
import re
import shutil
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import desktop  # noqa: E402

BIN = os.environ["AMBREL_BIN"]


@unittest.skipUnless(shutil.which("xdotool"), "xdotool is not installed")
class ConfirmDialogTest(desktop.SessionCase):
    BINARY = BIN

    def test_closing_the_question_declines(self):
        folder = os.path.join(self.session.home.path, "asked")
        os.makedirs(folder)
        display = self.session.display
        main = desktop.wait_for(lambda: display.run("xdotool", "search", "--onlyvisible", "--name", "^Ambrel$").strip())
        self.assertEqual(len(main.splitlines()), 1, "the main window did not map")
        answer = {}
        call = threading.Thread(target=lambda: answer.update(v=self.wd.invoke(
            "zorivu_confirm_share_folder", {"scope": "zorivu", "path": folder, "language": "de"})))
        call.start()
        wid = desktop.wait_for(
            lambda: display.run("xdotool", "search", "--onlyvisible", "--name", "^Ordner freigeben\\?$").strip())
        self.assertTrue(wid, "the question did not map")
        wid = wid.splitlines()[0]
        transient = display.run("xprop", "-id", wid, "WM_TRANSIENT_FOR")
        display.run("xdotool", "windowclose", wid)
        call.join(30)
        self.assertEqual(answer.get("v"), ["err", "ZORV_FS_ERROR:shareDeclined:Der Ordner wurde nicht freigegeben."])
        # Attached to the main window, so the window manager keeps it above and with it.
        parent = re.search(r"window id # (0x[0-9a-f]+)", transient)
        self.assertTrue(parent, transient)
        self.assertEqual(int(parent.group(1), 16), int(main))


if __name__ == "__main__":
    desktop.unittest_main()
