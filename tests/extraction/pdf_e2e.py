#!/usr/bin/python3
"""PDF files through the real program's file-read tool (whole file): the text layer against
pdftotext, the form-field summary, scans through recognition against the tesseract program, the
picture cap, pictures no one can read, and hostile files (a flate bomb, a page tree that loops)
answered with the program's own memory small."""

import os
import shutil
import subprocess
import sys
import unittest
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "file_tools"))
from granted_session import GrantedFolderTest  # noqa: E402

SUMMARY_HEAD = ('\n--- Formularfelder ---\nAusfüllen mit editDocument (kind: "pdf", fields: [{ name, value }]).\n')


def build_pdf(objects):
    out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


def stream(entries, data):
    return b"<< " + entries + b" /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"


def page_objects(content, resources=b"<< >>", extra=()):
    return [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources " + resources +
            b" /Contents 4 0 R >>", stream(b"", content), *extra]


def words(text):
    return text.split()


class PdfText(GrantedFolderTest):
    @classmethod
    def setUpClass(cls):
        for program in ("gs", "pdftotext", "img2pdf", "tesseract"):
            if shutil.which(program) is None:
                print(f"{program} is missing: skipped")
                sys.exit(77)
        super().setUpClass()
        cls.dir = cls.g / "pdf"
        cls.dir.mkdir()

    def read(self, path):
        return self.ok("zorivu_read_file", path=str(path), whole=True)

    def gs(self, name, postscript, device="pdfwrite", resolution=None):
        ps = self.dir / f"{name}.ps"
        ps.write_text(postscript, encoding="latin-1")
        out = self.dir / name
        command = ["gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", f"-sDEVICE={device}", f"-sOutputFile={out}"]
        if resolution:
            command.append(f"-r{resolution}")
        subprocess.run(command + [str(ps)], check=True)
        return out

    def scan(self, name, lines, pages=1):
        """A scan: pages of text rendered as greyscale JPEGs, put into a PDF by img2pdf."""
        ps = "%!PS\n/Times-Roman findfont 40 scalefont setfont\n"
        for page in range(pages):
            for i, line in enumerate(lines):
                ps += f"72 {700 - 60 * i} moveto ({line} {page + 1}) show\n"
            ps += "showpage\n"
        self.gs(f"{name}-%02d.jpg", ps, device="jpeggray", resolution=100)
        jpegs = sorted(self.dir.glob(f"{name}-*.jpg"))
        pdf = self.dir / f"{name}.pdf"
        subprocess.run(["img2pdf", *map(str, jpegs), "-o", str(pdf)], check=True)
        return pdf, jpegs

    def test_text_layer_gives_the_words_of_pdftotext(self):
        ps = "%!PS\n/Times-Roman findfont 12 scalefont setfont\n"
        for page in range(3):
            ps += f"72 700 moveto (Seite {page + 1} der Rechnung) show\n72 684 moveto (Betrag 12,50 EUR) show\nshowpage\n"
        pdf = self.gs("three.pdf", ps)
        r = self.read(pdf)
        self.assertEqual((r["extracted"], r["kind"], r["ocr"], r["truncated"]), (True, "pdf", False, False))
        self.assertNotIn("\f", r["content"])
        oracle = subprocess.run(["pdftotext", "-enc", "UTF-8", str(pdf), "-"], capture_output=True, text=True).stdout
        self.assertEqual(words(r["content"]), words(oracle))

    def test_form_field_summary_follows_the_text(self):
        objects = page_objects(b"BT /F1 12 Tf 72 700 Td (Antrag) Tj ET", b"<< /Font << /F1 5 0 R >> >>",
                               [b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                                b"<< /FT /Tx /T (Vorname) /TU (Ihr Vorname) /V (Max) >>",
                                b"<< /FT /Btn /T (Zustimmung) >>"])
        objects[0] = b"<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [6 0 R 7 0 R] >> >>"
        path = self.dir / "form.pdf"
        path.write_bytes(build_pdf(objects))
        r = self.read(path)
        self.assertEqual(r["content"], "Antrag" + SUMMARY_HEAD +
                         "Vorname (Ihr Vorname) [text]: Max\nZustimmung [checkbox]: [leer] [möglich: Yes, Off]\n")

    def test_unreadable_pdf_is_a_plain_file(self):
        path = self.dir / "broken.pdf"
        path.write_bytes(b"%PDF-1.4\nnichts als Text, kein Objekt\n")
        r = self.read(path)
        self.assertFalse(r["extracted"])
        self.assertIn("nichts als Text", r["content"])

    def test_scan_is_recognised_like_the_tesseract_program(self):
        pdf, jpegs = self.scan("scan", ["Rechnung Nummer", "Zahlbar bis Freitag"])
        r = self.read(pdf)
        self.assertEqual((r["extracted"], r["kind"], r["ocr"], r["truncated"]), (True, "pdf", True, False))
        self.assertTrue(r["content"].startswith("\n--- Seite 1 (OCR) ---\n"), r["content"])
        oracle = subprocess.run(["tesseract", str(jpegs[0]), "-", "-l", "deu+eng"], capture_output=True, text=True,
                                env=dict(os.environ, OMP_THREAD_LIMIT="1")).stdout
        self.assertEqual(words(r["content"])[5:], words(oracle))

    def test_twenty_one_scanned_pages_give_twenty_blocks(self):
        pdf, _ = self.scan("many", ["Blatt"], pages=21)
        r = self.read(pdf)
        self.assertEqual((r["ocr"], r["truncated"]), (True, True))
        self.assertEqual(r["content"].count("(OCR) ---"), 20)
        self.assertIn("--- Seite 20 (OCR) ---", r["content"])
        self.assertNotIn("--- Seite 21 (OCR) ---", r["content"])

    def test_jpeg_2000_only_is_blank_without_recognition(self):
        objects = page_objects(b"q 612 0 0 792 0 0 cm /Im1 Do Q", b"<< /XObject << /Im1 5 0 R >> >>",
                               [stream(b"/Type /XObject /Subtype /Image /Width 100 /Height 100 /Filter /JPXDecode",
                                       b"\x00\x00\x00\x0cjP  \r\n\x87\n")])
        path = self.dir / "jpx.pdf"
        path.write_bytes(build_pdf(objects))
        r = self.read(path)
        self.assertEqual((r["extracted"], r["kind"], r["ocr"], r["content"].strip()), (True, "pdf", False, ""))

    def test_hostile_files_answer_with_little_memory(self):
        bomb = zlib.compress(b" " * (256 << 20), 9)
        bomb_path = self.dir / "bomb.pdf"
        bomb_path.write_bytes(build_pdf(page_objects(b"")[:3] + [stream(b"/Filter /FlateDecode", bomb)]))
        r = self.read(bomb_path)
        self.assertEqual((r["extracted"], r["kind"], r["content"].strip()), (True, "pdf", ""))

        loop = page_objects(b"BT /F1 12 Tf 72 700 Td (Schleife) Tj ET", b"<< /Font << /F1 5 0 R >> >>",
                            [b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"])
        loop[1] = b"<< /Type /Pages /Kids [3 0 R 2 0 R] /Count 2 >>"
        loop_path = self.dir / "loop.pdf"
        loop_path.write_bytes(build_pdf(loop))
        self.assertIn("content", self.read(loop_path))

        status = Path(f"/proc/{self.s.proc.pid}/status").read_text()
        peak = int(next(line for line in status.splitlines() if line.startswith("VmHWM:")).split()[1])
        self.assertLess(peak, 512 * 1024)


if __name__ == "__main__":
    unittest.main()
