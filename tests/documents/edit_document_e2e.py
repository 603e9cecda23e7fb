#!/usr/bin/python3
"""The assistant's edit command through the real program: the operation that kind and change fields
choose, in the order of its table; the refusals of links, folders, missing files and wrong names; the
read ledger's gate (reads of a part count) and its record of the command's own write; find-and-replace
in Word and PowerPoint files with every other part kept; one event a call; every failure leaves the
file and its history as they were."""

import hashlib
import io
import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import document_content_e2e as dc  # noqa: E402  (its fixtures; exits 77 when its tools are missing)

from granted_session import GrantedFolderTest  # noqa: E402  (on the path through dc)
import pdf_e2e  # noqa: E402  (its PDF builder; on the path through dc)

if not shutil.which("pdftotext") or not shutil.which("qpdf"):
    print("pdftotext or qpdf is missing", file=sys.stderr)
    sys.exit(77)

MISSING = "Es gibt dort keine Datei. editDocument ändert eine vorhandene Datei — für eine neue createDocument verwenden."
FOLDER = "Pfad ist ein Ordner, keine Datei."
NOT_READ = "ZORV_FS_ERROR:notRead:"
CHANGED = "ZORV_FS_ERROR:changedSinceRead:"
ALPHA = dc.para("Alpha") + dc.para("Zweiter Absatz") + dc.para("Hallo ") + dc.para("Welt")


