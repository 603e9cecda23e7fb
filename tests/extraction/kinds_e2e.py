#!/usr/bin/python3
"""File kinds and text decoding through the real program's file-read tool (whole file): the
byte-order mark, the encoding detector, a name that says one kind and content that is another."""

import gzip
import os
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "file_tools"))
from granted_session import GrantedFolderTest  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from ole2_writer import compound_file  # noqa: E402

GERMAN = "Schöne Grüße aus München! Die Straße ist für alle da, sagte der Bäcker am Montag.\n"
GIF = (b"GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00"
       b"\x01\x00\x01\x00\x00\x02\x02D\x01\x00;")


class Kinds(GrantedFolderTest):
    def write(self, name, data):
        path = self.g / name
        path.write_bytes(data)
        return path

    def read(self, name, data):
        return self.ok("zorivu_read_file", path=str(self.write(name, data)), whole=True)

    def test_text_by_mark_and_by_detector(self):
        r = self.read("utf16.txt", b"\xff\xfe" + "Grüße\nzweite Zeile\n".encode("utf-16-le"))
        self.assertEqual((r["content"], r["encoding"], r["extracted"], r["binary"]),
                         ("Grüße\nzweite Zeile\n", "UTF-16LE", False, False))
        r = self.read("brief.txt", GERMAN.encode("cp1252"))
        self.assertEqual((r["content"], r["encoding"], r["binary"]), (GERMAN, "windows-1252", False))
        r = self.read("plain.txt", GERMAN.encode("utf-8"))
        self.assertEqual((r["content"], r["binary"]), (GERMAN, False))
        self.assertNotIn("encoding", r)

    def test_rtf_named_doc(self):
        r = self.read("bericht.doc", b"{\\rtf1\\ansi Hallo}")
        self.assertEqual((r["extracted"], r["kind"]), (True, "rtf"))

    def test_docx_that_is_no_zip_is_plain_text(self):
        r = self.read("kaputt.docx", b"Das ist gar kein Word-Dokument.\n")
        self.assertEqual((r["extracted"], r["binary"], r["content"]),
                         (False, False, "Das ist gar kein Word-Dokument.\n"))

    def test_binary_whatever_the_name_says(self):
        for name, data in {
            "tabelle.doc": compound_file({"Workbook": b"\x09\x08" + b"\0" * 200}),
            "bild": GIF,
            "daten": gzip.compress(b"inhalt " * 100),
        }.items():
            with self.subTest(name):
                r = self.read(name, data)
                self.assertEqual((r["binary"], r["extracted"], r["content"]), (True, False, ""))


if __name__ == "__main__":
    unittest.main()
