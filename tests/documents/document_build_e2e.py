#!/usr/bin/python3
"""New documents from the document model, built by the real builders in the guard helper and read
back by the field's own readers: openpyxl for workbooks, python-docx for Word documents, qpdf and
poppler for PDF files, xmllint for every XML part; presentations are compared part by part with the
text they must hold. Equal input gives equal bytes."""

import io
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

try:
    import openpyxl  # noqa: E402  (python3-openpyxl)
    import docx  # noqa: E402  (python3-docx)
except ImportError as missing:
    print(f"{missing.name} is missing", file=sys.stderr)
    sys.exit(77)
for program in ("xmllint", "qpdf", "pdffonts", "pdfinfo", "pdftotext"):
    if not shutil.which(program):
        print(f"{program} is missing", file=sys.stderr)
        sys.exit(77)

TOOL = os.environ["AMBREL_BUILD_TOOL"]
WORK = Path(tempfile.mkdtemp(prefix="document-build-"))


class Refused(Exception):
    pass


def build(kind, content, name=None):
    """The file's bytes; Refused with the builder's message."""
    key = {"xlsx": "sheets", "docx": "blocks", "pdf": "blocks", "pptx": "slides"}[kind]
    out = WORK / (name or f"out.{kind}")
    done = subprocess.run([TOOL, str(out)], input=json.dumps({"kind": kind, key: content}).encode(),
                          capture_output=True, timeout=120)
    if done.returncode == 3:
        raise Refused(done.stdout.decode().strip())
    if done.returncode != 0:
        raise AssertionError(f"tool failed ({done.returncode}): {done.stdout!r} {done.stderr!r}")
    return out.read_bytes()


def refusal(kind, content):
    try:
        build(kind, content)
    except Refused as refused:
        return str(refused)
    raise AssertionError("built, expected a refusal")


def parts(data):
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        return {info.filename: z.read(info) for info in z.infolist()}


def assert_all_xml_well_formed(test, data):
    for name, body in parts(data).items():
        done = subprocess.run(["xmllint", "--noout", "-"], input=body, capture_output=True)
        test.assertEqual(done.returncode, 0, f"{name}: {done.stderr.decode()}")


