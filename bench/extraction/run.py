#!/usr/bin/python3
"""bench/extraction: whole-file reads through `ambrel-desktop --headless` (zorivu_read_file with
`whole`), each beside the field's tool on the same file, in one run (warm cache and warm helpers,
sides alternating, medians):

  1. a 100-page PDF made by gs, against `pdftotext file -`;                  target <= 1.0x
  2. one A4 page scanned at 300 dpi (a JPEG in a PDF made by img2pdf), against
     `OMP_THREAD_LIMIT=1 tesseract page.jpg - -l deu+eng`;                    target <= 1.1x
  3. an xlsx of 100,000 cells made by openpyxl, against an openpyxl read-only load that
     iterates every cell (/usr/bin/python3);                                  target <= 1.0x

Before the timing each case compares the outputs: the share of the tool's words (of its cell
values for the xlsx) that our text holds as often, as a recall figure.

    bench/extraction/run.py [--bin build/bin/ambrel-desktop] [--repeat 5]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "e2e"))
import headless  # noqa: E402

LINES = ["Rechnung Nummer {n} vom 3. Mai 2026 an die Firma Beispiel GmbH in Musterstadt",
         "Position {n}: Beratungsleistung, 12 Stunden zu je 95,00 EUR, zahlbar binnen 14 Tagen",
         "Bitte geben Sie bei der Zahlung die Rechnungsnummer an. Vielen Dank fuer Ihren Auftrag."]


def report(name, ours, theirs, target):
    a, b = statistics.median(ours), statistics.median(theirs)
    ratio = a / b if b else float("inf")
    verdict = "ok" if ratio <= target else "OVER TARGET"
    print(f"{name:<40} ours {a * 1000:9.1f} ms   reference {b * 1000:9.1f} ms   ratio {ratio:5.2f}"
          f" (target <= {target}x: {verdict})")


def recall(ours, theirs):
    """The share of the words of `theirs` that `ours` holds at least as often."""
    import collections
    mine, wanted = collections.Counter(ours.split()), collections.Counter(theirs.split())
    total = sum(wanted.values())
    return sum(min(n, mine[w]) for w, n in wanted.items()) / total if total else 1.0


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def gs(out, postscript, *options):
    ps = out.with_suffix(".ps")
    ps.write_text(postscript)
    subprocess.run(["gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", *options, f"-sOutputFile={out}", str(ps)],
                   check=True)


def make_fixtures(folder):
    ps = "%!PS\n/Times-Roman findfont 11 scalefont setfont\n"
    for page in range(100):
        for row in range(48):
            line = LINES[row % 3].format(n=page * 100 + row)
            ps += f"60 {760 - 15 * row} moveto ({line}) show\n"
        ps += "showpage\n"
    gs(folder / "hundred.pdf", ps, "-sDEVICE=pdfwrite")

    scan_ps = "%!PS\n/Times-Roman findfont 12 scalefont setfont\n"
    for row in range(40):
        scan_ps += f"60 {760 - 17 * row} moveto ({LINES[row % 3].format(n=row)}) show\n"
    gs(folder / "page.jpg", scan_ps + "showpage\n", "-sDEVICE=jpeggray", "-r300", "-g2480x3508")
    subprocess.run(["img2pdf", str(folder / "page.jpg"), "-o", str(folder / "scan.pdf")], check=True)

    subprocess.run(["/usr/bin/python3", "-c", f"""
import openpyxl
wb = openpyxl.Workbook()
ws = wb.active
for r in range(1000):
    ws.append([r * 100 + c if c % 2 else f"Text {{r}}-{{c}}" for c in range(100)])
wb.save({str(folder / "cells.xlsx")!r})
"""], check=True)


OPENPYXL_READ = """
import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1], read_only=True)
n = 0
for ws in wb.worksheets:
    for row in ws.iter_rows(values_only=True):
        for value in row:
            n += value is not None
        if value is not None and len(sys.argv) > 2:
            print(value)
if len(sys.argv) <= 2:
    print(n)
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default="build/bin/ambrel-desktop")
    parser.add_argument("--repeat", type=int, default=5)
    opts = parser.parse_args()
    for program in ("gs", "pdftotext", "img2pdf", "tesseract"):
        if shutil.which(program) is None:
            sys.exit(f"{program} is missing")
    os.environ["AMBREL_BIN"] = os.path.abspath(opts.bin)
    home = headless.Home()
    try:
        g = home.root / "G"
        g.mkdir()
        make_fixtures(g)
        session = headless.Session(home=home, extra_env={"AMBREL_HEADLESS_DIALOGS": json.dumps([str(g)])})
        session.call("zorivu_pick_folder", {"scope": "code"})

        def read_text(name):
            return session.ok("zorivu_read_file", {"scope": "code", "path": str(g / name), "whole": True},
                              timeout=300)

        def read(name, expect_kind):
            return read_text(name).get("kind") == expect_kind

        def output(command, **kw):
            return subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True, **kw).stdout

        env1 = dict(os.environ, OMP_THREAD_LIMIT="1")
        pdftotext = ["pdftotext", str(g / "hundred.pdf"), "-"]
        tesseract = ["tesseract", str(g / "page.jpg"), "-", "-l", "deu+eng"]
        openpyxl_read = ["/usr/bin/python3", "-c", OPENPYXL_READ, str(g / "cells.xlsx")]
        cases = [
            ("100-page PDF vs pdftotext", "hundred.pdf", "pdf",
             lambda: subprocess.run(pdftotext, check=True, stdout=subprocess.DEVNULL),
             lambda: output(pdftotext), 1.0),
            ("A4 scan vs tesseract", "scan.pdf", "pdf",
             lambda: subprocess.run(tesseract, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    env=env1),
             lambda: output(tesseract, env=env1, stderr=subprocess.DEVNULL), 1.1),
            ("xlsx of 100,000 cells vs openpyxl", "cells.xlsx", "xlsx",
             lambda: subprocess.run(openpyxl_read, check=True, stdout=subprocess.DEVNULL),
             lambda: output(openpyxl_read + ["values"]), 1.0),
        ]
        for name, file, kind, theirs_fn, their_text, target in cases:
            # Warm: helpers started, models loaded, files cached.
            if not read(file, kind):
                print(f"{name:<40} skipped: this program does not extract that kind yet")
                continue
            theirs_fn()
            share = recall(read_text(file).get("content", ""), their_text())
            print(f"{name:<40} output: {share * 100:.1f}% of the tool's words found in ours")
            ours, theirs = [], []
            for _ in range(opts.repeat):
                ours.append(timed(lambda: read(file, kind)))
                theirs.append(timed(theirs_fn))
            report(name, ours, theirs, target)
        session.close()
    finally:
        home.cleanup()


if __name__ == "__main__":
    main()
