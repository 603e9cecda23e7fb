#!/usr/bin/python3
"""Workbooks and Word 97-2003 documents through the real program's file-read tool (whole file):
openpyxl and xlwt workbooks, a .doc from the tests' own writer, and a sheet whose two cells span
the whole grid."""

import os
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "file_tools"))
from granted_session import GrantedFolderTest  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
import workbook_fixtures  # noqa: E402
from doc_legacy_fixture import word_file  # noqa: E402

SHEETS = ("--- Tabellenblatt: Umsatz ---\n"
          "Artikel\t2.5\t\n"
          "45292\t#DIV/0!\ttrue\n"
          "\t\t\n"
          "Tab\tin Zelle\t\t3\n"
          "\n"
          "--- Tabellenblatt: Nur C3 ---\n"
          "nur hier\n"
          "\n"
          "--- Tabellenblatt: Leer ---\n"
          "\n")


class Workbooks(GrantedFolderTest):
    def read(self, path):
        return self.ok("zorivu_read_file", path=str(path), whole=True)

    def test_xlsx_and_xls_give_the_sheet_layout(self):
        workbook_fixtures.write_xlsx(self.g / "mappe.xlsx")
        workbook_fixtures.write_xls(self.g / "mappe.xls")
        for name, kind in (("mappe.xlsx", "xlsx"), ("mappe.xls", "xls")):
            with self.subTest(name):
                r = self.read(self.g / name)
                self.assertEqual((r["extracted"], r["kind"], r["truncated"]), (True, kind, False))
                self.assertEqual(r["content"], SHEETS)

    def test_word_97_document(self):
        first = ("Hallo Welt\rPreis 5€ “zitiert”\rText\x13 HYPERLINK \"https://beispiel.de\" \x14hier\x15\r"
                 "A\x07B\x07\x07Ende ")
        data = word_file([(first, True), ("Ω\rKopf", False), ("Fußnote", True)], ccp_text=len(first) + 2,
                         table="1Table", decoy=True)
        path = self.g / "brief.doc"
        path.write_bytes(data)
        r = self.read(path)
        self.assertEqual((r["extracted"], r["kind"]), (True, "doc"))
        self.assertEqual(r["content"], "Hallo Welt\nPreis 5€ “zitiert”\nTexthier\nA\tB\nEnde Ω")

    def test_cells_at_both_corners_give_rows_up_to_the_cap(self):
        import openpyxl

        book = openpyxl.Workbook()
        book.active.title = "Weit"
        book.active["A1"] = "a"
        book.active["XFD1048576"] = 1
        book.save(self.g / "weit.xlsx")
        r = self.read(self.g / "weit.xlsx")
        self.assertEqual((r["extracted"], r["truncated"]), (True, True))
        content = r["content"]
        self.assertEqual(len(content), 2_000_000)
        head = "--- Tabellenblatt: Weit ---\na" + "\t" * 16383 + "\n"
        self.assertEqual(content[:len(head)], head)
        self.assertEqual(content[len(head):len(head) + 16384], "\t" * 16383 + "\n")

    def test_damaged_workbook_is_a_plain_file(self):
        path = self.g / "kaputt.xls"
        path.write_bytes(word_file([("kein Workbook", True)]))
        r = self.read(path)
        self.assertEqual((r["extracted"], r["binary"]), (False, True))


if __name__ == "__main__":
    unittest.main()
