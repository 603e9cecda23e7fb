#!/usr/bin/python3
"""Workbook cells written in place through the real program's content write: a workbook made by
openpyxl (shared strings, styles, a formula, and a calculation chain added by hand) patched and read
back by openpyxl; every untouched entry raw as it was; a formula drops the chain with what names it;
refusals leave the file as it was; a hostile sheet is answered and the program goes on."""

import hashlib
import io
import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "file_tools"))
from granted_session import GrantedFolderTest  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from zip_entries import raw_entries  # noqa: E402

try:
    import openpyxl  # noqa: E402  (python3-openpyxl: the oracle for what a spreadsheet program reads)
    from openpyxl.styles import Font  # noqa: E402
except ImportError:
    print("python3-openpyxl is missing", file=sys.stderr)
    sys.exit(77)
if not shutil.which("xmllint") or not shutil.which("unzip"):
    print("xmllint or unzip is missing", file=sys.stderr)
    sys.exit(77)

CALC_REL = ('<Relationship Id="rId99" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
            'calcChain" Target="calcChain.xml"/>')
CALC_CT = ('<Override PartName="/xl/calcChain.xml" ContentType="application/vnd.openxmlformats-officedocument.'
           'spreadsheetml.calcChain+xml"/>')


def book_bytes(with_chain=True):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Tabelle1"
    ws["A1"] = "Titel"
    ws["A1"].font = Font(bold=True)
    ws["B3"] = "sieben"
    ws["B3"].font = Font(italic=True)
    ws["A3"] = 1
    ws["F3"] = 6
    ws["A9"] = 9
    ws["A12"] = "=A9*2"
    ws["A20"] = 20
    wb.create_sheet("Zweite")["A1"] = "zwei"
    out = io.BytesIO()
    wb.save(out)
    data = out.getvalue()
    if not with_chain:
        return data
    # openpyxl writes no calculation chain; a spreadsheet program does.
    src = zipfile.ZipFile(io.BytesIO(data))
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for info in src.infolist():
            body = src.read(info.filename)
            if info.filename == "[Content_Types].xml":
                body = body.replace(b"</Types>", CALC_CT.encode() + b"</Types>")
            if info.filename == "xl/_rels/workbook.xml.rels":
                body = body.replace(b"</Relationships>", CALC_REL.encode() + b"</Relationships>")
            z.writestr(info, body)
        z.writestr("xl/calcChain.xml", '<calcChain xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/'
                                       'main"><c r="A12" i="1"/></calcChain>')
    return out.getvalue()


