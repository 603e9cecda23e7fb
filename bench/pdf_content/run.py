#!/usr/bin/python3
"""bench/pdf_content: the content commands on PDFs, each beside the field's tool doing comparable
work on the same file, in one run (warm cache, warm helper, sides alternating, medians; each side
timed for its operation alone):

  1. reading the content of a 200-page text PDF (zorivu_read_document_content), against
     `pdftotext file -`;                                                     target <= 1.5x
  2. filling one form field with the full save (zorivu_write_document_content with fields), against
     `qpdf in.pdf out.pdf`;                                                  target <= 1.5x

Each side's output is compared first: the share of pdftotext's words the content read holds on
the pages it answers (a recall figure; the answer stops at 5,000 blocks and says so), and after the fills our saved file must pass `qpdf --check` and hold the last value.

    bench/pdf_content/run.py [--bin build/bin/ambrel-desktop] [--repeat 7]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "e2e"))
import headless  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "extraction"))
from run import recall, report, timed  # noqa: E402

os.environ.setdefault("AMBREL_SOURCE_DIR", str(Path(__file__).resolve().parents[2]))
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "extraction"))
from pdf_e2e import build_pdf  # noqa: E402

LINES = ["Rechnung Nummer {n} vom 3. Mai 2026 an die Firma Beispiel GmbH in Musterstadt",
         "Position {n}: Beratungsleistung, 12 Stunden zu je 95,00 EUR, zahlbar binnen 14 Tagen",
         "Bitte geben Sie bei der Zahlung die Rechnungsnummer an. Vielen Dank fuer Ihren Auftrag."]


def text_pdf(pages, fields=0):
    """Pages of 48 lines each (Helvetica, WinAnsi, deflated content); with `fields`, an AcroForm
    of that many text fields on the first page."""
    objects = [None, None, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"]
    kids = []
    for page in range(pages):
        content = ["BT /F1 10 Tf 14 TL 56 780 Td"]
        for row in range(48):
            content.append("(%s) Tj T*" % LINES[row % 3].format(n=page * 100 + row))
        content.append("ET")
        data = zlib.compress("\n".join(content).encode("latin-1"))
        objects.append(b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(data) + data + b"\nendstream")
        stream = len(objects)
        objects.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] "
                       b"/Resources << /Font << /F1 3 0 R >> >> /Contents %d 0 R >>" % stream)
        kids.append(len(objects))
    field_refs = []
    for i in range(fields):
        objects.append(b"<< /FT /Tx /T (Feld%d) /V (alt) /Type /Annot /Subtype /Widget /P %d 0 R "
                       b"/Rect [56 %d 300 %d] >>" % (i, kids[0], 40 + i * 12, 50 + i * 12))
        field_refs.append(len(objects))
    form = b""
    if fields:
        form = b"/AcroForm << /Fields [" + b" ".join(b"%d 0 R" % r for r in field_refs) + b"] >>"
    objects[0] = b"<< /Type /Catalog /Pages 2 0 R " + form + b" >>"
    objects[1] = b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % k for k in kids) + b"] /Count %d >>" % pages
    return build_pdf(objects)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=None)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    if args.bin:
        os.environ["AMBREL_BIN"] = args.bin
    for tool in ("pdftotext", "qpdf"):
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is not installed")
            sys.exit(77)
    home = headless.Home()
    try:
        folder = home.root / "G"
        session = headless.granted_session(home, folder)
        text_path = folder / "seiten.pdf"
        text_path.write_bytes(text_pdf(200))
        form_path = folder / "formular.pdf"
        form_path.write_bytes(text_pdf(200, fields=20))
        theirs = Path(tempfile.mkdtemp())
        their_form = theirs / "formular.pdf"
        shutil.copy(form_path, their_form)

        def ours_read():
            return timed(lambda: session.ok("zorivu_read_document_content",
                                            {"scope": "code", "path": str(text_path)}, timeout=120))

        def their_read():
            return timed(lambda: subprocess.run(["pdftotext", str(text_path), "-"], check=True,
                                                stdout=subprocess.DEVNULL))

        def ours_fill(i):
            return timed(lambda: session.ok("zorivu_write_document_content",
                                            {"scope": "code", "path": str(form_path),
                                             "fields": [["f:3", f"Neuer Wert {i}"]]}, timeout=120))

        def their_fill():
            return timed(lambda: subprocess.run(["qpdf", str(their_form), str(theirs / "aus.pdf")], check=True))

        read = session.ok("zorivu_read_document_content", {"scope": "code", "path": str(text_path)}, timeout=120)
        # A cut answer ends inside a page: its whole pages are held against pdftotext's same pages.
        pages = len(read.get("groups", [])) - (1 if read.get("truncated") else 0)
        their_text = subprocess.run(["pdftotext", "-l", str(pages), str(text_path), "-"], check=True,
                                    capture_output=True, text=True).stdout
        whole = "\n".join(block["text"] for group in read.get("groups", [])[:pages] for block in group.get("blocks", []))
        print(f"{'content read against pdftotext':<40} {recall(whole, their_text) * 100:.1f}% of its words on"
              f" {pages} whole pages found, {recall(their_text, whole) * 100:.1f}% of ours in its"
              f"{' (the answer cut, as it says)' if read.get('truncated') else ''}")

        ours_read(), their_read(), ours_fill(0), their_fill()  # warm up both sides
        reads, their_reads, fills, their_fills = [], [], [], []
        for i in range(args.repeat):
            reads.append(ours_read())
            their_reads.append(their_read())
            fills.append(ours_fill(i + 1))
            their_fills.append(their_fill())
        subprocess.run(["qpdf", "--check", str(form_path)], check=True, stdout=subprocess.DEVNULL)
        filled = session.ok("zorivu_read_document_content", {"scope": "code", "path": str(form_path)}, timeout=120)
        if f"Neuer Wert {args.repeat}" not in json.dumps(filled, ensure_ascii=False):
            sys.exit("the filled field does not hold the last value")
        print(f"{'filled file':<40} passes qpdf --check, holds the last value")
        report("read content of 200 pages", reads, their_reads, 1.5)
        report("fill one field, full save", fills, their_fills, 1.5)
        session.close()
        shutil.rmtree(theirs, ignore_errors=True)
    finally:
        home.cleanup()


if __name__ == "__main__":
    main()