class Workbook(unittest.TestCase):
    def workbook(self, sheets):
        data = build("xlsx", sheets)
        return openpyxl.load_workbook(io.BytesIO(data)), data

    def test_names_are_cleaned_cut_and_numbered(self):
        wb, data = self.workbook([
            {"name": "Q1/Q2 [Plan]", "rows": [["a"]]},
            {"name": "  *?  ", "rows": [["b"]]},
            {"name": "Umsatzplanung fuer das Geschaeftsjahr 2027", "rows": [["c"]]},
            {"rows": [["d"]]},
        ])
        self.assertEqual(wb.sheetnames, ["Q1Q2 Plan", "Tabelle2", "Umsatzplanung fuer das Geschaef", "Tabelle4"])
        self.assertEqual(len(wb.sheetnames[2]), 31)
        assert_all_xml_well_formed(self, data)

    def test_cells_formats_merges_panes_filters_and_sizes(self):
        sheet = {
            "name": "Plan",
            "headerRow": True,
            "rows": [
                ["Name", "Wert", "Anteil"],
                ["a", 1, 0.25],
                ["b", True, "=SUM(B2:B3)"],
                ["42", None, "'=x"],
                ["Oben links", "weg", "auch weg"],
            ],
            "styles": [
                {"range": "A2:B2", "bold": True, "color": "#1f4e79"},
                {"range": "b2", "color": "C00000", "background": "##FFFF00", "border": True},
                {"range": "C2", "numberFormat": "0.00%", "align": " Center ", "valign": "middle", "wrap": True},
                {"range": "C1", "bold": False},
                {"range": "A3", "numberFormat": "0.000"},
                {"range": "A4", "numberFormat": "dd.mm.yyyy"},
                {"range": "Z99", "color": "red"},
            ],
            "merges": ["A5:C5"],
            "freeze": "B2",
            "autofilter": "A1:C3",
            "rowHeights": [15, 15.2, 15.375],
            "columnWidths": [None, 20],
        }
        wb, data = self.workbook([sheet])
        ws = wb["Plan"]
        self.assertTrue(ws["A1"].font.b)
        self.assertTrue(ws["B1"].font.b)
        self.assertFalse(ws["C1"].font.b, "a later style's explicit false wins over the header row")
        self.assertFalse(ws["A3"].font.b)
        # Property by property: B2 keeps the earlier bold and takes the later colour.
        self.assertTrue(ws["A2"].font.b)
        self.assertEqual(ws["A2"].font.color.rgb, "FF1F4E79")
        self.assertTrue(ws["B2"].font.b)
        self.assertEqual(ws["B2"].font.color.rgb, "FFC00000")
        self.assertEqual(ws["B2"].fill.fgColor.rgb, "FFFFFF00")
        self.assertEqual(ws["B2"].border.left.style, "thin")
        self.assertEqual(ws["B2"].border.bottom.style, "thin")
        self.assertEqual(ws["C2"].number_format, "0.00%")
        # Codes of our own get numbers of their own; a known code keeps its built-in number.
        self.assertEqual((ws["A3"].number_format, ws["A4"].number_format), ("0.000", "dd.mm.yyyy"))
        custom = re.findall(r'<numFmt numFmtId="(\d+)" formatCode="([^"]*)"/>', parts(data)["xl/styles.xml"].decode())
        self.assertEqual(custom, [("164", "0.000"), ("165", "dd.mm.yyyy")])
        self.assertEqual(ws["C2"].alignment.horizontal, "center")
        self.assertEqual(ws["C2"].alignment.vertical, "center")
        self.assertTrue(ws["C2"].alignment.wrap_text)
        self.assertEqual(ws["C3"].data_type, "f")
        self.assertEqual(ws["C3"].value, "=SUM(B2:B3)")
        self.assertEqual(ws["A4"].data_type, "s")
        self.assertEqual(ws["A4"].value, "42")
        self.assertEqual(ws["C4"].value, "'=x")
        self.assertIs(ws["B3"].value, True)
        self.assertEqual(ws["B2"].value, 1)
        self.assertEqual(ws["A5"].value, "Oben links")
        self.assertIsNone(ws["B5"].value)
        self.assertIsNone(ws["C5"].value)
        self.assertEqual([str(r) for r in ws.merged_cells.ranges], ["A5:C5"])
        self.assertEqual(ws.freeze_panes, "B2")
        self.assertEqual(ws.auto_filter.ref, "A1:C3")
        self.assertEqual([ws.row_dimensions[i].height for i in (1, 2, 3)], [15, 15, 15.75])
        self.assertGreater(ws.column_dimensions["B"].width, 20)
        # A streaming reader takes the sheet's size from its used range.
        streamed = openpyxl.load_workbook(io.BytesIO(data), read_only=True)["Plan"]
        self.assertEqual((streamed.max_row, streamed.max_column), (5, 3))
        import xml.etree.ElementTree as ET
        ns = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"
        (name,) = ET.fromstring(parts(data)["xl/workbook.xml"]).iter(ns + "definedName")
        self.assertEqual((name.get("name"), name.get("localSheetId"), name.get("hidden"), name.text),
                         ("_xlnm._FilterDatabase", "0", "1", "'Plan'!$A$1:$C$3"))
        assert_all_xml_well_formed(self, data)

    def test_limits_and_bad_texts(self):
        one = {"rows": [["x"]]}
        cases = [
            ([], "sheets darf nicht leer sein (mindestens ein Tabellenblatt)."),
            ([one] * 21, "Zu viele Tabellenblätter (21, Maximum 20)."),
            ([{"rows": [[1]] * 50001}], "Zu viele Zeilen in einem Tabellenblatt (50001, Maximum 50000)."),
            ([{"rows": [[None] * 257]}], "Zu viele Spalten in einer Zeile (257, Maximum 256)."),
            ([{"rows": [["x"]], "merges": ["A1:CRXQ1"]}], "Die Spalte in 'CRXQ1' liegt außerhalb des Bereichs."),
            ([{"rows": [["x"]], "styles": [{"range": "A1", "color": "red"}]}],
             "'red' ist keine Farbe im Format \"#RRGGBB\"."),
            ([{"rows": [["x"]], "styles": [{"range": "A1", "align": "Middle"}]}],
             "'middle' ist keine Ausrichtung (left, center, right, justify, fill, distributed)."),
            ([{"rows": [["x"]], "styles": [{"range": "A1", "valign": "Mitte"}]}],
             "'mitte' ist keine vertikale Ausrichtung (top, middle, bottom, justify)."),
            ([{"rows": [["x"]], "styles": [{"range": "A1"}] * 201}],
             "Zu viele Formatbereiche in einem Tabellenblatt (201, Maximum 200)."),
            ([{"rows": [["x"]], "merges": ["A1:A2"] * 501}],
             "Zu viele verbundene Bereiche in einem Tabellenblatt (501, Maximum 500)."),
            ([{"rows": [["x"]], "columnWidths": [None] * 70000 + [3]}],
             "columnWidths reicht über die letzte Spalte hinaus."),
            ([{"rows": [["x"]], "styles": [{"range": "A:A"}]}], "'A' ist keine Zellenangabe wie \"B3\"."),
            ([{"rows": [["x"]], "styles": [{"range": "A1:B2:C3"}]}], "'B2:C3' ist keine Zellenangabe wie \"B3\"."),
        ]
        for sheets, message in cases:
            with self.subTest(message=message):
                self.assertEqual(refusal("xlsx", sheets), message)

    def test_the_writer_refuses_what_a_spreadsheet_program_refuses(self):
        beyond_columns = refusal("xlsx", [{"rows": [["x"]], "merges": ["A1:CRXP1"]}])
        self.assertIn("Spalte 65536", beyond_columns)
        self.assertIn("16384", beyond_columns)
        self.assertIn("Zeile 1048577", refusal("xlsx", [{"rows": [["x"]], "freeze": "A1048577"}]))
        self.assertIn("'plan'", refusal("xlsx", [{"name": "Plan", "rows": [["x"]]}, {"name": "plan", "rows": [[1]]}]))
        self.assertIn("A1:B2", refusal("xlsx", [{"rows": [["x"]], "merges": ["A1:B2", "B2:C3"]}]))
        # Nulls past the last column are left alone; a colour no written cell takes is never read.
        build("xlsx", [{"rows": [["x"]], "columnWidths": [None] * 70000, "styles": [{"range": "Q9", "color": "red"}]}])

    def test_equal_input_equal_bytes(self):
        sheets = [{"name": "A", "rows": [["x", 1.5, True, "=A1"]], "styles": [{"range": "A1", "bold": True}]}]
        self.assertEqual(build("xlsx", sheets, "one.xlsx"), build("xlsx", sheets, "two.xlsx"))


