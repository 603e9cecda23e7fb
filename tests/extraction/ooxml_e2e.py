#!/usr/bin/python3
"""Office documents through the real program's file-read tool (whole file): Word, PowerPoint and
OpenDocument texts exactly, and hostile packages (an entity bomb with an external entity, one
deflate stream behind 300 parts, a spreadsheet row announcing 82 million cells) answered in
bounded time with the program's own memory small."""

import os
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "file_tools"))
from granted_session import GrantedFolderTest  # noqa: E402

HERE = Path(__file__).resolve().parent
NOTE_0 = "[Hinweis: Dieses Tabellenblatt wurde nach 0 Zellen abgeschnitten, die Zellgrenze der Extraktion ist erreicht.]\n"


def peak_rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise AssertionError("no VmHWM")


class OfficeText(GrantedFolderTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            import docx  # noqa: F401
        except ImportError:
            print("python3-docx is missing: skipped")
            sys.exit(77)
        cls.fixtures = cls.g / "office"
        cls.fixtures.mkdir()
        subprocess.run(["/usr/bin/python3", str(HERE / "ooxml_fixtures.py"), str(cls.fixtures), "--hostile"], check=True)

    def read(self, name):
        return self.ok("zorivu_read_file", path=str(self.fixtures / name), whole=True)

    def test_texts(self):
        cases = {
            "letter.docx": ("docx", "Hallo\nText in zwei Läufen\na\nb\nSeite  PAGE 7 gelöscht\n\n--- Kopfzeile 1 ---\n"
                                    "Kopf\n\n--- Fußzeile 1 ---\nFuß\n"),
            "slides.pptx": ("pptx", "--- Folie 1 ---\nTitel & Thema\nPunkt\nNeu\nAlt\n\n--- Folie 3 ---\nLetzte Folie\n\n"),
            "text.odt": ("odt", "Überschrift\nErster Absatz\tmit\nUmbruch\n\na1 \tb1 \na2 \nEnde & aus\n"),
            "table.ods": ("ods", "--- Tabellenblatt: Umsatz ---\nx\tx\tx\n\tzwei Teile  und mehr\n\n"
                                 "--- Tabellenblatt: Tabelle2 ---\n7\n7\n\n"),
            "talk.odp": ("odp", "--- Folie 1 ---\nEins\nSprechernotiz\n\n--- Folie 3 ---\nDrei und\tvier\n\n"),
            "laughs.docx": ("docx", "\n\nsicher\n"),
        }
        for name, (kind, text) in cases.items():
            with self.subTest(name):
                r = self.read(name)
                self.assertEqual((r["extracted"], r["kind"], r["content"], r["truncated"], r["ocr"]),
                                 (True, kind, text, False, False))

    def test_hostile_packages(self):
        for name, check in {
            "shared.docx": lambda r: (self.assertTrue(r["truncated"]), self.assertEqual(len(r["content"]), 2_000_000),
                                      self.assertTrue(r["content"].startswith("\n--- Kopfzeile 1 ---\nkkkk"))),
            "repeat.ods": lambda r: self.assertEqual(r["content"], "--- Tabellenblatt: Tabelle1 ---\n" + NOTE_0 + "\n"),
        }.items():
            with self.subTest(name):
                started = time.monotonic()
                r = self.read(name)
                self.assertLess(time.monotonic() - started, 15)
                self.assertEqual((r["extracted"], r["kind"]), (True, name.rsplit(".", 1)[1]))
                check(r)
        self.assertLess(peak_rss_kib(self.s.proc.pid), 512 * 1024)


if __name__ == "__main__":
    unittest.main()
