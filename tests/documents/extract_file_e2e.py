#!/usr/bin/python3
"""The file-extraction commands through the real program: a granted file by kind, page and
budget, the mode words and their refusals, the event and the ledger record of the workspace
command, and the hand-over gate of the handed-over command."""

import gzip
import io
import os
import sys
import tarfile
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "file_tools"))
from granted_session import GrantedFolderTest  # noqa: E402

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "extraction"))
from pdf_e2e import build_pdf  # noqa: E402

NOT_ARCHIVE = "Die Datei ist kein unterstütztes Archiv (ZIP, TAR, TAR.GZ oder OneNote-Abschnitt)."
ENTRY_NEEDED = "Für mode 'archiveEntry' ist der Parameter 'entry' erforderlich."
NOT_HANDED_OVER = "Zugriff verweigert: Pfad wurde nicht per Drag-and-drop oder Einfügen übergeben."
NO_TEXT = "Kein extrahierbarer Text gefunden."

W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"


def docx_bytes(path, paragraphs):
    body = "".join(f"<w:p><w:r><w:t>{p}</w:t></w:r></w:p>" for p in paragraphs)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml",
                   '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/'
                   'package/2006/content-types"><Default Extension="rels" ContentType="application/'
                   'vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="'
                   'application/xml"/><Override PartName="/word/document.xml" ContentType="application/'
                   'vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
        z.writestr("_rels/.rels",
                   '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/'
                   'package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/'
                   'officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>')
        z.writestr("word/document.xml",
                   f'<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="{W}"><w:body>{body}</w:body>'
                   '</w:document>')


