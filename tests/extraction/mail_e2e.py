#!/usr/bin/python3
"""RTF and e-mail files through the real program's file-read tool (whole file): an RTF document with
escapes, ignorable groups and a table; a MIME message with an encoded subject, a group, a +0100 date
and three attachments; an HTML-only message; an Outlook message from the tests' OLE2 writer."""

import os
import struct
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "file_tools"))
from granted_session import GrantedFolderTest  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from ole2_writer import compound_file  # noqa: E402

RTF = (b"{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Arial;}}{\\colortbl;\\red0\\green0\\blue0;}"
       b"{\\*\\generator Writer 1.0;}{\\info{\\title Titel}}\\uc1\n"
       b"\\pard Sch\\'f6ne Gr\\'fc\\'dfe: 5\\u8364? netto{\\*\\bkmkstart a}\\par\n"
       b"\\trowd\\cellx1000\\cellx2000 Name\\cell Preis\\cell\\row\n"
       b"\\trowd\\cellx1000\\cellx2000 Tee\\cell 3\\cell\\row\n}")

EML = (b"From: =?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?= <juergen@example.org>\r\n"
       b"To: Team: anna@example.org, Bernd <bernd@example.org>;\r\n"
       b"Date: Mon, 15 Jan 2024 10:30:00 +0100\r\n"
       b"Subject: =?ISO-8859-1?B?R3L832UgYXVzIEv2bG4=?=\r\n"
       b"MIME-Version: 1.0\r\n"
       b"Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
       b"--b1\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\nHallo Anna,\r\nbis Montag.\r\n"
       b"--b1\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"Plan.pdf\"\r\n"
       b"Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n"
       b"--b1\r\nContent-Type: image/png; name=\"Skizze.png\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
       b"iVBORw0KGgo=\r\n"
       b"--b1\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment\r\n\r\nnamenlos\r\n"
       b"--b1--\r\n")

HTML_EML = (b"From: Anna <anna@example.org>\r\nSubject: HTML\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
            b"<html><body><p>Hallo</p><p>Welt &amp; 5 &lt; 6</p><div>a<br><br>b</div></body></html>\r\n")


def utf16(text):
    return text.encode("utf-16-le")


# 2024-01-15T09:30:00Z as a FILETIME.
FILETIME = (1705311000 + 11644473600) * 10_000_000
PROPERTIES = b"\0" * 32 + struct.pack("<IIQ", 0x0E060040, 0, FILETIME)


class Mail(GrantedFolderTest):
    def read(self, name, data):
        path = self.g / name
        path.write_bytes(data)
        return self.ok("zorivu_read_file", path=str(path), whole=True)

    def assert_extracted(self, answer, kind, content):
        self.assertEqual((answer["extracted"], answer["kind"], answer["content"]), (True, kind, content), answer)

    def test_rtf(self):
        self.assert_extracted(self.read("brief.rtf", RTF), "rtf",
                              "Schöne Grüße: 5€ netto\nName\tPreis\t\nTee\t3\t\n")

    def test_eml_headers_and_attachments(self):
        self.assert_extracted(self.read("nachricht.eml", EML), "email",
                              "Von: Jürgen Müller <juergen@example.org>\n"
                              "An: anna@example.org, Bernd <bernd@example.org>\n"
                              "Datum: 2024-01-15T10:30:00+01:00\n"
                              "Betreff: Grüße aus Köln\n"
                              "Anhänge: Plan.pdf, Skizze.png\n"
                              "\n"
                              "Hallo Anna,\r\nbis Montag.")

    def test_html_only_eml(self):
        self.assert_extracted(self.read("html.eml", HTML_EML), "email",
                              "Von: Anna <anna@example.org>\nBetreff: HTML\n\nHallo\nWelt & 5 < 6\na\n\nb")

    def test_msg(self):
        msg = compound_file({
            "__substg1.0_0037001F": utf16("Grüße aus Köln"),
            "__substg1.0_0037001E": b"8-bit",
            "__substg1.0_0C1A001E": "Jürgen".encode(),
            "__substg1.0_0C1F001F": utf16("juergen@example.org"),
            "__substg1.0_0E04001F": utf16("Anna; Bernd"),
            "__substg1.0_1000001F": utf16("\r\nHallo Anna.\r\n"),
            "__properties_version1.0": PROPERTIES,
            "__attach_version1.0_#00000000/__substg1.0_3707001F": utf16("Plan.pdf"),
            "__attach_version1.0_#00000001/__substg1.0_37010102": b"ohne Namen",
        })
        self.assert_extracted(self.read("nachricht.msg", msg), "email",
                              "Von: Jürgen <juergen@example.org>\n"
                              "An: Anna; Bernd\n"
                              "Datum: 2024-01-15T09:30:00Z\n"
                              "Betreff: Grüße aus Köln\n"
                              "Anhänge: Plan.pdf\n"
                              "\n"
                              "Hallo Anna.")


if __name__ == "__main__":
    unittest.main()
