#!/usr/bin/python3
"""OneNote files through the real program's file-read tool: what cannot be read is told in the
text, for a section and for a notebook's table of contents."""

import os
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "file_tools"))
from granted_session import GrantedFolderTest  # noqa: E402

SECTION = bytes.fromhex("E4525C7B8CD8A74DAEB15378D02996D3")
TOC = bytes.fromhex("A12FFF43D9EF764C9EE210EA5722765F")
DESKTOP = bytes.fromhex("3FDD9A101B91F549A5D01791EDC8AED8")


class OneNote(GrantedFolderTest):
    def read(self, name, data):
        path = self.g / name
        path.write_bytes(data)
        return self.ok("zorivu_read_file", path=str(path), whole=True)

    def test_damaged_section(self):
        for name, data in {"kurz.one": SECTION + b"\0" * 50,
                           "kopf.one": (SECTION + b"\0" * 32 + DESKTOP).ljust(1100, b"\0")}.items():
            with self.subTest(name):
                r = self.read(name, data)
                self.assertEqual((r["extracted"], r["kind"]), (True, "onenote"))
                self.assertTrue(r["content"].startswith(
                    "NICHT LESBAR: Der OneNote-Abschnitt konnte nicht gelesen werden (beschädigt oder nicht "
                    "unterstützt): "), r["content"])

    def test_damaged_notebook(self):
        r = self.read("Arbeit.onetoc2", TOC + b"\0" * 50)
        self.assertEqual((r["extracted"], r["kind"]), (True, "onetoc2"))
        self.assertTrue(r["content"].startswith(
            "NICHT LESBAR: Das OneNote-Notizbuch konnte nicht gelesen werden (beschädigt oder nicht unterstützt): "),
            r["content"])


if __name__ == "__main__":
    unittest.main()
