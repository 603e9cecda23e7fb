"""Writes the test workbooks, one xlsx (openpyxl) and one xls (xlwt), into the folder given.

Both hold the same sheets: "Umsatz" with 2.5, a date (1 January 2024), a division by zero, true and
a text with a tab; "Nur C3" with one value in C3; "Leer" with nothing.
"""

import datetime
import os
import sys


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


if __name__ == "__main__":
    folder = sys.argv[1]
    write_xlsx(os.path.join(folder, "mappe.xlsx"))
    write_xls(os.path.join(folder, "mappe.xls"))
    write_long_xls(os.path.join(folder, "lang.xls"))
