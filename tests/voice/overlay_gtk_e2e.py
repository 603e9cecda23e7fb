"""The dictation overlay of the desktop program under a window manager: its X window's size when
the front end shows it and when it sets the overlay's height."""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import desktop  # noqa: E402
from desktop import wait_for  # noqa: E402


class DictationOverlayTest(desktop.SessionCase):
    BINARY = os.environ["AMBREL_BIN"]

    def overlay(self):
        """The overlay's X window id and xwininfo text while it is viewable, else None."""
        for wid in self.display.run("xdotool", "search", "--name", "^Diktat$").split():
            info = self.display.run("xwininfo", "-id", wid)
            if "Map State: IsViewable" in info:
                return wid, info
        return None

    def overlay_size(self):
        """(width, height) of the overlay's X window while it is viewable, else None."""
        shown = self.overlay()
        if not shown:
            return None
        return tuple(int(re.search(side + r": (\d+)", shown[1]).group(1)) for side in ("Width", "Height"))

    def assert_size(self, size):
        wait_for(lambda: self.overlay_size() == size, 30)
        self.assertEqual(self.overlay_size(), size)

    def test_shown_it_is_104_high_and_then_as_high_as_it_is_set(self):
        # The declared window is 96 high and may not be resized by the user.
        self.assertEqual(self.wd.invoke("show_dictation_overlay"), ["ok", None])
        self.assert_size((320, 104))
        for asked, height in ((200, 200), (72, 72), (420, 420), (10, 72), (1000, 420), (137, 137)):
            with self.subTest(height=asked):
                self.assertEqual(self.wd.invoke("set_dictation_overlay_height", {"height": asked}), ["ok", None])
                self.assert_size((320, height))
        # The user still cannot resize it.
        hints = self.display.run("xprop", "-id", self.overlay()[0], "WM_NORMAL_HINTS")
        self.assertIn("program specified minimum size: 320 by 137", hints)
        self.assertIn("program specified maximum size: 320 by 137", hints)
        self.assertEqual(self.wd.invoke("hide_dictation_overlay"), ["ok", None])
        wait_for(lambda: self.overlay_size() is None, 30)
        self.assertIsNone(self.overlay_size())
        # Shown again, it is back at 104.
        self.assertEqual(self.wd.invoke("show_dictation_overlay"), ["ok", None])
        self.assert_size((320, 104))


if __name__ == "__main__":
    desktop.unittest_main()
