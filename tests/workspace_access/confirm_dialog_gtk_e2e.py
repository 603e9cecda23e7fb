#!/usr/bin/env python3
"""The share question as a real GTK dialog: it maps with its title, and closing it by the
window manager's close counts as "no"."""

import os
import shutil
import sys
import threading
import time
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
        for _ in range(100):
            if display.run("xdotool", "search", "--onlyvisible", "--name", "Ambrel").strip():
                break
            time.sleep(0.1)
        answer = {}
        call = threading.Thread(target=lambda: answer.update(v=self.wd.invoke(
            "zorivu_confirm_share_folder", {"scope": "zorivu", "path": folder, "language": "de"})))
        call.start()
        wid = ""
        for _ in range(100):
            wid = display.run("xdotool", "search", "--onlyvisible", "--name", "^Ordner freigeben\\?$").strip()
            if wid:
                break
            time.sleep(0.1)
        self.assertTrue(wid, "the question did not map")
        display.run("xdotool", "windowclose", wid.splitlines()[0])
        call.join(30)
        self.assertEqual(answer.get("v"), ["err", "ZORV_FS_ERROR:shareDeclined:Der Ordner wurde nicht freigegeben."])


if __name__ == "__main__":
    unittest.main()
