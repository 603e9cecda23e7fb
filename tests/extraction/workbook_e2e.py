#!/usr/bin/python3
"""Workbooks and Word 97-2003 documents through the real program's file-read tool (whole file):
openpyxl and xlwt workbooks, a .doc from the tests' own writer, and a sheet whose two cells span
the whole grid."""

import io
import os
import sys
import tempfile
import unittest
import zipfile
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


RELS = ('<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" '
        'Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" '
        'Target="xl/workbook.xml"/></Relationships>')
SHEET_RELS = ('<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship '
              'Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" '
              'Target="worksheets/sheet1.xml"/></Relationships>')


class Workbooks(GrantedFolderTest):
    def read(self, path):
        return self.ok("zorivu_read_file", path=str(path), whole=True)

    def test_xlsx_and_xls_give_the_sheet_layout(self):
        workbook_fixtures.write_xlsx(self.g / "mappe.xlsx")
        workbook_fixtures.write_xls(self.g / "mappe.xls")
        workbook_fixtures.write_xls95(self.g / "mappe95.xls")
        for name, kind in (("mappe.xlsx", "xlsx"), ("mappe.xls", "xls"), ("mappe95.xls", "xls")):
            with self.subTest(name):
                r = self.read(self.g / name)
                self.assertEqual((r["extracted"], r["kind"], r["truncated"]), (True, kind, False))
                self.assertEqual(r["content"], SHEETS)

    def test_excel_95_workbooks_in_their_code_page(self):
        import xlrd  # the oracle: an independent reader of Excel 5/95 files

        sheets = [("Лист1", {(0, 0): "Привет", (0, 1): "Число", (1, 0): "мир", (1, 1): 42, (2, 0): "дом", (2, 1): 8})]
        path = self.g / "kyrillisch.xls"
        workbook_fixtures.write_xls95(path, sheets, code_page=1251)
        book = xlrd.open_workbook(str(path))
        self.assertIn(book.biff_version, (50, 70))
        self.assertEqual([(s.name, [[c.value for c in s.row(r)] for r in range(s.nrows)]) for s in book.sheets()],
                         [("Лист1", [["Привет", "Число"], ["мир", 42.0], ["дом", 8.0]])])
        text = "--- Tabellenblatt: Лист1 ---\nПривет\tЧисло\nмир\t42\nдом\t8\n\n"
        r = self.read(path)
        self.assertEqual((r["extracted"], r["kind"], r["content"]), (True, "xls", text))
        self.assertEqual(self.ok("zorivu_extract_file", path=str(path))["content"], text)
        table = self.ok("zorivu_analyze_table", path=str(path), aggregations=[{"op": "sum", "column": "Число"}])
        self.assertEqual((table["sheet"], table["columns"][0]["name"], table["totalRows"]), ("Лист1", "Привет", 2))
        self.assertEqual(table["groups"][0]["values"][0]["value"], 50)

    def test_workbooks_before_excel_5_are_named(self):
        # Excel 4 wrote its records straight into the file: a BOF of BIFF4 and an end.
        path = self.g / "alt.xls"
        path.write_bytes(bytes.fromhex("0904060000001000000000000a000000"))
        sentence = ("Die Arbeitsmappe stammt aus Excel 4 oder älter. Bitte in Excel öffnen und als .xlsx speichern, "
                    "dann lässt sie sich lesen.")
        self.assertEqual(self.err("zorivu_extract_file", path=str(path)), sentence)
        self.assertEqual(self.err("zorivu_analyze_table", path=str(path), aggregations=[{"op": "count"}]), sentence)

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

    def test_a_large_shared_string_table_is_too_large_not_malformed(self):
        # Ten million shared strings: 170 MB of XML, about 250 KB zipped; past every part cap.
        strings = b"<sst>" + b"<si><t>x</t></si>" * 10_000_000 + b"</sst>"
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("_rels/.rels", RELS)
            z.writestr("xl/workbook.xml", '<workbook xmlns:r="r"><sheets><sheet name="A" r:id="rId1"/></sheets>'
                                          "</workbook>")
            z.writestr("xl/_rels/workbook.xml.rels", SHEET_RELS)
            z.writestr("xl/worksheets/sheet1.xml", '<worksheet><sheetData><row r="1"><c r="A1" t="s"><v>0</v></c>'
                                                   "</row></sheetData></worksheet>")
            z.writestr("xl/sharedStrings.xml", strings)
        path = self.g / "viele.xlsx"
        path.write_bytes(out.getvalue())
        refusal = f"'xl/sharedStrings.xml' ist zu groß zum Lesen ({len(strings)} Bytes, Maximum {{}})."
        self.assertEqual(self.err("zorivu_extract_file", path=str(path)), refusal.format(16_777_216))
        self.assertEqual(self.err("zorivu_analyze_table", path=str(path), aggregations=[{"op": "count"}]),
                         refusal.format(16_777_216))
        self.assertEqual(self.err("zorivu_read_document_content", path=str(path)), refusal.format(33_554_432))

    def test_damaged_workbook_is_a_plain_file(self):
        path = self.g / "kaputt.xls"
        path.write_bytes(word_file([("kein Workbook", True)]))
        r = self.read(path)
        self.assertEqual((r["extracted"], r["binary"]), (False, True))


if __name__ == "__main__":
    unittest.main()
