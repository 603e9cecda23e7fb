"""Writes the test workbooks, one xlsx (openpyxl), one xls (xlwt) and one Excel 95 xls (our own
BIFF5 writer below), into the folder given.

All hold the same sheets: "Umsatz" with 2.5, a date (1 January 2024), a division by zero, true and
a text with a tab; "Nur C3" with one value in C3; "Leer" with nothing.
"""

import datetime
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ole2_writer import compound_file  # noqa: E402


def write_xlsx(path):
    import openpyxl

    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "Umsatz"
    sheet["A1"] = "Artikel"
    sheet["B1"] = 2.5
    sheet["A2"] = datetime.datetime(2024, 1, 1)
    sheet["B2"] = "#DIV/0!"
    sheet["C2"] = True
    sheet["A4"] = "Tab\tin Zelle"
    sheet["C4"] = 3
    book.create_sheet("Nur C3")["C3"] = "nur hier"
    book.create_sheet("Leer")
    book.save(path)


def write_xls(path):
    import xlwt

    book = xlwt.Workbook()
    sheet = book.add_sheet("Umsatz")
    date = xlwt.easyxf(num_format_str="YYYY-MM-DD")
    sheet.write(0, 0, "Artikel")
    sheet.write(0, 1, 2.5)
    sheet.write(1, 0, datetime.datetime(2024, 1, 1), date)
    sheet.row(1).set_cell_error(1, "#DIV/0!")
    sheet.write(1, 2, True)
    sheet.write(3, 0, "Tab\tin Zelle")
    sheet.write(3, 2, 3)
    book.add_sheet("Nur C3").write(2, 2, "nur hier")
    book.add_sheet("Leer")
    book.save(path)


def write_long_xls(path):
    """A string longer than one record (its shared string table goes on in CONTINUE records) and
    300 more rows."""
    import xlwt

    book = xlwt.Workbook()
    sheet = book.add_sheet("Lang")
    sheet.write(0, 0, "ä" * 9000 + "Ω")
    sheet.write(0, 1, False)
    for i in range(300):
        sheet.write(i + 1, 0, f"Zeile {i} Ω")
        sheet.write(i + 1, 1, i * 1.5)
    book.save(path)


class CellError:
    """An error cell of a BIFF5 sheet by its code, "#DIV/0!" and the like."""
    CODES = {"#NULL!": 0x00, "#DIV/0!": 0x07, "#VALUE!": 0x0F, "#REF!": 0x17, "#NAME?": 0x1D, "#NUM!": 0x24,
             "#N/A": 0x2A}

    def __init__(self, code):
        self.code = code


def _record(kind, body=b""):
    return struct.pack("<HH", kind, len(body)) + body


def biff5_book(sheets, code_page=1252):
    """The "Book" stream of an Excel 5/95 workbook: `sheets` is [(name, {(row, col): value})] with
    values of str, float or int, bool, datetime.date (a date format) and CellError; strings are
    bytes in `code_page` (a Python codec "cp{n}"), as BIFF5 writes them."""
    codec = f"cp{code_page}"

    def text(value, width):
        data = value.encode(codec)
        return (struct.pack("<B", len(data)) if width == 1 else struct.pack("<H", len(data))) + data

    def bof(kind):
        return _record(0x0809, struct.pack("<HHHH", 0x0500, kind, 0x0DBB, 0x07CC))

    cell_xf, date_xf = 0, 1
    globals_ = (bof(0x0005) + _record(0x0042, struct.pack("<H", code_page)) + _record(0x0022, struct.pack("<H", 0))
                + _record(0x0031, struct.pack("<HHHHHBBBB", 200, 0, 0x7FFF, 400, 0, 0, 0, 0, 0) + text("Arial", 1))
                + _record(0x041E, struct.pack("<H", 164) + text("YYYY-MM-DD", 1)))
    for number_format in (0, 164):
        globals_ += _record(0x00E0, struct.pack("<HHHBBIi", 0, number_format, 0x0001, 0x20, 0, 0, 0))
    bodies = []
    for _, cells in sheets:
        body = bof(0x0010)
        for (row, col), value in sorted(cells.items()):
            head = struct.pack("<HHH", row, col, cell_xf)
            if isinstance(value, bool):
                body += _record(0x0205, head + struct.pack("<BB", int(value), 0))
            elif isinstance(value, CellError):
                body += _record(0x0205, head + struct.pack("<BB", CellError.CODES[value.code], 1))
            elif isinstance(value, (int, float)):
                body += _record(0x0203, head + struct.pack("<d", value))
            elif isinstance(value, datetime.date):
                serial = (value - datetime.date(1899, 12, 30)).days
                body += _record(0x0203, struct.pack("<HHH", row, col, date_xf) + struct.pack("<d", serial))
            else:
                body += _record(0x0204, head + text(value, 2))
        bodies.append(body + _record(0x000A))
    sheet_records = [_record(0x0085, struct.pack("<IBB", 0, 0, 0) + text(name, 1)) for name, _ in sheets]
    at = len(globals_) + sum(len(r) for r in sheet_records) + len(_record(0x000A))
    stream = globals_
    for record, body in zip(sheet_records, bodies):
        stream += record[:4] + struct.pack("<I", at) + record[8:]
        at += len(body)
    stream += _record(0x000A)
    return stream + b"".join(bodies)


def write_xls95(path, sheets=None, code_page=1252):
    """An Excel 95 workbook; by default the sheets all the fixtures hold."""
    if sheets is None:
        sheets = [("Umsatz", {(0, 0): "Artikel", (0, 1): 2.5, (1, 0): datetime.date(2024, 1, 1),
                              (1, 1): CellError("#DIV/0!"), (1, 2): True, (3, 0): "Tab\tin Zelle", (3, 2): 3}),
                  ("Nur C3", {(2, 2): "nur hier"}), ("Leer", {})]
    with open(path, "wb") as out:
        out.write(compound_file({"Book": biff5_book(sheets, code_page)}))


if __name__ == "__main__":
    folder = sys.argv[1]
    write_xlsx(os.path.join(folder, "mappe.xlsx"))
    write_xls(os.path.join(folder, "mappe.xls"))
    write_long_xls(os.path.join(folder, "lang.xls"))
    write_xls95(os.path.join(folder, "mappe95.xls"))
