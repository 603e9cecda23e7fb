"""The clipboard and dialog plugins of the desktop program under its own X server, driven
through WebDriver on main: another X client (xclip) reads and fills the clipboard, and the open
dialog maps transient for the calling window and is closed from outside."""

import os
import re
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import desktop  # noqa: E402
import headless  # noqa: E402

# A 1×1 opaque red PNG.
RED_PNG = bytes.fromhex(
    "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c489"
    "0000000d49444154789c63f8cfc0f01f00050001ff89993d1d0000000049454e44ae426082")


class DesktopPluginsTest(desktop.SessionCase):
    BINARY = os.environ["AMBREL_BIN"]

    def xclip_out(self, target):
        return subprocess.run(["xclip", "-selection", "clipboard", "-t", target, "-o"],
                              env=dict(os.environ, DISPLAY=self.display.name), capture_output=True,
                              timeout=20).stdout

    def xclip_in(self, data, target="UTF8_STRING"):
        # xclip stays in the background to serve the selection; it must not hold our pipes.
        p = subprocess.Popen(["xclip", "-selection", "clipboard", "-t", target, "-i"],
                             env=dict(os.environ, DISPLAY=self.display.name), stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        p.communicate(data, timeout=20)

    def test_text_round_trips_with_another_program(self):
        self.assertEqual(self.wd.invoke("plugin:clipboard-manager|write_text", {"text": "Grüße aus Ambrel"}),
                         ["ok", None])
        self.assertEqual(self.xclip_out("UTF8_STRING").decode(), "Grüße aus Ambrel")
        self.xclip_in("von außen".encode())
        self.assertEqual(self.wd.invoke("plugin:clipboard-manager|read_text"), ["ok", "von außen"])

    def test_html_comes_with_its_alt_text(self):
        self.assertEqual(self.wd.invoke("plugin:clipboard-manager|write_html",
                                        {"html": "<b>fett</b>", "altText": "fett"}), ["ok", None])
        self.assertEqual(self.xclip_out("text/html"), b"<b>fett</b>")
        self.assertEqual(self.xclip_out("UTF8_STRING"), b"fett")

    def test_png_goes_out_and_comes_back_as_an_image_resource(self):
        self.assertEqual(self.wd.invoke("plugin:clipboard-manager|write_image", {"image": list(RED_PNG)}),
                         ["ok", None])
        self.assertIn(b"image/png", self.xclip_out("TARGETS"))
        self.assertTrue(self.xclip_out("image/png").startswith(b"\x89PNG"))
        self.xclip_in(RED_PNG, "image/png")
        kind, rid = self.wd.invoke("plugin:clipboard-manager|read_image")
        self.assertEqual(kind, "ok", rid)
        self.assertIsInstance(rid, int)
        self.assertEqual(self.wd.invoke("plugin:resources|close", {"rid": rid}), ["ok", None])

    def test_open_dialog_is_transient_for_main_and_closing_it_cancels(self):
        answer = {}
        call = threading.Thread(target=lambda: answer.setdefault(
            "value", self.wd.invoke("plugin:dialog|open", {"title": "Datei wählen"})))
        call.start()
        found = headless.wait_until(
            lambda: self.display.run("xdotool", "search", "--onlyvisible", "--name", "^Datei wählen$").split(), 10, 0.1)
        self.assertTrue(found, "the dialog did not map")
        dialog = found[0]
        transient = self.display.run("xprop", "-id", dialog, "WM_TRANSIENT_FOR")
        main = self.display.run("xdotool", "search", "--onlyvisible", "--name", "^Ambrel$").split()
        owner = re.search(r"window id # (0x[0-9a-f]+)", transient)
        self.assertIsNotNone(owner, transient)
        self.assertIn(int(owner.group(1), 16), [int(w) for w in main])
        self.display.run("xdotool", "windowactivate", "--sync", dialog)
        self.display.run("xdotool", "key", "Escape")
        call.join(20)
        self.assertEqual(answer.get("value"), ["ok", None])


if __name__ == "__main__":
    unittest.main()