class WordDocument(unittest.TestCase):
    def test_headings_lists_and_tables(self):
        blocks = [
            {"type": "heading", "text": "Eins"},
            {"type": "heading", "text": "Null", "level": 0},
            {"type": "heading", "text": "Zwei", "level": 2},
            {"type": "heading", "text": "Neun", "level": 9},
            {"type": "bullet", "text": "Punkt", "level": 4},
            {"type": "numbered", "text": "erste Liste 1"},
            {"type": "numbered", "text": "erste Liste 2"},
            {"type": "paragraph", "text": "dazwischen"},
            {"type": "numbered", "text": "zweite Liste 1"},
            {"type": "numbered", "text": "zweite Liste 2"},
            {"type": "table", "rows": [["a", "b", "c"], ["d"], ["1", "2", "3", "4", ""]]},
            {"type": "paragraph"},
        ]
        data = build("docx", blocks)
        document = docx.Document(io.BytesIO(data))
        paragraphs = document.paragraphs
        self.assertEqual([p.text for p in paragraphs],
                         [b.get("text", "") for b in blocks if b["type"] != "table"])
        for p, size in zip(paragraphs[:4], (18, 18, 15, 13)):
            self.assertTrue(p.runs[0].bold)
            self.assertEqual(p.runs[0].font.size.pt, size)
        self.assertTrue(all(len(p.runs) == 1 for p in paragraphs))

        def num_id(p):
            pPr = p._p.pPr
            return None if pPr is None or pPr.numPr is None else (pPr.numPr.numId.val, pPr.numPr.ilvl.val)

        self.assertEqual(num_id(paragraphs[4]), (1, 0))
        first, second = num_id(paragraphs[5])[0], num_id(paragraphs[8])[0]
        self.assertEqual(num_id(paragraphs[6])[0], first)
        self.assertEqual(num_id(paragraphs[9])[0], second)
        self.assertNotEqual(first, second, "the second list is a list of its own")
        self.assertIsNone(num_id(paragraphs[7]))
        numbering = parts(data)["word/numbering.xml"].decode()
        ns = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"
        import xml.etree.ElementTree as ET
        root = ET.fromstring(numbering)
        nums = {int(n.get(ns + "numId")): n for n in root.iter(ns + "num")}
        abstract = {int(a.get(ns + "abstractNumId")): a for a in root.iter(ns + "abstractNum")}
        self.assertEqual(abstract[1].find(f"{ns}lvl/{ns}numFmt").get(ns + "val"), "bullet")
        self.assertEqual(abstract[1].find(f"{ns}lvl/{ns}lvlText").get(ns + "val"), "\u2022")
        self.assertEqual(abstract[2].find(f"{ns}lvl/{ns}numFmt").get(ns + "val"), "decimal")
        self.assertEqual(abstract[2].find(f"{ns}lvl/{ns}lvlText").get(ns + "val"), "%1.")
        for instance in (first, second):
            self.assertEqual(nums[instance].find(ns + "abstractNumId").get(ns + "val"), "2")
        # Each list counts from 1: the first from its definition's start, the second by an override.
        self.assertEqual(abstract[2].find(f"{ns}lvl/{ns}start").get(ns + "val"), "1")
        override = nums[second].find(f"{ns}lvlOverride/{ns}startOverride")
        self.assertIsNotNone(override)
        self.assertEqual(override.get(ns + "val"), "1")

        (table,) = document.tables
        self.assertEqual(table.style.name, "Table Grid")
        self.assertEqual(table._tbl.tblPr.find(ns + "tblStyle").get(ns + "val"), "TableGrid")
        self.assertEqual([len(row._tr.tc_lst) for row in table.rows], [3, 1, 5])
        self.assertEqual([tc.xpath("string(.)") for tc in table.rows[2]._tr.tc_lst], ["1", "2", "3", "4", ""])
        assert_all_xml_well_formed(self, data)

    def test_refusals(self):
        unknown = "Unbekannter Blocktyp 'Heading' — erlaubt sind heading, paragraph, bullet, numbered und table."
        cases = [
            ([{"type": "Heading", "text": "x"}], unknown),
            ([{"type": "paragraph"}, {"type": "table"}], "Ein table-Block benötigt rows (Zeilen mit Zellentexten)."),
            ([{"type": "table", "rows": []}], "Ein table-Block benötigt mindestens eine Zeile."),
            ([], "blocks darf nicht leer sein (mindestens ein Absatz)."),
            ([{"type": "paragraph"}] * 5001, "Zu viele Blöcke (5001, Maximum 5000)."),
        ]
        for kind in ("docx", "pdf"):
            for blocks, message in cases:
                with self.subTest(kind=kind, message=message):
                    self.assertEqual(refusal(kind, blocks), message)

    def test_equal_input_equal_bytes(self):
        blocks = [{"type": "heading", "text": "T"}, {"type": "numbered", "text": "n"},
                  {"type": "table", "rows": [["a"]]}]
        self.assertEqual(build("docx", blocks, "one.docx"), build("docx", blocks, "two.docx"))


