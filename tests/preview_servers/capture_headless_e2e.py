"""Screenshots in the headless program: its main window has no web view, so both commands say
the preview is not available, while a rectangle that cannot be shown is refused first."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import headless  # noqa: E402

NOT_AVAILABLE = "Die Vorschau ist nicht verfügbar."


class HeadlessCaptureTest(unittest.TestCase):
    def test_no_web_view_no_picture(self):
        with headless.Session() as s:
            self.assertEqual(s.err("app_window_screenshot"), NOT_AVAILABLE)
            box = {"x": 10, "y": 20, "width": 300, "height": 200, "viewportWidth": 1280, "viewportHeight": 800}
            self.assertEqual(s.err("code_preview_screenshot", box), NOT_AVAILABLE)
            self.assertEqual(s.err("code_preview_screenshot", dict(box, width=1)),
                             "Die Vorschau ist gerade nicht sichtbar. Bitte zuerst mit previewInSidebar öffnen.")
            self.assertEqual(s.err("code_preview_screenshot", dict(box, viewportWidth=1)),
                             "Das Fenster ist zu klein für einen Bildabgriff.")
            self.assertTrue(s.err("code_preview_screenshot", dict(box, maxWidth=1.5))
                            .startswith("invalid args `maxWidth` for command `code_preview_screenshot`"))


if __name__ == "__main__":
    headless.unittest_main()