def sha(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


class XlsxCellsTest(GrantedFolderTest):
    def write(self, path, cells):
        return self.ok("zorivu_write_document_content", path=path, cells=cells)

    def check_package(self, path):
        self.assertEqual(subprocess.run(["unzip", "-tq", path], capture_output=True).returncode, 0)
        with zipfile.ZipFile(path) as z:
            for name in z.namelist():
                if name.endswith(".xml") or name.endswith(".rels"):
                    r = subprocess.run(["xmllint", "--noout", "-"], input=z.read(name), capture_output=True)
                    self.assertEqual(r.returncode, 0, (name, r.stderr))
            # Every content type override and workbook relationship names a part that is there.
            names = set(z.namelist())
            types = z.read("[Content_Types].xml").decode()
            for piece in types.split('PartName="')[1:]:
                self.assertIn(piece.split('"')[0].lstrip("/"), names)
            rels = z.read("xl/_rels/workbook.xml.rels").decode()
            for piece in rels.split('Target="')[1:]:
                target = piece.split('"')[0]
                self.assertIn(target.lstrip("/") if target.startswith("/") else "xl/" + target, names)

    def test_cells_set_in_place_and_read_back_by_openpyxl(self):
        before = book_bytes()
        f = self.file("mappe/Werte.xlsx", before)
        result = self.write(f, [["Tabelle1", "B3", "42"], ["Tabelle1", "D3", "1,5"], ["Tabelle1", "H3", "Ende"],
                                ["Tabelle1", "C10", " neu "], ["Tabelle1", "A1", ""], ["zweite", "B2", "1.234,5"]])
        self.assertEqual(result["applied"], ["A1 = (leer)", "B3 = 42", "D3 = 1.5", "H3 = Ende", "C10 = neu",
                                             "B2 = 1.234,5"])
        self.assertEqual(result["changes"], 6)
        self.check_package(f)
        after = Path(f).read_bytes()
        old, new = raw_entries(before), raw_entries(after)
        changed = ["xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml"]
        self.assertEqual(list(new)[-2:], changed)
        for name in old:
            if name not in changed:
                self.assertEqual(new[name], old[name], name)
        wb = openpyxl.load_workbook(f)
        ws = wb["Tabelle1"]
        self.assertEqual((ws["B3"].value, ws["D3"].value, ws["H3"].value, ws["C10"].value), (42, 1.5, "Ende", "neu"))
        self.assertTrue(ws["B3"].font.italic)  # the cell kept its style
        self.assertIsNone(ws["A1"].value)
        self.assertTrue(ws["A1"].font.bold)
        self.assertEqual((ws["A3"].value, ws["F3"].value, ws["A12"].value, ws["A20"].value), (1, 6, "=A9*2", 20))
        self.assertEqual(wb["Zweite"]["B2"].value, "1.234,5")
        with zipfile.ZipFile(f) as z:
            sheet = z.read("xl/worksheets/sheet1.xml").decode()
        self.assertNotIn("<dimension", sheet)
        self.assertIn('<c r="B3" s="', sheet)
        # The chain stays while no formula is written.
        self.assertIn("xl/calcChain.xml", new)

    def test_a_formula_drops_the_chain_and_what_names_it(self):
        f = self.file("mappe/Formel.xlsx", book_bytes())
        self.assertEqual(self.write(f, [["Tabelle1", "C3", "=SUM(A3:B3)"]])["applied"], ["C3 = =SUM(A3:B3)"])
        self.check_package(f)
        with zipfile.ZipFile(f) as z:
            self.assertNotIn("xl/calcChain.xml", z.namelist())
            self.assertEqual(z.namelist()[-3:], ["[Content_Types].xml", "xl/_rels/workbook.xml.rels",
                                                 "xl/worksheets/sheet1.xml"])
            self.assertNotIn(b"calcChain", z.read("[Content_Types].xml"))
            self.assertNotIn(b"calcChain", z.read("xl/_rels/workbook.xml.rels"))
            self.assertIn(b'<c r="C3"><f>SUM(A3:B3)</f></c>', z.read("xl/worksheets/sheet1.xml"))
        self.assertEqual(openpyxl.load_workbook(f)["Tabelle1"]["C3"].value, "=SUM(A3:B3)")

    def test_refusals_leave_the_file_untouched(self):
        f = self.file("mappe/Bleibt.xlsx", book_bytes())
        digest = sha(f)
        formula = ("Die Zelle A12 enthält eine Formel. Eine Formel formatierungserhaltend durch einen festen Wert zu "
                   "ersetzen wird nicht unterstützt — schreibe die Datei mit createDocument (overwrite: true) neu.")
        for cells, message in [
            ([["Tabelle1", "A1", "1"], ["Tabelle1", "A12", "2"]], formula),
            ([["Tabelle1", "A1", "1"], ["Zweite", "B0", "2"]], "'B0' ist keine Zellenangabe wie \"B3\"."),
            ([["Tabelle9", "A1", "1"]], "Es gibt kein Tabellenblatt 'Tabelle9'. Vorhanden: Tabelle1, Zweite."),
            ([["Tabelle1", "A1", "1"]] * 501, "Zu viele Zellen (501, Maximum 500)."),
        ]:
            with self.subTest(message=message):
                self.assertEqual(self.err("zorivu_write_document_content", path=f, cells=cells), message)
                self.assertEqual(sha(f), digest)

    def test_hostile_sheet_is_answered_and_the_program_goes_on(self):
        laughs = '<!DOCTYPE worksheet [<!ENTITY l0 "ha">' + "".join(
            f'<!ENTITY l{i} "{f"&l{i - 1};" * 10}">' for i in range(1, 10)) + "]>"
        buf = io.BytesIO()
        with zipfile.ZipFile(io.BytesIO(book_bytes(False))) as src, zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
            for info in src.infolist():
                body = src.read(info.filename)
                if info.filename == "xl/worksheets/sheet1.xml":
                    body = body.replace(b"<worksheet", laughs.encode() + b"<worksheet", 1).replace(
                        b"<v>9</v>", b"<v>&l9;</v>")
                z.writestr(info, body)
        f = self.file("mappe/Lachen.xlsx", buf.getvalue())
        self.assertEqual(self.write(f, [["Tabelle1", "B1", "1"]])["changes"], 1)
        with zipfile.ZipFile(f) as z:
            sheet = z.read("xl/worksheets/sheet1.xml")
        self.assertLess(len(sheet), 20000)  # the entities were carried, never expanded
        self.assertIn(b"<v>&l9;</v>", sheet)
        g = self.file("mappe/Danach.xlsx", book_bytes(False))
        self.assertEqual(self.write(g, [["Tabelle1", "B1", "2"]])["changes"], 1)


if __name__ == "__main__":
    import unittest
    unittest.main()
