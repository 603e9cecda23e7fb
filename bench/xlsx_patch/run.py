#!/usr/bin/python3
"""bench/xlsx_patch: 500 cells set in a workbook of 100,000 cells (10,000 rows of 10) made by
openpyxl, through the content write (zorivu_write_document_content: the one worksheet patched in
place, the file backed up and replaced), beside openpyxl's load, setting the same 500 cells and save
of the same workbook, in one run (warm cache, warm helper, sides alternating, medians; each side
timed for its operation alone).                                                  target <= 0.1x

    bench/xlsx_patch/run.py [--bin build/bin/ambrel-desktop] [--repeat 5]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "e2e"))
import headless  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "extraction"))
from run import report  # noqa: E402

ROWS, COLUMNS = 10_000, 10

PYTHON_SIDE = r"""
import sys, time, openpyxl
path, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    start = time.perf_counter()
    wb = openpyxl.load_workbook(path)
    ws = wb.active
    for k in range(500):
        ws.cell(row=1 + k * 20, column=3).value = i * 1000 + k
    wb.save(path)
    print(time.perf_counter() - start, flush=True)
"""


def openpyxl_side(path, n=1):
    out = subprocess.run(["/usr/bin/python3", "-c", PYTHON_SIDE, str(path), str(n)], check=True,
                         capture_output=True, text=True).stdout
    return [float(x) for x in out.split()]


def cells(i):
    # The same 500 cells as the openpyxl side: column C of every 20th row.
    return [["Daten", f"C{1 + k * 20}", str(i * 1000 + k)] for k in range(500)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=None)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    if args.bin:
        os.environ["AMBREL_BIN"] = args.bin
    import openpyxl
    home = headless.Home()
    try:
        folder = home.root / "G"
        session = headless.granted_session(home, folder)
        ours_path = folder / "gross.xlsx"
        wb = openpyxl.Workbook()
        ws = wb.active
        ws.title = "Daten"
        for r in range(1, ROWS + 1):
            ws.append([r * COLUMNS + c if c % 2 else f"Text {r}/{c}" for c in range(COLUMNS)])
        wb.save(ours_path)
        theirs_path = Path(tempfile.mkdtemp()) / "gross.xlsx"
        shutil.copy(ours_path, theirs_path)

        def ours(i):
            start = time.perf_counter()
            result = session.ok("zorivu_write_document_content",
                                {"scope": "code", "path": str(ours_path), "cells": cells(i)}, timeout=120)
            elapsed = time.perf_counter() - start
            assert result["changes"] == 500, result
            return elapsed

        ours(0), openpyxl_side(theirs_path)  # warm up both sides
        mine, theirs = [], []
        for i in range(1, args.repeat + 1):
            mine.append(ours(i))
            theirs += openpyxl_side(theirs_path)
        report("set 500 cells of 100,000", mine, theirs, 0.1)
        check = openpyxl.load_workbook(ours_path, read_only=True)["Daten"]
        assert check["C21"].value == args.repeat * 1000 + 1, check["C21"].value
        session.close()
    finally:
        home.cleanup()


if __name__ == "__main__":
    main()