NS = ('xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" '
      'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" '
      'xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"')
DECL = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
GROUP = ('<p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr><a:xfrm>'
         '<a:off x="0" y="0"/><a:ext cx="0" cy="0"/><a:chOff x="0" y="0"/><a:chExt cx="0" cy="0"/></a:xfrm>'
         '</p:grpSpPr>')
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
CT = "application/vnd.openxmlformats-officedocument."


def rels(*items):
    body = "".join(f'<Relationship Id="{i}" Type="{REL}{t}" Target="{g}"/>' for i, t, g in items)
    return f'{DECL}<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' \
           f'{body}</Relationships>'


def paragraph(text, size, bold, bulleted):
    ppr = ('<a:pPr marL="285750" indent="-285750"><a:buFont typeface="Arial"/><a:buChar char="&#8226;"/></a:pPr>'
           if bulleted else "<a:pPr><a:buNone/></a:pPr>")
    b = ' b="1"' if bold else ""
    return f'<a:p>{ppr}<a:r><a:rPr lang="de-DE" sz="{size}"{b} dirty="0"/><a:t>{text}</a:t></a:r></a:p>'


def shape(sid, name, y, cy, paragraphs):
    return (f'<p:sp><p:nvSpPr><p:cNvPr id="{sid}" name="{name}"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr>'
            f'<p:spPr><a:xfrm><a:off x="838200" y="{y}"/><a:ext cx="10515600" cy="{cy}"/></a:xfrm>'
            '<a:prstGeom prst="rect"><a:avLst/></a:prstGeom><a:noFill/></p:spPr><p:txBody><a:bodyPr wrap="square">'
            f'<a:normAutofit/></a:bodyPr><a:lstStyle/>{"".join(paragraphs)}</p:txBody></p:sp>')


