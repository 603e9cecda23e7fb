#!/usr/bin/python3
"""bench/document_build: a workbook of 100,000 cells (10,000 rows of 10, numbers and texts, a bold
header row) and a Word document of 5,000 blocks (headings, paragraphs, list items, small tables)
made by the program's zorivu_create_document through `ambrel-desktop --headless` (the call with
its model, the checks, the guard helper, the writer and the file on disk, timed from the call to
its answer), beside openpyxl and python-docx building and saving the same documents, in one run
(warm cache, warm helper, sides alternating, medians; the Python sides timed for their building
and saving alone).                                        targets: xlsx <= 0.3x, docx <= 0.5x

    bench/document_build/run.py [--bin build/bin/ambrel-desktop] [--repeat 5]
"""

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "e2e"))
import headless  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "extraction"))
from run import report  # noqa: E402

ROWS, COLUMNS = 10_000, 10
BLOCKS = 5_000


def sheet_rows():
    rows = [[f"Spalte {c}" for c in range(COLUMNS)]]
    for r in range(1, ROWS):
        rows.append([r * COLUMNS + c if c % 2 else f"Text {r}/{c}" for c in range(COLUMNS)])
    return rows


def blocks():
    out = []
    for i in range(BLOCKS):
        kind = i % 10
        if kind == 0:
            out.append({"type": "heading", "text": f"Abschnitt {i}", "level": 1 + i % 3})
        elif kind in (1, 2, 3, 4, 5):
            out.append({"type": "paragraph", "text": f"Absatz {i}: " + "Wörter im laufenden Text " * 4})
        elif kind in (6, 7):
            out.append({"type": "bullet" if kind == 6 else "numbered", "text": f"Punkt {i}"})
        else:
            out.append({"type": "table", "rows": [["Name", "Wert", "Ort"], [f"n{i}", str(i), "Köln"]]})
    return out


OPENPYXL_SIDE = r"""
import json, sys, time, openpyxl
from openpyxl.styles import Font
rows = json.load(open(sys.argv[1]))
path, n = sys.argv[2], int(sys.argv[3])
for i in range(n):
    start = time.perf_counter()
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Daten"
    for row in rows:
        ws.append(row)
    bold = Font(bold=True)
    for cell in ws[1]:
        cell.font = bold
    wb.save(path)
    print(time.perf_counter() - start, flush=True)
"""

DOCX_SIDE = r"""
import json, sys, time, docx
from docx.shared import Pt
blocks = json.load(open(sys.argv[1]))
path, n = sys.argv[2], int(sys.argv[3])
sizes = {1: 18, 2: 15, 3: 13}
for i in range(n):
    start = time.perf_counter()
    d = docx.Document()
    for b in blocks:
        t = b["type"]
        if t == "heading":
            run = d.add_paragraph().add_run(b["text"])
            run.bold = True
            run.font.size = Pt(sizes[b["level"]])
        elif t == "paragraph":
            d.add_paragraph(b["text"])
        elif t == "bullet":
            d.add_paragraph(b["text"], style="List Bullet")
        elif t == "numbered":
            d.add_paragraph(b["text"], style="List Number")
        else:
            table = d.add_table(rows=len(b["rows"]), cols=len(b["rows"][0]))
            table.style = "Table Grid"
            for r, row in enumerate(b["rows"]):
                for c, text in enumerate(row):
                    table.cell(r, c).text = text
    d.save(path)
    print(time.perf_counter() - start, flush=True)
"""


def side(command):
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return [float(x) for x in out.split()]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default="build/bin/ambrel-desktop")
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    os.environ["AMBREL_BIN"] = os.path.abspath(args.bin)
    home = headless.Home()
    try:
        work = home.root / "W"
        work.mkdir()
        rows = sheet_rows()
        sheets = [{"name": "Daten", "headerRow": True, "rows": rows}]
        model = blocks()
        (work / "rows.json").write_text(json.dumps(rows))
        (work / "blocks.json").write_text(json.dumps(model))
        session = headless.Session(home=home, extra_env={"AMBREL_HEADLESS_DIALOGS": json.dumps([str(work)])})
        session.call("zorivu_pick_folder", {"scope": "code"})

        def ours(kind, content):
            start = time.perf_counter()
            answer = session.call("zorivu_create_document", {"scope": "code", "path": str(work / f"ours.{kind}"),
                                                             "kind": kind, "overwrite": True, **content}, timeout=600)
            took = time.perf_counter() - start
            if "ok" not in answer:
                sys.exit(f"zorivu_create_document ({kind}) failed: {answer}")
            return [took]

        def openpyxl_side():
            return side(["/usr/bin/python3", "-c", OPENPYXL_SIDE, str(work / "rows.json"), str(work / "theirs.xlsx"),
                         "1"])

        def docx_side():
            return side(["/usr/bin/python3", "-c", DOCX_SIDE, str(work / "blocks.json"), str(work / "theirs.docx"),
                         "1"])

        xlsx_model, docx_model = {"sheets": sheets}, {"blocks": model}
        ours("xlsx", xlsx_model), openpyxl_side(), ours("docx", docx_model), docx_side()  # warm up
        xlsx_ours, xlsx_theirs, docx_ours, docx_theirs = [], [], [], []
        for _ in range(args.repeat):
            xlsx_ours += ours("xlsx", xlsx_model)
            xlsx_theirs += openpyxl_side()
            docx_ours += ours("docx", docx_model)
            docx_theirs += docx_side()
        session.close()
        report("xlsx of 100,000 cells", xlsx_ours, xlsx_theirs, 0.3)
        report("docx of 5,000 blocks", docx_ours, docx_theirs, 0.5)

        import openpyxl
        ws = openpyxl.load_workbook(work / "ours.xlsx", read_only=True)["Daten"]
        assert ws.max_row == ROWS and ws.max_column == COLUMNS, (ws.max_row, ws.max_column)
        import docx
        assert len(docx.Document(str(work / "ours.docx")).paragraphs) == BLOCKS - 2 * BLOCKS // 10
    finally:
        home.cleanup()


if __name__ == "__main__":
    main()