def sha(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def docx_with(body, header="Kopf Alpha"):
    data = dc.docx_zip(body)
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as src, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for info in src.infolist():
            part = src.read(info)
            if info.filename == "word/header1.xml":
                part = dc.wpart("hdr", dc.para(header)).encode()
            z.writestr(info, part)
    return out.getvalue()


def pdf_doc(pages, form=None):
    """A PDF whose pages hold the given content streams, one Helvetica font (WinAnsi) as /F1, and
    with `form` one text field of that name on the first page."""
    field = 4 + 2 * len(pages)
    catalog = b"<< /Type /Catalog /Pages 2 0 R" + (b" /AcroForm << /Fields [%d 0 R] >>" % field if form else b"")
    kids = " ".join(f"{4 + 2 * i} 0 R" for i in range(len(pages)))
    objects = [catalog + b" >>", f"<< /Type /Pages /Kids [{kids}] /Count {len(pages)} >>".encode(),
               b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"]
    for i, content in enumerate(pages):
        annots = f" /Annots [{field} 0 R]" if form and i == 0 else ""
        objects.append((f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                        f"/Contents {5 + 2 * i} 0 R{annots} >>").encode())
        objects.append(pdf_e2e.stream(b"", content.encode("latin-1")))
    if form:
        objects.append(f"<< /FT /Tx /T ({form}) /Type /Annot /Subtype /Widget /Rect [72 600 300 620] /P 4 0 R "
                       f"/V (alt) >>".encode())
    return pdf_e2e.build_pdf(objects)


def pdf_text(path):
    return subprocess.run(["pdftotext", path, "-"], capture_output=True, check=True, text=True).stdout


def texts(path):
    return [p.text for p in dc.docx.Document(path).paragraphs]


class EditDocumentTest(GrantedFolderTest):
    def fs_events(self):
        return [e["payload"] for e in self.s.events if e.get("event") == "zorivu-fs-event"]

    def history(self, path):
        return self.ok("file_history_list", path=path, limit=100)

    def edit(self, path, **args):
        return self.ok("zorivu_edit_document", path=path, **args)

    def refused(self, path, message, **args):
        """The call fails with `message` (or, ending in a colon, a text starting with it); the file, its
        history and everything else stay; exactly one event reports the failure."""
        digest = sha(path) if os.path.isfile(path) else None
        history = self.history(path) if digest else None
        self.s.events.clear()
        error = self.err("zorivu_edit_document", path=path, **args)
        if message.endswith((":", ": ")):
            self.assertTrue(error.startswith(message), error)
        else:
            self.assertEqual(error, message)
        events = self.fs_events()
        self.assertEqual([(e["tool"], e["mutating"], e["path"], e["ok"], e["error"]) for e in events],
                         [("editDocument", True, path, False, error)])
        if digest:
            self.assertEqual(sha(path), digest)
            self.assertEqual(self.history(path), history)
        return error

    # The choice table, row by row within each kind, in its order.
    def test_the_kind_and_the_change_fields_choose_the_operation(self):
        files = {"docx": self.file("table/Bericht.docx", docx_with(ALPHA)),
                 "pptx": self.file("table/Vortrag.pptx", dc.pptx_zip()),
                 "pdf": self.file("table/Formular.pdf", b"%PDF-1.4\n%%EOF\n"),
                 "xlsx": self.file("table/Zahlen.xlsx", dc.xlsx_zip([("Tabelle1", dc.sheet(""))]))}
        edits = [{"find": "Alpha", "replace": "Beta"}]
        fields = [{"name": "x", "value": "y"}]
        for kind in ("docx", "pptx", "pdf"):
            cells_first = f"Für kind: \"{kind}\" ist edits das Änderungsfeld (cells gilt nur für xlsx)."
            rows = [
                ({"cells": [], "edits": edits, "fields": fields}, cells_first),
                ({"cells": [["A1", 1]]}, cells_first),
                ({"fields": fields, "edits": edits},
                 "Formularfelder gibt es nur im PDF." if kind != "pdf" else
                 "Gib entweder fields (Formular ausfüllen) oder edits (Text ersetzen) an, nicht beides."),
                ({"fields": [], "edits": None},
                 "Formularfelder gibt es nur im PDF." if kind != "pdf" else None),
                ({}, f"Für kind: \"{kind}\" ist edits erforderlich."),
                ({"cells": None, "edits": None, "fields": None, "sheet": "Tabelle1"},
                 f"Für kind: \"{kind}\" ist edits erforderlich."),
                # An empty list is present: it reaches find-and-replace, which refuses it.
                ({"edits": []}, "edits darf nicht leer sein (mindestens eine Ersetzung)."),
            ]
            for args, message in rows:
                if message is None:
                    continue
                with self.subTest(kind=kind, args=list(args)):
                    self.refused(files[kind], message, kind=kind, **args)
        xlsx = files["xlsx"]
        for args, message in [
            ({"edits": edits, "cells": [["A1", 1]], "fields": fields},
             "Für kind: \"xlsx\" ist cells das Änderungsfeld (edits gilt nur für docx, pptx und pdf)."),
            ({"edits": [], "cells": [["A1", 1]]},
             "Für kind: \"xlsx\" ist cells das Änderungsfeld (edits gilt nur für docx, pptx und pdf)."),
            ({"edits": edits},
             "Für kind: \"xlsx\" ist cells das Änderungsfeld (edits gilt nur für docx, pptx und pdf)."),
            ({"fields": fields}, "Für kind: \"xlsx\" ist cells erforderlich."),
            ({}, "Für kind: \"xlsx\" ist cells erforderlich."),
        ]:
            with self.subTest(kind="xlsx", args=list(args)):
                self.refused(xlsx, message, kind="xlsx", **args)
        # The rows that run: the cell patcher for a workbook, where `fields` plays no part, and
        # find-and-replace for a docx, where `sheet` plays no part.
        cells = self.edit(xlsx, kind="xlsx", sheet=" tabelle1 ", cells=[["B2", 42]], fields=fields)
        self.assertEqual((cells["kind"], cells["changes"], cells["applied"]), ("xlsx", 1, ["B2 = 42"]))
        self.assertEqual(self.ok("zorivu_read_document_content", path=xlsx)["sheets"][0]["rows"], [["", ""], ["", "42"]])

        result = self.edit(files["docx"], kind="docx", sheet="Tabelle9", edits=edits)
        self.assertEqual(result["applied"], ["'Alpha' → 'Beta' (1×)"])

    def test_links_folders_missing_files_and_names(self):
        f = self.file("names/Bericht.docx", docx_with(ALPHA))
        link = self.g / "names" / "Verweis.docx"
        link.symlink_to(f)
        self.refused(str(link), dc.LINK, kind="docx", edits=[["Alpha", "Beta"]])
        self.assertEqual(texts(f)[0], "Alpha")
        (self.g / "names" / "Ordner.docx").mkdir()
        self.refused(str(self.g / "names" / "Ordner.docx"), FOLDER, kind="docx", edits=[["Alpha", "Beta"]])
        self.refused(str(self.g / "names" / "fehlt.docx"), MISSING, kind="docx", edits=[["Alpha", "Beta"]])
        fifo = self.g / "names" / "Rohr.docx"
        os.mkfifo(fifo)
        self.refused(str(fifo), MISSING, kind="docx", edits=[["Alpha", "Beta"]])
        docm = self.file("names/Bericht.docm", docx_with(ALPHA))
        self.refused(docm, "Der Dateiname muss auf .docx enden (kind: \"docx\").", kind="docx",
                     edits=[["Alpha", "Beta"]])
        self.refused(f, "Der Dateiname muss auf .pptx enden (kind: \"pptx\").", kind="pptx",
                     edits=[["Alpha", "Beta"]])
        upper = self.file("names/Bericht.DOCX", docx_with(ALPHA))
        self.assertEqual(self.edit(upper, kind="docx", edits=[["Alpha", "Beta"]])["name"], "Bericht.DOCX")
        big = self.g / "names" / "Gross.docx"
        with open(big, "wb") as out:
            out.truncate(67_108_865)
        self.refused(str(big), "Die Datei ist zu groß (67108865 Bytes); das Limit liegt bei 67108864 Bytes (64 MB). "
                               "Bitte eine kleinere Datei oder einen Ausschnitt verwenden.",
                     kind="docx", edits=[["Alpha", "Beta"]])
        # Exactly the limit is read (and then refused by the reader, as it is no archive).
        with open(big, "r+b") as out:
            out.truncate(67_108_864)
        self.refused(str(big), "Kein gültiges DOCX: ", kind="docx", edits=[["Alpha", "Beta"]])

    def test_the_read_ledger_gates_and_records(self):
        f = self.file("ledger/Akte.docx", docx_with(ALPHA))
        self.refused(f, NOT_READ, kind="docx", edits=[["Alpha", "Beta"]], ledgerKey="L")
        self.ok("zorivu_extract_file", path=f, ledgerKey="L")
        self.edit(f, kind="docx", edits=[["Alpha", "Beta"]], ledgerKey="L")
        # The command's own write counts as read.
        self.edit(f, kind="docx", edits=[["Beta", "Gamma"]], ledgerKey="L")
        self.assertEqual(texts(f)[0], "Gamma")
        # A read that only counts as a part still lets a document edit through while the file is unchanged.
        self.assertEqual(self.ok("read_ledger_mark_partial", key="L", paths=[f]), 1)
        self.edit(f, kind="docx", edits=[["Gamma", "Delta"]], ledgerKey="L")
        # Changed outside after the read.
        Path(f).write_bytes(docx_with(dc.para("Delta") + dc.para("von außen")))
        os.utime(f, ns=(os.stat(f).st_atime_ns, os.stat(f).st_mtime_ns + 5_000_000_000))
        self.refused(f, CHANGED, kind="docx", edits=[["Delta", "Epsilon"]], ledgerKey="L")
        # Another session never read it; without a key (or with an empty one) nothing is gated.
        self.refused(f, NOT_READ, kind="docx", edits=[["Delta", "Epsilon"]], ledgerKey="M")
        self.edit(f, kind="docx", edits=[["Delta", "Epsilon"]])
        self.edit(f, kind="docx", edits=[["Epsilon", "Zeta"]], ledgerKey="")
        self.assertEqual(texts(f)[:2], ["Zeta", "von außen"])

    def test_find_and_replace_in_a_word_file(self):
        f = self.file("word/Brief.docx", docx_with(ALPHA))
        before = Path(f).read_bytes()
        self.s.events.clear()
        sent = str(self.g / "word" / "." / "Brief.docx")
        result = self.edit(sent, kind="docx", edits=[{"find": "Alpha", "replace": "Beta"},
                                                     {"find": "Beta", "replace": "Gamma", "replaceAll": False}])
        self.assertEqual(result, {"path": f, "name": "Brief.docx", "kind": "docx", "size": os.stat(f).st_size,
                                  "changes": 2, "applied": ["'Alpha' → 'Beta' (1×)", "'Beta' → 'Gamma' (1×)"]})
        self.assertEqual(texts(f), ["Gamma", "Zweiter Absatz", "Hallo ", "Welt"])
        events = self.fs_events()
        self.assertEqual([(e["tool"], e["mutating"], e["path"], e["ok"], e["error"], e["target"]) for e in events],
                         [("editDocument", True, sent, True, None, None)])
        old, new = dc.raw_entries(before), dc.raw_entries(Path(f).read_bytes())
        for name, entry in old.items():
            if name != "word/document.xml":
                self.assertEqual(new[name], entry, name)
        with zipfile.ZipFile(f) as z:
            self.assertIn(b"Kopf Alpha", z.read("word/header1.xml"))
        backups = [x for x in self.history(f) if x.get("operation") == "editDocument"]
        self.assertEqual(len(backups), 1, backups)
        self.ok("file_history_restore", id=backups[0]["id"])
        self.assertEqual(Path(f).read_bytes(), before)

        across = ("'Hallo Welt' verteilt sich über mehrere Textabschnitte und lässt sich nicht am Stück ersetzen. "
                  "Ersetze die Abschnitte einzeln oder schreibe die Datei mit createDocument (kind: \"docx\", "
                  "overwrite: true) neu.")
        for edits, message in [
            ([["Kopf", "x"]], "'Kopf' steht nur außerhalb des Textkörpers (Kopfzeile, Fußzeile, Fußnote oder "
                              "Kommentar). Solche Stellen werden hier nicht ersetzt, damit eine Ersetzung im Text "
                              "nicht den Briefkopf mitverändert."),
            ([["Hallo Welt", "x"]], across),
            ([["fehlt", "x"]], "'fehlt' kommt in der Datei nicht vor."),
            ([["a", "b"]], "'a' kommt 3 Mal vor. Mach den Suchtext eindeutiger oder setze replaceAll: true."),
            ([["Alpha", "Alpha"]], "Die Ersetzung würde nichts ändern, der neue Text ist der alte."),
            ([["Alpha", "B"]] * 101, "Zu viele Ersetzungen (101, Maximum 100)."),
            ([["Alpha", "Beta"], ["Zweiter", "Dritter"], ["fehlt", "x"]], "'fehlt' kommt in der Datei nicht vor."),
        ]:
            with self.subTest(message=message):
                self.refused(f, message, kind="docx", edits=edits)
        many = self.edit(f, kind="docx", edits=[["a", "A", True]])
        self.assertEqual((many["changes"], many["applied"]), (3, ["'a' → 'A' (3×)"]))

    def test_find_and_replace_on_every_slide(self):
        f = self.file("slides/Vortrag.pptx", dc.pptx_zip())
        # A slide-number field cannot be rewritten.
        self.refused(f, "'1' steht an einer Stelle, die sich nicht formatierungserhaltend ändern lässt. Lies die Datei "
                        "und schreibe sie mit createDocument (kind: \"pptx\", overwrite: true) neu.",
                     kind="pptx", edits=[["1", "eins"]])
        result = self.edit(f, kind="pptx", edits=[["Zehn", "10"], ["Zwei", "2"], ["Titel", "Überblick"]])
        self.assertEqual(result["changes"], 3)
        groups = self.ok("zorivu_read_document_content", path=f)["groups"]
        self.assertEqual([g["blocks"][0]["text"] for g in groups], ["Überblick", "2", "10"])

    def test_find_and_replace_and_a_fill_in_a_pdf(self):
        f = self.file("pdf/Bericht.pdf", pdf_doc(["BT /F1 12 Tf 72 700 Td (Alpha Bericht) Tj ET",
                                                  "BT /F1 12 Tf 72 700 Td (Seite Alpha) Tj ET"]))
        self.refused(f, "'Alpha' kommt 2 Mal vor. Mach den Suchtext eindeutiger oder setze replaceAll: true.",
                     kind="pdf", edits=[["Alpha", "Beta"]])
        result = self.edit(f, kind="pdf", edits=[["Alpha", "Beta", True], ["Beta Bericht", "Gamma Bericht"]])
        self.assertEqual((result["changes"], result["applied"]),
                         (3, ["'Alpha' → 'Beta' (2×)", "'Beta Bericht' → 'Gamma Bericht' (1×)"]))
        self.assertEqual(pdf_text(f).split(), ["Gamma", "Bericht", "Seite", "Beta"])
        self.assertEqual(subprocess.run(["qpdf", "--check", f], capture_output=True).returncode, 0)
        # Kerned text is listed but cannot be rewritten in place.
        kerned = self.file("pdf/Kerning.pdf", pdf_doc(["BT /F1 12 Tf 72 700 Td [(Al) -20 (pha)] TJ ET"]))
        self.refused(kerned, "'Alpha' steht an einer Stelle, die sich nicht formatierungserhaltend ändern lässt. Lies "
                             "die Datei und schreibe sie mit createDocument (kind: \"pdf\", overwrite: true) neu.",
                     kind="pdf", edits=[["Alpha", "Beta"]])
        self.refused(f, "Dieses PDF hat keine ausfüllbaren Formularfelder. Text an Ort und Stelle ersetzt du mit edits, "
                        "ein ganz neues PDF schreibst du mit createDocument.", kind="pdf", fields=[["Name", "Erika"]])
        form = self.file("pdf/Formular.pdf", pdf_doc(["BT /F1 12 Tf 72 700 Td (Name:) Tj ET"], form="Name"))
        filled = self.edit(form, kind="pdf", fields=[{"name": "Name", "value": "Erika"}])
        self.assertEqual(filled["changes"], 1)
        fields = self.ok("zorivu_read_document_content", path=form)["fields"]
        self.assertEqual([(x["name"], x["value"]) for x in fields], [("Name", "Erika")])

    def test_a_replacement_through_a_large_document(self):
        # 1,500 paragraphs of about 1,000 characters, each changed: far more text than a request
        # frame to the helper could hold.
        body = "".join(dc.para(f"{i:04d} " + "alt wort " * 110) for i in range(1500))
        f = self.file("gross/Akte.docx", docx_with(body))
        result = self.edit(f, kind="docx", edits=[{"find": "alt", "replace": "neu", "replaceAll": True}])
        self.assertEqual(result["changes"], 1500 * 110)
        paragraphs = texts(f)
        self.assertEqual(len(paragraphs), 1500)
        self.assertEqual(paragraphs[1499], "1499 " + "neu wort " * 110)
        self.assertFalse(any("alt" in p for p in paragraphs))

    def test_argument_errors_run_nothing_and_report_no_event(self):
        f = self.file("args/Akte.docx", docx_with(ALPHA))
        digest = sha(f)
        self.s.events.clear()
        prefix = "invalid args `{}` for command `zorivu_edit_document`: "
        for args, key in [({"edits": [["Alpha", "Beta"]]}, "kind"),
                          ({"kind": "DOCX", "edits": [["Alpha", "Beta"]]}, "kind"),
                          ({"kind": "docx", "edits": [{"find": "Alpha"}]}, "edits"),
                          ({"kind": "docx", "edits": "Alpha"}, "edits"),
                          ({"kind": "docx", "edits": [["Alpha", "Beta"]], "ledgerKey": 5}, "ledgerKey")]:
            with self.subTest(args=args):
                self.assertTrue(self.err("zorivu_edit_document", path=f, **args).startswith(prefix.format(key)))
        self.assertEqual(self.fs_events(), [])
        self.assertEqual(sha(f), digest)


if __name__ == "__main__":
    import unittest
    unittest.main()