def slide(title, lines):
    tree = GROUP + shape(2, "Titel", 365125, 1325563, [paragraph(title, 4000, True, False)])
    if lines:
        tree += shape(3, "Inhalt", 1825625, 4351338, lines)
    return (f"{DECL}<p:sld {NS}><p:cSld><p:spTree>{tree}</p:spTree></p:cSld>"
            "<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>")


class Presentation(unittest.TestCase):
    SLIDES = [
        {"title": "Plan & <Ziele> \"Q1\" 'neu'\f\tEnde"},
        {"title": "Zwei", "bullets": ["eins", "zwei"], "body": ["Text\nmit Umbruch"]},
        {"body": ["nur Text"]},
    ]

    def test_parts_as_written(self):
        data = build("pptx", self.SLIDES)
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            infos = z.infolist()
        names = [i.filename for i in infos]
        self.assertEqual(names, [
            "[Content_Types].xml", "_rels/.rels", "ppt/presentation.xml", "ppt/_rels/presentation.xml.rels",
            "ppt/slideMasters/slideMaster1.xml", "ppt/slideMasters/_rels/slideMaster1.xml.rels",
            "ppt/slideLayouts/slideLayout1.xml", "ppt/slideLayouts/_rels/slideLayout1.xml.rels",
            "ppt/theme/theme1.xml",
            "ppt/slides/slide1.xml", "ppt/slides/_rels/slide1.xml.rels",
            "ppt/slides/slide2.xml", "ppt/slides/_rels/slide2.xml.rels",
            "ppt/slides/slide3.xml", "ppt/slides/_rels/slide3.xml.rels",
        ])
        for info in infos:
            self.assertEqual(info.compress_type, zipfile.ZIP_DEFLATED, info.filename)
            self.assertEqual(info.date_time, (1980, 1, 1, 0, 0, 0), info.filename)
        got = {k: v.decode() for k, v in parts(data).items()}

        overrides = "".join(f'<Override PartName="{p}" ContentType="{CT}{t}"/>' for p, t in [
            ("/ppt/presentation.xml", "presentationml.presentation.main+xml"),
            ("/ppt/slideMasters/slideMaster1.xml", "presentationml.slideMaster+xml"),
            ("/ppt/slideLayouts/slideLayout1.xml", "presentationml.slideLayout+xml"),
            ("/ppt/theme/theme1.xml", "theme+xml"),
            ("/ppt/slides/slide1.xml", "presentationml.slide+xml"),
            ("/ppt/slides/slide2.xml", "presentationml.slide+xml"),
            ("/ppt/slides/slide3.xml", "presentationml.slide+xml"),
        ])
        self.assertEqual(got["[Content_Types].xml"],
                         f'{DECL}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                         '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.'
                         'relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>'
                         f'{overrides}</Types>')
        self.assertEqual(got["_rels/.rels"], rels(("rId1", "/officeDocument", "ppt/presentation.xml")))
        self.assertEqual(got["ppt/presentation.xml"],
                         f'{DECL}<p:presentation {NS}><p:sldMasterIdLst><p:sldMasterId id="2147483648" r:id="rId1"/>'
                         '</p:sldMasterIdLst><p:sldIdLst><p:sldId id="256" r:id="rId2"/><p:sldId id="257" r:id="rId3"/>'
                         '<p:sldId id="258" r:id="rId4"/></p:sldIdLst><p:sldSz cx="12192000" cy="6858000"/>'
                         '<p:notesSz cx="6858000" cy="9144000"/></p:presentation>')
        self.assertEqual(got["ppt/_rels/presentation.xml.rels"],
                         rels(("rId1", "/slideMaster", "slideMasters/slideMaster1.xml"),
                              ("rId2", "/slide", "slides/slide1.xml"), ("rId3", "/slide", "slides/slide2.xml"),
                              ("rId4", "/slide", "slides/slide3.xml"), ("rId5", "/theme", "theme/theme1.xml")))
        self.assertEqual(got["ppt/slides/slide1.xml"],
                         slide("Plan &amp; &lt;Ziele&gt; &quot;Q1&quot; &apos;neu&apos;\tEnde", []))
        self.assertNotIn('id="3"', got["ppt/slides/slide1.xml"])
        self.assertEqual(got["ppt/slides/slide2.xml"],
                         slide("Zwei", [paragraph("eins", 1800, False, True), paragraph("zwei", 1800, False, True),
                                        paragraph("Text\nmit Umbruch", 1800, False, False)]))
        self.assertEqual(got["ppt/slides/slide3.xml"], slide("", [paragraph("nur Text", 1800, False, False)]))
        layout_rels = rels(("rId1", "/slideLayout", "../slideLayouts/slideLayout1.xml"))
        for n in (1, 2, 3):
            self.assertEqual(got[f"ppt/slides/_rels/slide{n}.xml.rels"], layout_rels)
        self.assertEqual(got["ppt/slideMasters/_rels/slideMaster1.xml.rels"],
                         rels(("rId1", "/slideLayout", "../slideLayouts/slideLayout1.xml"),
                              ("rId2", "/theme", "../theme/theme1.xml")))
        self.assertEqual(got["ppt/slideLayouts/slideLayout1.xml"],
                         f'{DECL}<p:sldLayout {NS} type="obj" preserve="1"><p:cSld name="Titel und Inhalt">'
                         f'<p:spTree>{GROUP}</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr>'
                         '</p:sldLayout>')
        assert_all_xml_well_formed(self, data)
        self.assertEqual(data, build("pptx", self.SLIDES, "again.pptx"))

    def test_refusals(self):
        cases = [
            ([], "slides darf nicht leer sein (mindestens eine Folie)."),
            ([{"title": "x"}] * 201, "Zu viele Folien (201, Maximum 200)."),
            ([{"title": "x"}, {"bullets": ["b"] * 40, "body": ["t"] * 21}],
             "Zu viel Text auf einer Folie (61 Zeilen, Maximum 60) — auf mehrere Folien verteilen."),
            ([{"title": "x"}, {"bullets": [], "body": []}],
             "Jede Folie braucht mindestens einen title oder Text (bullets/body)."),
        ]
        for slides, message in cases:
            with self.subTest(message=message):
                self.assertEqual(refusal("pptx", slides), message)
        data = build("pptx", [{"title": "", "bullets": [], "body": []}])
        self.assertNotIn('name="Inhalt"', parts(data)["ppt/slides/slide1.xml"].decode())