def pdf_bytes(page_words):
    """One page per word, each in Helvetica."""
    n = len(page_words)
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>",
               b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % (4 + 2 * i) for i in range(n)) +
               b"] /Count %d >>" % n,
               b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    for i, word in enumerate(page_words):
        content = b"BT /F1 24 Tf 72 700 Td (" + word.encode() + b") Tj ET"
        objects.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> "
                       b">> /Contents %d 0 R >>" % (5 + 2 * i))
        objects.append(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
    return build_pdf(objects)


class ExtractFile(GrantedFolderTest):
    def extract(self, **args):
        return self.ok("zorivu_extract_file", **args)

    def fs_events(self):
        return [e["payload"] for e in self.s.events if e.get("event") == "zorivu-fs-event"]

    def test_docx_text_and_one_event_with_the_path_as_sent(self):
        docx_bytes(self.g / "brief.docx", ["Sehr geehrte Frau Berg,", "anbei die Unterlagen."])
        sent = str(self.g / "x" / ".." / "brief.docx")
        (self.g / "x").mkdir(exist_ok=True)
        self.s.events.clear()
        doc = self.extract(path=sent, page="2")
        self.assertEqual(list(doc), ["path", "kind", "content", "truncated", "ocr", "size"])
        self.assertEqual((doc["path"], doc["kind"], doc["truncated"], doc["ocr"], doc["size"]),
                         (str(self.g / "brief.docx"), "docx", False, False, (self.g / "brief.docx").stat().st_size))
        self.assertIn("Sehr geehrte Frau Berg,", doc["content"])
        self.assertIn("anbei die Unterlagen.", doc["content"])
        events = self.fs_events()
        self.assertEqual(len(events), 1, self.s.events)
        self.assertEqual({k: events[0][k] for k in ("scope", "tool", "mutating", "path", "target", "ok", "error")},
                         {"scope": "code", "tool": "extractFile", "mutating": False, "path": sent, "target": None,
                          "ok": True, "error": None})

    def test_budget_is_clamped_and_counts_characters(self):
        long = self.file("budget/long.txt", "ä" * 400_000)
        exact = self.file("budget/exact.txt", "ö" * 200_000)
        cases = [({"maxChars": 0}, long, 1, True), ({"maxChars": 1_000_000}, long, 300_000, True),
                 ({}, long, 200_000, True), ({"maxChars": None}, long, 200_000, True), ({}, exact, 200_000, False),
                 ({"maxChars": 7}, exact, 7, True)]
        for extra, path, length, truncated in cases:
            with self.subTest(extra=extra, path=path):
                doc = self.extract(path=path, **extra)
                self.assertEqual((len(doc["content"]), doc["truncated"], doc["kind"]), (length, truncated, "text"))
        for bad in (-1, 2.5, "10"):
            e = self.err("zorivu_extract_file", path=long, maxChars=bad)
            self.assertTrue(e.startswith("invalid args `maxChars` for command `zorivu_extract_file`"), e)

    def test_mode_words_are_exact(self):
        text = self.file("modes/a.txt", "nur Text\n")
        pdf = self.file("modes/a.pdf", pdf_bytes(["Eins"]))
        self.assertEqual(self.extract(path=text, mode="listarchive")["content"], "nur Text\n")
        self.assertEqual(self.extract(path=text, mode="ArchiveEntry", entry="x")["content"], "nur Text\n")
        self.assertEqual(self.err("zorivu_extract_file", path=pdf, mode="listArchive"), NOT_ARCHIVE)
        self.assertEqual(self.err("zorivu_extract_file", path=text, mode="listArchive"), NOT_ARCHIVE)
        self.assertEqual(self.err("zorivu_extract_file", path=pdf, mode="archiveEntry"), ENTRY_NEEDED)
        self.assertEqual(self.err("zorivu_extract_file", path=pdf, mode="archiveEntry", entry="a.txt"), NOT_ARCHIVE)

    def test_zip_is_listed_in_auto_mode_and_its_entries_read(self):
        docx_bytes(self.g / "inner.docx", ["Im Archiv"])
        path = self.g / "zip" / "pack.zip"
        path.parent.mkdir(exist_ok=True)
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("ordner/", b"")
            z.writestr("ordner/liesmich.txt", "Hallo aus dem Archiv\n")
            z.write(self.g / "inner.docx", "brief.docx")
        listed = [{"path": "ordner/", "isDir": True}, {"path": "ordner/liesmich.txt", "isDir": False},
                  {"path": "brief.docx", "isDir": False}]
        for mode in (None, "auto", "listarchive", "listArchive"):
            with self.subTest(mode=mode):
                doc = self.extract(path=str(path), **({} if mode is None else {"mode": mode}))
                self.assertEqual(list(doc), ["path", "kind", "content", "truncated", "ocr", "entries", "size"])
                self.assertEqual((doc["kind"], doc["content"], doc["truncated"], doc["ocr"]), ("zip", "", False, False))
                self.assertEqual([{k: e[k] for k in ("path", "isDir")} for e in doc["entries"]], listed)
        doc = self.extract(path=str(path), mode="archiveEntry", entry="brief.docx", maxChars=5)
        self.assertEqual((doc["kind"], doc["content"], doc["truncated"], doc["ocr"]), ("docx", "Im Ar", True, False))
        self.assertNotIn("entries", doc)
        doc = self.extract(path=str(path), mode="archiveEntry", entry="ordner/liesmich.txt")
        self.assertEqual((doc["kind"], doc["content"]), ("text", "Hallo aus dem Archiv\n"))
        self.assertEqual(self.err("zorivu_extract_file", path=str(path), mode="archiveEntry"), ENTRY_NEEDED)

    def test_archive_limits_entries_and_refusals(self):
        many = self.g / "arch" / "many.zip"
        many.parent.mkdir(exist_ok=True)
        with zipfile.ZipFile(many, "w") as z:
            for i in range(2500):
                z.writestr(f"e{i:04}.txt", "x")
        doc = self.extract(path=str(many))
        self.assertEqual(len(doc["entries"]), 2000)
        self.assertEqual(doc["entries"][-1]["path"], "e1999.txt")
        self.assertNotIn("note", doc)
        inner = io.BytesIO()
        with zipfile.ZipFile(inner, "w") as z:
            z.writestr("tief.txt", "tief")
        mixed = self.g / "arch" / "mixed.zip"
        docx_bytes(self.g / "arch" / "b.docx", ["Brief im Archiv"])
        with zipfile.ZipFile(mixed, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("texte/alt.txt", "Grüße aus Köln".encode("cp1252"))
            z.write(self.g / "arch" / "b.docx", "b.docx")
            z.writestr("innen.zip", inner.getvalue())
        doc = self.extract(path=str(mixed), mode="archiveEntry", entry="texte/alt.txt")
        self.assertEqual((doc["kind"], doc["content"]), ("text", "Grüße aus Köln"))
        self.assertEqual(self.extract(path=str(mixed), mode="archiveEntry", entry="b.docx")["kind"], "docx")
        for name in ("alt.txt", "innen.zip", "fehlt.txt"):
            with self.subTest(entry=name):
                self.assertNotEqual(self.err("zorivu_extract_file", path=str(mixed), mode="archiveEntry", entry=name),
                                    NOT_ARCHIVE)
        members = io.BytesIO()
        with tarfile.open(fileobj=members, mode="w", format=tarfile.USTAR_FORMAT) as t:
            for i in range(1, 13):
                data = f"Datei {i}\n".encode()
                info = tarfile.TarInfo(f"f{i:02}.txt")
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
        raw = bytearray(members.getvalue())
        raw[9 * 1024 + 148:9 * 1024 + 156] = b"0000000\0"  # the 10th header's checksum no longer fits
        tar = self.file("arch/kaputt.tar", bytes(raw))
        doc = self.extract(path=tar)
        self.assertEqual((doc["kind"], [e["path"] for e in doc["entries"]]),
                         ("tar", [f"f{i:02}.txt" for i in range(1, 10)]))
        self.assertEqual([e["size"] == e["compressedSize"] for e in doc["entries"]], [True] * 9)
        self.assertEqual(self.extract(path=tar, mode="archiveEntry", entry="f03.txt")["content"], "Datei 3\n")
        e = self.err("zorivu_extract_file", path=tar, mode="archiveEntry", entry="f11.txt")
        self.assertTrue(e.startswith("TAR-Lesefehler: "), e)
        tgz = self.file("arch/gut.tar.gz", gzip.compress(members.getvalue()))
        doc = self.extract(path=tgz, mode="listArchive")
        self.assertEqual((doc["kind"], len(doc["entries"])), ("tar.gz", 12))
        self.assertEqual(self.extract(path=tgz, mode="archiveEntry", entry="f12.txt")["content"], "Datei 12\n")
        gz = self.file("arch/notiz.txt.gz", gzip.compress("Grüße".encode("cp1252")))
        doc = self.extract(path=gz)
        self.assertEqual((doc["kind"], doc["content"]), ("gz", "Grüße"))
        self.assertEqual(self.err("zorivu_extract_file", path=gz, mode="listArchive"), NOT_ARCHIVE)

    def test_pdf_pages_by_range(self):
        names = ["Alpha", "Bravo", "Charlie", "Delta", "Echo", "Foxtrot"]
        pdf = self.file("pages/six.pdf", pdf_bytes(names))
        cases = [(" 2 - 5 ", names[1:5]), ("3", names[2:3]), ("+4-4", names[3:4]), ("5-2", names), ("0", names),
                 ("-3", names), ("3-", names), ("drei", names), (None, names)]
        for page, shown in cases:
            with self.subTest(page=page):
                doc = self.extract(path=pdf, **({} if page is None else {"page": page}))
                self.assertEqual((doc["kind"], doc["ocr"]), ("pdf", False))
                self.assertNotIn("note", doc)
                self.assertEqual([n for n in names if n in doc["content"]], shown, doc["content"])

    def test_blank_text_gets_the_note(self):
        doc = self.extract(path=self.file("blank/b.txt", " \n\t\n"))
        self.assertTrue(doc["note"].startswith(NO_TEXT), doc)
        self.assertEqual(list(doc)[-1], "note")
        # Neither a text layer nor a page picture: recognition fails, which is no error.
        doc = self.extract(path=self.file("blank/leer.pdf", pdf_bytes([""])))
        self.assertEqual((doc["kind"], doc["ocr"], doc["truncated"]), ("pdf", False, False))
        self.assertTrue(doc["note"].startswith(NO_TEXT), doc)

    def test_failures_still_report_their_event(self):
        missing = str(self.g / "missing.docx")
        self.s.events.clear()
        e = self.err("zorivu_extract_file", path=missing)
        events = self.fs_events()
        self.assertEqual(len(events), 1)
        self.assertEqual((events[0]["tool"], events[0]["ok"], events[0]["error"], events[0]["path"]),
                         ("extractFile", False, e, missing))
        (self.g / "folder").mkdir(exist_ok=True)
        self.assertEqual(self.err("zorivu_extract_file", path=str(self.g / "folder")), "Pfad ist ein Ordner, keine Datei.")
        big = self.g / "big.txt"
        for size, fails in ((67_108_864, False), (67_108_865, True)):
            with open(big, "wb") as f:
                f.truncate(size)
            answer = self.call("zorivu_extract_file", path=str(big), maxChars=1)
            if fails:
                self.assertEqual(answer["err"], "Die Datei ist zu groß (67108865 Bytes); das Limit liegt bei 67108864 "
                                 "Bytes (64 MB). Bitte eine kleinere Datei oder einen Ausschnitt verwenden.")
            else:
                self.assertNotIn("zu groß", str(answer))
        big.unlink()
        self.s.events.clear()
        e = self.err("zorivu_extract_file", path=missing, maxChars="x")
        self.assertTrue(e.startswith("invalid args `maxChars`"), e)
        self.assertEqual(self.fs_events(), [])

    def test_ledger_records_a_keyed_read_only(self):
        keyed = self.file("ledger/keyed.txt", "eins\n")
        unkeyed = self.file("ledger/unkeyed.txt", "zwei\n")
        self.extract(path=keyed, ledgerKey="L1")
        self.extract(path=unkeyed, ledgerKey="")
        # mark_partial counts the named files the key's ledger holds.
        self.assertEqual(self.ok("read_ledger_mark_partial", key="L1", paths=[keyed, unkeyed]), 1)
        self.assertEqual(self.ok("read_ledger_mark_partial", key="", paths=[keyed, unkeyed]), 0)
        self.err("zorivu_extract_file", path=str(self.g / "ledger" / "gone.txt"), ledgerKey="L2")
        self.assertEqual(self.ok("read_ledger_mark_partial", key="L2", paths=[str(self.g / "ledger" / "gone.txt")]), 0)

    def test_handed_over_file_is_refused_until_dropped(self):
        outside = self.home.root / "outside"
        outside.mkdir(exist_ok=True)
        docx_bytes(outside / "drop.docx", ["Abgelegt"])
        path = str(outside / "drop.docx")
        self.s.events.clear()
        self.assertEqual(self.s.err("extract_handed_over_file", {"path": path}), NOT_HANDED_OVER)
        self.s.send({"drop": [path]})
        doc = self.s.ok("extract_handed_over_file", {"path": path, "maxChars": 3}, timeout=120)
        self.assertEqual((doc["path"], doc["kind"], doc["content"], doc["truncated"]),
                         (os.path.realpath(path), "docx", "Abg", True))
        self.assertEqual(self.fs_events(), [])
        # A link dropped as such is read as what it names, which must itself have been handed over.
        secret = outside / "secret.txt"
        secret.write_text("geheim")
        link = outside / "link.txt"
        link.symlink_to(outside / "drop.docx")
        self.s.send({"drop": [str(link)]})
        self.assertEqual(self.s.ok("extract_handed_over_file", {"path": str(link)}, timeout=120)["kind"], "docx")
        link.unlink()
        link.symlink_to(secret)
        self.assertEqual(self.s.err("extract_handed_over_file", {"path": str(link)}), NOT_HANDED_OVER)

    def test_handed_over_notebook_gets_the_explanation_without_its_folder(self):
        book = self.home.root / "Buch"
        book.mkdir(exist_ok=True)
        toc = book / "Open Notebook.onetoc2"
        toc.write_bytes(b"kein echtes Inhaltsverzeichnis" * 10)
        os.chmod(book, 0o300)  # the folder cannot be listed: nothing may try
        self.addCleanup(os.chmod, book, 0o700)
        self.s.send({"drop": [str(toc)]})
        doc = self.s.ok("extract_handed_over_file", {"path": str(toc)}, timeout=120)
        self.assertEqual(list(doc), ["path", "kind", "content", "truncated", "ocr", "size"])
        self.assertEqual(doc["kind"], "onetoc2")
        self.assertTrue(doc["content"].startswith("Diese Datei ist das Inhaltsverzeichnis eines OneNote-Notizbuchs"),
                        doc["content"])

    def test_onenote_section_is_an_archive_of_objects(self):
        section = self.file("one/Kaputt.one", b"\0" * 4096)
        for mode in ("listArchive", "archiveEntry"):
            with self.subTest(mode=mode):
                e = self.err("zorivu_extract_file", path=section, mode=mode, entry="1/x")
                self.assertNotEqual(e, NOT_ARCHIVE)
                self.assertIn("OneNote", e)


if __name__ == "__main__":
    import unittest
    unittest.main()
