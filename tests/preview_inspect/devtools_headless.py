#!/usr/bin/env python3
"""The inspector-window command through the headless program: pages that are not ours are
refused before anything starts; one of ours gets the framework's window error, as there is no
window system to show it in."""

import json
import os
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "e2e"))
import headless  # noqa: E402


class DevtoolsHeadless(unittest.TestCase):
    def test_refusals_and_the_window_error(self):
        home = headless.Home()
        try:
            folder = home.root / "G"
            folder.mkdir()
            (folder / "p.html").write_text("<html><body>p</body></html>")
            env = {"AMBREL_HEADLESS_DIALOGS": json.dumps([str(folder)])}
            with headless.Session(home=home, extra_env=env) as s:
                self.assertIn("ok", s.call("zorivu_pick_folder", {"scope": "code"}))
                url = s.call("code_preview_file_url", {"path": str(folder / "p.html"), "scope": "code"})["ok"]
                port = int(url.split(":")[2].split("/")[0])
                rest = url[url.index("/", len("http://")):]
                for refused in (f"http://localhost:{port}{rest}", f"https://127.0.0.1:{port}{rest}",
                                f"http://127.0.0.1:{port + 1 if port < 65535 else port - 1}/", "nonsense"):
                    self.assertEqual(s.call("code_preview_open_devtools", {"url": refused, "title": "T"}),
                                     {"id": s.last_id, "err": "previewNotOwnPage"}, refused)
                self.assertEqual(s.call("code_preview_open_devtools", {"url": url}),
                                 {"id": s.last_id, "err": "not supported without a window system"})
                self.assertEqual(s.close(), 0)
        finally:
            home.cleanup()


if __name__ == "__main__":
    unittest.main()