def pdftotext(path, first=None, last=None):
    command = ["pdftotext", "-layout"]
    if first:
        command += ["-f", str(first), "-l", str(last)]
    return subprocess.run(command + [str(path), "-"], capture_output=True, check=True).stdout.decode()


class PdfDocument(unittest.TestCase):
    def test_file_fonts_and_page(self):
        blocks = [
            {"type": "heading", "text": "Bericht ä ß € – Жизнь"},
            {"type": "paragraph", "text": "Fließtext"},
            {"type": "bullet", "text": "Punkt"},
            {"type": "table", "rows": [["Name", "Ort"], ["Alexandra", "Köln"]]},
        ]
        build("pdf", blocks, "fonts.pdf")
        path = WORK / "fonts.pdf"
        check = subprocess.run(["qpdf", "--check", str(path)], capture_output=True)
        self.assertEqual(check.returncode, 0, check.stdout.decode() + check.stderr.decode())
        self.assertIn("No syntax or stream encoding errors", check.stdout.decode())
        fonts = subprocess.run(["pdffonts", str(path)], capture_output=True, check=True).stdout.decode().splitlines()
        rows = sorted(tuple(line.split()[:5]) for line in fonts[2:])
        self.assertEqual(rows, [("Helvetica", "Type", "1", "WinAnsi", "no"),
                                ("Helvetica-Bold", "Type", "1", "WinAnsi", "no")])
        info = subprocess.run(["pdfinfo", str(path)], capture_output=True, check=True).stdout.decode()
        self.assertRegex(info, r"Title:\s+Ambrel\n")
        self.assertRegex(info, r"Page size:\s+595\.276 x 841\.89 pts \(A4\)")
        self.assertNotRegex(info, r"CreationDate|ModDate")
        text = pdftotext(path)
        self.assertIn("Bericht ä ß € – ?????\n", text)
        self.assertIn("• Punkt", text)
        plain = WORK / "plain.pdf"
        subprocess.run(["qpdf", "--stream-data=uncompress", str(path), str(plain)], check=True)
        content = plain.read_bytes()
        # Table cells padded to their column's width, the first row bold with space before it.
        self.assertIn(b"1 0 0 1 56.7 684.64 Tm\n/F2 11 Tf\n14.85 TL\n(Name        Ort ) Tj", content)
        self.assertIn(b"/F1 11 Tf\n14.85 TL\n(Alexandra   K\xf6ln) Tj", content)
        self.assertIn(b"1 0 0 1 74.7 ", content)

    def test_long_paragraph_and_long_word(self):
        words = " ".join(f"w{i:03d}" for i in range(49 * 17))  # 17 words of 4 a line: 49 lines at 87
        word = "".join(chr(ord("a") + i % 26) for i in range(100))
        build("pdf", [{"type": "paragraph", "text": words}, {"type": "paragraph", "text": f"{word} danach"}],
              "long.pdf")
        path = WORK / "long.pdf"
        first = [line for line in pdftotext(path, 1, 1).splitlines() if line.strip()]
        self.assertEqual(len(first), 48)
        self.assertTrue(first[0].strip().startswith("w000 w001"))
        second = [line.strip() for line in pdftotext(path, 2, 2).splitlines() if line.strip()]
        self.assertEqual(second[0].split()[-1], f"w{49 * 17 - 1:03d}")
        # The word goes on over the next line instead of losing its tail.
        self.assertEqual(second[1], word[:87])
        self.assertEqual(second[2], word[87:] + " danach")

    def test_equal_input_equal_bytes(self):
        blocks = [{"type": "heading", "text": "Gleich"}, {"type": "paragraph", "text": "x " * 500}]
        one, two = build("pdf", blocks, "one.pdf"), build("pdf", blocks, "two.pdf")
        self.assertEqual(one, two)
        self.assertNotEqual(one, build("pdf", blocks + [{"type": "paragraph"}], "three.pdf"))
        ids = re.findall(rb"/ID \[<([0-9a-f]+)> <([0-9a-f]+)>\]", one)
        self.assertEqual(len(ids), 1)


if __name__ == "__main__":
    try:
        unittest.main(verbosity=2)
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
