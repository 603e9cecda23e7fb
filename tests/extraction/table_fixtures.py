"""Writes the table-loading fixtures into the folder given: an xlsx of three sheets (openpyxl),
an xls (xlwt), an ods with date, time and broken date cells (its content.xml written here), and
an xlsx whose used range reaches XFD1048576."""

import datetime
import os
import sys
import zipfile


def write_xlsx(path):
    import openpyxl

    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "Umsatz"
    sheet.append(["Region", "Datum", "Betrag", "Status"])
    sheet.append(["Nord", datetime.datetime(2024, 1, 15), 10, "#DIV/0!"])
    sheet.append(["Süd", datetime.datetime(2024, 1, 16, 21, 36), 2.5, True])
    sheet.append(["West", datetime.datetime(2024, 1, 15, 8, 30), None, "ok"])
    book.create_sheet("Kosten")["B3"] = 7
    book.create_sheet("Notizen")["A1"] = "x"
    book.save(path)


def write_huge(path):
    import openpyxl

    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "Weit"
    sheet["A1"] = 1
    sheet["XFD1048576"] = 2
    book.save(path)


def write_xls(path):
    import xlwt

    book = xlwt.Workbook()
    sheet = book.add_sheet("Daten")
    date = xlwt.easyxf(num_format_str="YYYY-MM-DD")
    sheet.write(1, 1, "Name")
    sheet.write(1, 2, "Wert")
    sheet.write(2, 1, "a")
    sheet.write(2, 2, 1.5)
    sheet.write(3, 1, datetime.datetime(2024, 1, 15), date)
    sheet.write(3, 2, False)
    book.save(path)


ODS_CONTENT = """<?xml version="1.0" encoding="UTF-8"?>
<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2">
<office:body><office:spreadsheet>
<table:table table:name="Termine">
<table:table-row><table:table-cell table:number-columns-repeated="2"/><table:table-cell office:value-type="string"><text:p>Wann</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>Zeile 1</text:p><text:p>Zeile 2</text:p></table:table-cell></table:table-row>
<table:table-row><table:table-cell table:number-columns-repeated="2"/><table:table-cell office:value-type="date" office:date-value="2024-01-15"><text:p>15.01.24</text:p></table:table-cell><table:table-cell office:value-type="percentage" office:value="0.25"><text:p>25 %</text:p></table:table-cell></table:table-row>
<table:table-row><table:table-cell table:number-columns-repeated="2"/><table:table-cell office:value-type="date" office:date-value="2024-13-01"><text:p>kaputt</text:p></table:table-cell><table:table-cell office:value-type="boolean" office:boolean-value="true"><text:p>WAHR</text:p></table:table-cell></table:table-row>
<table:table-row><table:table-cell table:number-columns-repeated="2"/><table:table-cell office:value-type="date" office:date-value="2024-01-15T08:30:00"><text:p>15.01.24 08:30</text:p></table:table-cell><table:table-cell office:value-type="time" office:time-value="PT01H30M00S"><text:p>01:30</text:p></table:table-cell></table:table-row>
<table:table-row table:number-rows-repeated="2"><table:table-cell table:number-columns-repeated="2"/><table:table-cell office:value-type="currency" office:value="12.5" office:currency="EUR"><text:p>12,50 €</text:p></table:table-cell><table:table-cell/></table:table-row>
<table:table-row table:number-rows-repeated="1000"><table:table-cell table:number-columns-repeated="1024"/></table:table-row>
</table:table>
<table:table table:name="Zweites"><table:table-row><table:table-cell office:value-type="float" office:value="1"><text:p>1</text:p></table:table-cell></table:table-row></table:table>
</office:spreadsheet></office:body></office:document-content>
"""


def write_ods(path):
    with zipfile.ZipFile(path, "w") as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "application/vnd.oasis.opendocument.spreadsheet")
        z.writestr("content.xml", ODS_CONTENT, compress_type=zipfile.ZIP_DEFLATED)


def main():
    folder = sys.argv[1]
    write_xlsx(os.path.join(folder, "umsatz.xlsx"))
    write_huge(os.path.join(folder, "weit.xlsx"))
    write_xls(os.path.join(folder, "daten.xls"))
    write_ods(os.path.join(folder, "termine.ods"))


if __name__ == "__main__":
    main()
