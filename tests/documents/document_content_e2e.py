#!/usr/bin/python3
"""The content commands through the real program: a hand-made docx, pptx and xlsx read into their
content and stamped with the file's time and size; edited paragraphs written back into their runs
with every other part kept raw, the old bytes in file history and one event; the refusals, which
leave the file as it was; hostile packages."""

import hashlib
import io
import os
import shutil
import struct
import subprocess
import sys
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "file_tools"))
from granted_session import GrantedFolderTest  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from zip_entries import raw_entries  # noqa: E402
sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "extraction"))
from pdf_e2e import build_pdf  # noqa: E402

try:
    import docx  # noqa: E402  (python3-docx: the oracle for what a word processor sees)
except ImportError:
    print("python3-docx is missing", file=sys.stderr)
    sys.exit(77)
if not shutil.which("xmllint") or not shutil.which("unzip"):
    print("xmllint or unzip is missing", file=sys.stderr)
    sys.exit(77)

W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
STALE = ("ZORV_FS_ERROR:staleRevision:Die Datei wurde inzwischen extern geändert. Bitte neu laden und die "
         "Änderung noch einmal vornehmen, sonst landet der Text an der falschen Stelle.")
NO_FILE = "Es gibt dort keine Datei."
LINK = "Das Ziel ist eine Verknüpfung (Symlink) — der Vorgang wird aus Sicherheitsgründen abgelehnt."
KEYS = ["kind", "fields", "editable", "note", "sheets", "groups", "truncated", "sourceModifiedMs", "sourceSize"]
CT = ('<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/'
      'content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships'
      '+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" '
      'ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
RELS = ('<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/'
        '2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
        'relationships/officeDocument" Target="word/document.xml"/></Relationships>')


def para(text, style=None):
    ppr = f'<w:pPr><w:pStyle w:val="{style}"/></w:pPr>' if style else ""
    return f"<w:p>{ppr}<w:r><w:t>{text}</w:t></w:r></w:p>"


def wpart(root, body):
    return f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<w:{root} {W}>{body}</w:{root}>'


BODY = ("<w:p><w:pPr><w:jc w:val=\"left\"/></w:pPr></w:p>"
        "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">Hallo </w:t></w:r><w:r><w:t>Welt</w:t></w:r></w:p>"
        + para("Kapitel", "Heading1") + para("Punkt", "ListParagraph") + para("Name", "Titel")
        + "<w:p><w:r><w:t>vor</w:t></w:r><w:r><w:pict><w:txbxContent>" + para("Im Kasten")
        + "</w:txbxContent></w:pict></w:r><w:r><w:t>nach</w:t></w:r></w:p>"
        + para("Teil", "Überschrift2"))


def docx_zip(body=BODY, extra=()):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", CT)
        z.writestr("_rels/.rels", RELS)
        z.writestr("word/document.xml", wpart("document", f"<w:body>{body}</w:body>"))
        z.writestr("word/header10.xml", wpart("hdr", para("Kopf zehn")))
        z.writestr("word/header2.xml", wpart("hdr", "<w:p></w:p>"))
        z.writestr("word/header1.xml", wpart("hdr", para("Kopf eins")))
        z.writestr("word/footer1.xml", wpart("ftr", para("Fuß")))
        z.writestr("word/footnotes.xml", wpart("footnotes",
                                               '<w:footnote w:id="0"><w:p><w:r><w:separator/></w:r></w:p></w:footnote>'
                                               '<w:footnote w:id="1">' + para("Notiz") + "</w:footnote>"))
        z.writestr("word/comments.xml", wpart("comments", '<w:comment w:id="0">' + para("Anmerkung") + "</w:comment>"))
        odd = zipfile.ZipInfo("custom/odd.bin", date_time=(2001, 2, 3, 4, 5, 6))
        odd.extra = struct.pack("<HH", 0xCAFE, 4) + b"\x01\x02\x03\x04"
        odd.compress_type = zipfile.ZIP_STORED
        z.writestr(odd, b"odd data")
        for name, data in extra:
            z.writestr(name, data)
    return out.getvalue()


def sha(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def slide(shapes):
    return ('<?xml version="1.0" encoding="UTF-8"?><p:sld xmlns:p="http://schemas.openxmlformats.org/presentationml/'
            '2006/main" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><p:cSld><p:spTree>'
            + shapes + "</p:spTree></p:cSld></p:sld>")


def shape(*paragraphs):
    return "<p:sp><p:txBody>" + "".join(f"<a:p>{p}</a:p>" for p in paragraphs) + "</p:txBody></p:sp>"


def run(text):
    return f"<a:r><a:t>{text}</a:t></a:r>"


def pptx_zip():
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("ppt/slides/slide10.xml", slide(shape(run("Zehn")) + shape(run("a"), run("b"), run("c"))))
        z.writestr("ppt/slides/slide2.xml", slide(shape(run("Zwei"))))
        z.writestr("ppt/slides/slide1.xml", slide(
            shape(run("Titel"), run("vor ") + '<a:fld id="{1}" type="datetime1"><a:t>1.1.2026</a:t></a:fld>' + run(" nach"),
                  '<a:fld id="{2}" type="slidenum"><a:t>1</a:t></a:fld>')
            + '<p:graphicFrame><a:graphic><a:graphicData><a:tbl><a:tr><a:tc><a:txBody><a:p>' + run("Zelle")
            + "</a:p></a:txBody></a:tc></a:tr></a:tbl></a:graphicData></a:graphic></p:graphicFrame>"))
    return out.getvalue()


def xlsx_zip(sheets):
    out = io.BytesIO()
    book = '<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="r"><sheets>'
    rels = '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for i, (name, data) in enumerate(sheets, 1):
            book += f'<sheet name="{name}" sheetId="{i}" r:id="rId{i}"/>'
            rels += (f'<Relationship Id="rId{i}" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
                     f'relationships/worksheet" Target="worksheets/sheet{i}.xml"/>')
            z.writestr(f"xl/worksheets/sheet{i}.xml", data)
        z.writestr("xl/workbook.xml", book + "</sheets></workbook>")
        z.writestr("xl/_rels/workbook.xml.rels", rels + "</Relationships>")
        z.writestr("xl/styles.xml", '<styleSheet><cellXfs count="2"><xf numFmtId="0"/><xf numFmtId="14"/></cellXfs>'
                                    "</styleSheet>")
    return out.getvalue()


def form_pdf(signature=""):
    content = "BT /F1 12 Tf 72 700 Td (Hallo Welt) Tj ET"
    objects = ["<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [5 0 R 6 0 R 7 0 R] >> >>",
               "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> "
               "/Contents 8 0 R >>",
               "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
               "<< /FT /Tx /T (Name) >>",
               "<< /FT /Btn /T (Ok) /AP << /N << /Off 8 0 R /Ja 8 0 R >> >> >>",
               f"<< /FT /Sig /T (Unterschrift) {signature} >>",
               f"<< /Length {len(content)} >>\nstream\n{content}\nendstream"]
    return build_pdf([x.encode("latin-1") for x in objects])


def sheet(rows):
    return f"<worksheet><sheetData>{rows}</sheetData></worksheet>"


class DocumentContentTest(GrantedFolderTest):
    def fs_events(self):
        return [e["payload"] for e in self.s.events if e.get("event") == "zorivu-fs-event"]

    def read(self, path):
        return self.ok("zorivu_read_document_content", path=path)

    def stamp(self, path):
        st = os.stat(path)
        return st.st_mtime_ns // 1_000_000, st.st_size

    def check_parts(self, path):
        self.assertEqual(subprocess.run(["unzip", "-tq", path], capture_output=True).returncode, 0)
        with zipfile.ZipFile(path) as z:
            for name in z.namelist():
                if name.endswith(".xml"):
                    r = subprocess.run(["xmllint", "--noout", "-"], input=z.read(name), capture_output=True)
                    self.assertEqual(r.returncode, 0, (name, r.stderr))

    # 1. reading a docx
    def test_docx_read_groups_ids_styles_and_stamp(self):
        f = self.file("read/Bericht.DOCX", docx_zip())
        self.s.events.clear()
        content = self.read(f)
        self.assertEqual(self.fs_events(), [])  # a read reports no event
        self.assertEqual(list(content), KEYS)
        groups = [(g["label"], [(b["id"], b["text"], b["style"], b["editable"]) for b in g["blocks"]])
                  for g in content["groups"]]
        self.assertEqual(groups, [
            (None, [("p:1", "Hallo Welt", "body", True), ("p:2", "Kapitel", "heading", True),
                    ("p:3", "Punkt", "listItem", True), ("p:4", "Name", "body", True), ("p:5", "vor", "body", True),
                    ("p:6", "Im Kasten", "body", True), ("p:7", "Teil", "heading", True)]),
            ("Kopfzeile 1", [("x:header1/p:0", "Kopf eins", "body", True)]),
            ("Kopfzeile 10", [("x:header10/p:0", "Kopf zehn", "body", True)]),
            ("Fußzeile 1", [("x:footer1/p:0", "Fuß", "body", True)]),
            ("Fußnoten", [("x:footnotes/p:1", "Notiz", "body", True)]),
            ("Kommentare", [("x:comments/p:0", "Anmerkung", "body", True)]),
        ])
        self.assertEqual((content["kind"], content["fields"], content["editable"], content["note"], content["sheets"],
                          content["truncated"]), ("docx", [], True, None, [], False))
        self.assertEqual((content["sourceModifiedMs"], content["sourceSize"]), self.stamp(f))

    # 2. writing a paragraph back
    def test_docx_write_keeps_runs_and_every_other_part(self):
        f = self.file("write/Brief.docx", docx_zip())
        before = Path(f).read_bytes()
        ms, size = self.stamp(f)
        self.s.events.clear()
        result = self.ok("zorivu_write_document_content", path=f, blocks=[{"id": "p:1", "text": "Hallo Erde"}],
                         expectedModifiedMs=ms, expectedSize=size)
        self.assertEqual(result, {"path": f, "name": "Brief.docx", "kind": "docx", "size": os.stat(f).st_size,
                                  "changes": 1, "applied": ["Absatz 2 geändert"]})
        runs = [(r.text, bool(r.bold)) for r in docx.Document(f).paragraphs[1].runs]
        self.assertEqual(runs, [("Hallo ", True), ("Erde", False)])
        after = Path(f).read_bytes()
        old, new = raw_entries(before), raw_entries(after)
        self.assertEqual(list(new)[-1], "word/document.xml")
        for name, entry in old.items():
            if name != "word/document.xml":
                self.assertEqual(new[name], entry, name)
        self.check_parts(f)
        with zipfile.ZipFile(f) as z:
            self.assertNotIn(b"<w:t>", z.read("word/document.xml"))
        events = self.fs_events()
        self.assertEqual(len(events), 1, self.s.events)
        self.assertEqual({k: events[0][k] for k in ("tool", "mutating", "path", "ok")},
                         {"tool": "editDocument", "mutating": True, "path": f, "ok": True})
        backups = [x for x in self.ok("file_history_list", path=f, limit=100) if x.get("operation") == "editDocument"]
        self.assertEqual(len(backups), 1, backups)
        self.ok("file_history_restore", id=backups[0]["id"])
        self.assertEqual(Path(f).read_bytes(), before)

    # 8. new text escaped, control characters removed, same bytes for the same edit
    def test_escaping_and_control_characters(self):
        a = self.file("esc/a.docx", docx_zip())
        b = self.file("esc/b.docx", docx_zip())
        for f in (a, b):
            self.ok("zorivu_write_document_content", path=f, blocks=[["p:4", "a\u000b<b> & \"c\""]])
        self.assertEqual(Path(a).read_bytes(), Path(b).read_bytes())
        with zipfile.ZipFile(a) as z:
            part = z.read("word/document.xml")
        self.assertIn("a&lt;b&gt; &amp; &quot;c&quot;".encode(), part)
        self.assertNotIn(b"\x0b", part)
        self.assertNotIn(b"<w:t>", part)
        self.check_parts(a)
        self.assertEqual(self.read(a)["groups"][0]["blocks"][3]["text"], "a<b> & \"c\"")

    # 3. presentations
    def test_pptx_read_and_write(self):
        f = self.file("slides/Vortrag.pptx", pptx_zip())
        content = self.read(f)
        groups = [(g["label"], [(b["id"], b["text"], b["style"], b["editable"]) for b in g["blocks"]])
                  for g in content["groups"]]
        self.assertEqual(groups, [
            ("Folie 1", [("s:1/t:0/p:0", "Titel", "heading", True), ("s:1/t:0/p:1", "vor  nach", "body", True),
                         ("s:1/t:0/p:2", "1", "body", False)]),
            ("Folie 2", [("s:2/t:0/p:0", "Zwei", "heading", True)]),
            ("Folie 3", [("s:10/t:0/p:0", "Zehn", "heading", True), ("s:10/t:1/p:0", "a", "body", True),
                         ("s:10/t:1/p:1", "b", "body", True), ("s:10/t:1/p:2", "c", "body", True)]),
        ])
        result = self.ok("zorivu_write_document_content", path=f, blocks=[
            {"id": "s:10/t:1/p:0", "text": "x"}, {"id": "s:10/t:1", "text": "Box"},
            {"id": "s:1/t:0/p:1", "text": "vorher  nach"}])
        self.assertEqual(result["applied"], ["Folie 1, Textfeld 1, Absatz 2 geändert",
                                             "Folie 10, Textfeld 2, Absatz 1 geändert", "Folie 10, Textfeld 2 geändert"])
        self.check_parts(f)
        with zipfile.ZipFile(f) as z:
            one = z.read("ppt/slides/slide1.xml").decode()
        self.assertIn("<a:t>1.1.2026</a:t>", one)
        again = self.read(f)["groups"]
        self.assertEqual(again[0]["blocks"][1]["text"], "vorher  nach")
        self.assertEqual([b["text"] for b in again[2]["blocks"]], ["Zehn", "Box"])
        for id_, message in [("s:1/t:0/p:2", "Dieses Textfeld lässt sich nicht befüllen."),
                             ("s:1/x:0", "Unbekannte Textstelle 'x:0'."), ("s:1", "Unbekannte Textstelle 's:1'."),
                             ("s:-1/t:0/p:0", "Unbekannte Textstelle 's:-1/t:0/p:0'."),
                             ("s:1/t:9", "Die Präsentation hat sich geändert, seit sie geöffnet wurde. Bitte neu laden.")]:
            with self.subTest(id=id_):
                self.assertEqual(self.err("zorivu_write_document_content", path=f, blocks=[[id_, "x"]]), message)

    # 4. workbooks
    def test_xlsx_read(self):
        rows = ('<row r="5"><c r="C5" t="inlineStr"><is><t>x</t></is></c><c r="D5"><f>SUM(A1:A3)</f><v>6</v></c></row>'
                '<row r="6"><c r="D6" s="1"><v>45292</v></c></row>')
        tall = "".join(f'<row r="{r}"><c r="A{r}"><v>{r}</v></c></row>' for r in range(1, 2002))
        far = '<row r="1"><c r="A1"><v>1</v></c></row><row r="1048576"><c r="XFD1048576"><v>2</v></c></row>'
        f = self.file("book/Zahlen.xlsx", xlsx_zip([("Bereich", sheet(rows)), ("Leer", sheet("")),
                                                     ("Lang", sheet(tall))]))
        content = self.read(f)
        sheets = content["sheets"]
        self.assertEqual(len(sheets[0]["rows"]), 6)
        self.assertEqual({len(r) for r in sheets[0]["rows"]}, {4})
        self.assertEqual(sheets[0]["rows"][4], ["", "", "x", "=SUM(A1:A3)"])
        self.assertEqual(sheets[0]["rows"][5][3], "45292")
        self.assertEqual((sheets[1]["rows"], sheets[1]["truncated"]), ([], False))
        self.assertEqual((len(sheets[2]["rows"]), sheets[2]["truncated"]), (2000, True))
        self.assertEqual(content["note"], "Sehr große Tabelle: es werden die ersten 2000 Zeilen und 100 Spalten "
                                          "angezeigt. Alles darüber bleibt unverändert.")
        g = self.file("book/Weit.xlsx", xlsx_zip([("Weit", sheet(far))]))
        wide = self.read(g)["sheets"][0]
        self.assertEqual((len(wide["rows"]), len(wide["rows"][0]), wide["truncated"]), (2000, 100, True))
        h = self.file("book/Kaputt.xlsx", xlsx_zip([("Gut", sheet("")), ("Kaputt", "<worksheet><sheetData>")]))
        self.assertTrue(self.err("zorivu_read_document_content", path=h)
                        .startswith("Tabellenblatt 'Kaputt' konnte nicht gelesen werden: "))

    # 5. refusals: the file stays as it was
    def test_refusals_leave_the_file_untouched(self):
        f = self.file("ref/Akte.docx", docx_zip())
        digest = sha(f)
        ms, size = self.stamp(f)
        for args in ({"expectedModifiedMs": ms + 1}, {"expectedModifiedMs": ms - 1}, {"expectedSize": size + 1}):
            with self.subTest(args=args):
                self.s.events.clear()
                self.assertEqual(self.err("zorivu_write_document_content", path=f,
                                          blocks=[["p:1", "neu"]], **args), STALE)
                events = self.fs_events()
                self.assertEqual([(e["ok"], e["error"]) for e in events], [(False, STALE)])
        link = self.g / "ref" / "Verweis.docx"
        link.symlink_to(f)
        self.assertEqual(self.err("zorivu_write_document_content", path=str(link), blocks=[["p:1", "x"]]), LINK)
        (self.g / "ref" / "Ordner.docx").mkdir()
        for path in (str(self.g / "ref" / "Ordner.docx"), str(self.g / "ref" / "fehlt.docx")):
            self.assertEqual(self.err("zorivu_read_document_content", path=path), NO_FILE)
            self.assertEqual(self.err("zorivu_write_document_content", path=path, blocks=[["p:1", "x"]]), NO_FILE)
        doc = self.file("ref/Bericht.doc", b"alt")
        self.assertEqual(self.err("zorivu_read_document_content", path=doc),
                         "Für .doc gibt es hier keinen Dokument-Editor (unterstützt: docx, xlsx, pptx, pdf).")
        big = self.g / "ref" / "Gross.docx"
        with open(big, "wb") as out:
            out.truncate(67_108_865)
        self.assertEqual(self.err("zorivu_read_document_content", path=str(big)),
                         "Die Datei ist zu groß (67108865 Bytes); das Limit liegt bei 67108864 Bytes (64 MB). Bitte "
                         "eine kleinere Datei oder einen Ausschnitt verwenden.")
        with open(big, "r+b") as out:
            out.truncate(67_108_864)
        self.assertTrue(self.err("zorivu_read_document_content", path=str(big)).startswith("Kein gültiges DOCX: "))
        umlauts = "ä" * 20000
        cases = [
            ({"cells": [["A", "B1", "1"]] * 2001}, "Zu viele Änderungen auf einmal (Maximum 2000)."),
            ({"fields": [["f:0", "x"]], "blocks": [["p:1", "x"]]}, "Formularfelder gibt es nur im PDF."),
            ({"blocks": [["p:1", "a" * 20001]]}, "Ein Abschnitt ist zu lang (20001 Zeichen, Maximum 20000)."),
            ({}, "Es gibt keine Änderungen zu speichern."),
            ({"blocks": None, "cells": None}, "Es gibt keine Änderungen zu speichern."),
            ({"cells": [["A", "B1", "1"]]}, "Es gibt keine geänderten Abschnitte zu speichern."),
            ({"blocks": [["p:0", "x"]]},
             "Dieser leere Absatz lässt sich nicht befüllen. Schreib den Text in einen vorhandenen Absatz."),
            ({"blocks": [["p:99", "x"]]}, "Das Dokument hat sich geändert, seit es geöffnet wurde. Bitte neu laden."),
            ({"blocks": [["x:header7/p:0", "x"]]},
             "Das Dokument hat sich geändert, seit es geöffnet wurde. Bitte neu laden."),
            ({"blocks": [["x:header1/q:0", "x"]]}, "Unbekannte Textstelle 'q:0'."),
            ({"blocks": [["x:/p:0", "x"]]}, "Unbekannte Textstelle 'x:/p:0'."),
            ({"blocks": [["p:-1", "x"]]}, "Unbekannte Textstelle 'p:-1'."),
            ({"blocks": [["p:18446744073709551616", "x"]]}, "Unbekannte Textstelle 'p:18446744073709551616'."),
        ]
        for args, message in cases:
            with self.subTest(message=message, keys=list(args)):
                self.s.events.clear()
                self.assertEqual(self.err("zorivu_write_document_content", path=f, **args), message)
                self.assertEqual([(e["ok"], e["error"], e["path"]) for e in self.fs_events()], [(False, message, f)])
        self.assertEqual(sha(f), digest)
        # 20,000 two-byte letters are 20,000 characters: they pass.
        self.assertEqual(self.ok("zorivu_write_document_content", path=f, blocks=[["p:1", umlauts]])["changes"], 1)
        leftovers = [p.name for p in (self.g / "ref").iterdir() if p.name.startswith(".zorivu-tmp")]
        self.assertEqual(leftovers, [])

    # 4. a pdf: page text and form fields read, written, and a signed file refused
    def test_pdf_text_and_form(self):
        f = self.file("pdf/Antrag.pdf", form_pdf())
        content = self.read(f)
        self.assertEqual(content["groups"], [{"label": "Seite 1", "blocks": [
            {"id": "p:1/t:3", "text": "Hallo Welt", "style": "body", "editable": True}]}])
        self.assertEqual([(x["id"], x["name"], x["kind"], x["options"], x["editable"]) for x in content["fields"]],
                         [("f:0", "Name", "text", [], True), ("f:1", "Ok", "checkbox", ["Off", "Ja"], True),
                          ("f:2", "Unterschrift", "signature", [], False)])
        self.assertTrue(content["note"].startswith("Dieses PDF ist ein ausfüllbares Formular."))
        written = self.ok("zorivu_write_document_content", path=f, blocks=[["p:1/t:3", "Guten Tag"]])
        self.assertEqual((written["changes"], written["applied"]), (1, ["Seite 1: Text ersetzt"]))
        filled = self.ok("zorivu_write_document_content", path=f, fields=[["f:0", "Müller"], ["f:1", "Ja"]])
        self.assertEqual(filled["applied"], ["Feld 'Name' ausgefüllt", "Feld 'Ok' ausgefüllt"])
        again = self.read(f)
        self.assertEqual(again["groups"][0]["blocks"][0]["text"], "Guten Tag")
        self.assertEqual([x["value"] for x in again["fields"]], ["Müller", "Ja", ""])
        if shutil.which("pdftotext"):
            shown = subprocess.run(["pdftotext", f, "-"], capture_output=True, text=True).stdout
            self.assertIn("Guten Tag", shown)
        signed = self.file("pdf/Signiert.pdf", form_pdf("/V << /Type /Sig >>"))
        digest = sha(signed)
        refusal = "Das PDF ist digital signiert; eine Änderung würde die Signatur ungültig machen."
        self.assertEqual(self.err("zorivu_write_document_content", path=signed, blocks=[["p:1/t:3", "x"]]), refusal)
        self.assertEqual(self.err("zorivu_write_document_content", path=signed, fields=[["f:0", "x"]]), refusal)
        self.assertEqual(sha(signed), digest)

    def test_linked_folder_on_the_way_is_no_link_refusal(self):
        f = self.file("real/Akte.docx", docx_zip())
        (self.g / "via").symlink_to(self.g / "real")
        sent = str(self.g / "via" / "Akte.docx")
        self.s.events.clear()
        result = self.ok("zorivu_write_document_content", path=sent, blocks=[["p:1", "Hallo Erde"]])
        self.assertEqual(result["path"], f)
        self.assertEqual([e["path"] for e in self.fs_events()], [sent])

    # 6. records, read by the command's argument reader
    def test_records_and_argument_errors(self):
        f = self.file("rec/Akte.docx", docx_zip())
        digest = sha(f)
        self.s.events.clear()
        prefix = "invalid args `blocks` for command `zorivu_write_document_content`: "
        for blocks, message in [([{"id": "p:1"}], "missing field `text`"),
                                ([["p:1"]], "invalid length 1, expected struct ContentBlockEdit with 2 elements"),
                                ([["p:1", "a", "b"]], "invalid length 3, expected fewer elements in array"),
                                ([[1, "a"]], "invalid type: integer `1`, expected a string")]:
            with self.subTest(blocks=blocks):
                self.assertEqual(self.err("zorivu_write_document_content", path=f, blocks=blocks), prefix + message)
        self.assertEqual(self.fs_events(), [])
        self.assertEqual(sha(f), digest)
        self.assertEqual(self.ok("zorivu_write_document_content", path=f, blocks=[["p:1", "Hallo Erde"]])["applied"],
                         ["Absatz 2 geändert"])

    # 7. hostile packages
    def test_hostile_packages(self):
        laughs = ('<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol">'
                  + "".join(f'<!ENTITY lol{i} "{("&lol" + str(i - 1) + ";") * 10 if i > 1 else "&lol;" * 10}">'
                            for i in range(1, 10))
                  + f']><w:document {W}><w:body><w:p><w:r><w:t>&lol9;</w:t></w:r></w:p></w:body></w:document>')
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("word/document.xml", laughs)
        bomb_doc = self.file("bad/Lachen.docx", out.getvalue())

        out = io.BytesIO()
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("word/document.xml", b"<" + b" " * (256 << 20))
        data = bytearray(out.getvalue())
        for sig, at in ((b"PK\x03\x04", 22), (b"PK\x01\x02", 24)):
            pos = data.find(sig)
            data[pos + at:pos + at + 4] = struct.pack("<I", 100)
        inflating = self.file("bad/Bombe.docx", bytes(data))

        out = io.BytesIO()
        with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
            z.writestr("word/document.xml", wpart("document", "<w:body>" + para("A") + "</w:body>"))
            z.writestr("word/document.xmm", wpart("document", "<w:body>" + para("B") + "</w:body>"))
        data = bytearray(out.getvalue())
        first = data.find(b"PK\x01\x02")
        second = data.find(b"PK\x01\x02", first + 4)
        data[second + 42:second + 46] = data[first + 42:first + 46]
        overlapping = self.file("bad/Doppelt.docx", bytes(data))

        expected = [(bomb_doc, "a reference in the text cannot be resolved (line 1, column "),
                    (inflating, "'word/document.xml' ist kein lesbares XML: "),
                    (overlapping, "Kein gültiges DOCX: ")]
        for path, start in expected:
            with self.subTest(path=path):
                e = self.err("zorivu_read_document_content", path=path)
                self.assertTrue(e.startswith(start), e)
                self.assertEqual(self.err("zorivu_write_document_content", path=path, blocks=[["p:0", "x"]]), e)
        # The program still answers.
        self.assertEqual(self.read(self.file("bad/Gut.docx", docx_zip()))["kind"], "docx")

        link = zipfile.ZipInfo("word/link.xml")
        link.external_attr = (0o120777 << 16)
        sneaky = self.file("bad/Pfade.docx", docx_zip(extra=[("../evil.xml", "<x/>"), ("/abs.xml", "<y/>"),
                                                               (link, "/etc/passwd")]))
        self.ok("zorivu_write_document_content", path=sneaky, blocks=[["p:1", "Hallo Erde"]])
        with zipfile.ZipFile(sneaky) as z:
            names = z.namelist()
            self.assertEqual(z.read("word/link.xml"), b"/etc/passwd")
        self.assertIn("../evil.xml", names)
        self.assertIn("/abs.xml", names)
        self.assertFalse((self.g / "evil.xml").exists())
        self.assertFalse((self.g.parent / "evil.xml").exists())
        self.assertFalse(Path("/abs.xml").exists())
        self.assertEqual(self.read(sneaky)["groups"][0]["blocks"][0]["text"], "Hallo Erde")


if __name__ == "__main__":
    import unittest
    unittest.main()
