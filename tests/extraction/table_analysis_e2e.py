#!/usr/bin/python3
"""The table-analysis command through the real program: filters, groups, sorting and the limit,
every refusal with its text and one event, argument errors without an event."""

import datetime
import os
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "file_tools"))
from granted_session import GrantedFolderTest  # noqa: E402

import openpyxl  # noqa: E402  (tools/install-deps: python3-openpyxl)

KEYS = ["path", "kind", "sheet", "sheets", "headerRow", "columns", "totalRows", "analyzedRows", "filteredOutRows",
        "groupBy", "groups", "groupCount", "groupsTruncated", "issues", "notes"]
THOUSANDS = ("Werte der Form '1.234' wurden als Tausenderpunkt gelesen (also 1234), nicht als Dezimalpunkt. Falls das "
             "Dokument englisch formatiert ist, ist diese Zahl um den Faktor 1000 zu groß.")
COUNT = [{"op": "count"}]
SEMICOLON = "Trennzeichen erkannt: ';'."  # the loader's note comes first


class AnalyzeTable(GrantedFolderTest):
    def table(self, name, text):
        path = self.g / name
        path.write_text(text, encoding="utf-8")
        return str(path)

    def events(self):
        return [e["payload"] for e in self.s.events if e.get("event") == "zorivu-fs-event"]

    def analyze(self, **args):
        self.s.events.clear()
        answer = self.call("zorivu_analyze_table", **args)
        events = self.events()
        self.assertEqual(len(events), 1, self.s.events)
        self.assertEqual((events[0]["tool"], events[0]["scope"], events[0]["path"]), ("analyzeTable", "code", args["path"]))
        self.assertEqual(events[0]["error"], answer.get("err"))
        return answer

    def ok_analysis(self, **args):
        answer = self.analyze(**args)
        self.assertIn("ok", answer, answer)
        return answer["ok"]

    def refused(self, **args):
        answer = self.analyze(**args)
        self.assertIn("err", answer, answer)
        return answer["err"]

    def keys(self, result):
        return [g["key"][0] for g in result["groups"]]

    def test_result_keys_and_groups(self):
        path = self.table("umsatz.csv", "Region;Betrag\nNord;1.234\nSüd;10\n\nNord;n/a\nOst;10\n")
        r = self.ok_analysis(path=path, aggregations=[{"op": "sum", "column": "betrag"}, {"op": "count"}],
                             groupBy=["region"])
        self.assertEqual(list(r), KEYS)
        self.assertEqual((r["path"], r["kind"], r["sheet"], r["sheets"], r["headerRow"]), (path, "csv", None, [], 1))
        self.assertEqual(r["columns"][0], {"letter": "A", "name": "Region", "type": "text"})
        self.assertEqual((r["totalRows"], r["analyzedRows"], r["filteredOutRows"]), (4, 4, 0))
        self.assertEqual(r["groupBy"], ["Region"])
        self.assertEqual(r["groups"][0], {"key": ["Nord"], "rows": 2, "values": [
            {"label": "sum(Betrag)", "op": "sum", "column": "Betrag", "value": 1234, "display": "1234"},
            {"label": "count", "op": "count", "column": None, "value": 2, "display": "2"}]})
        self.assertEqual(self.keys(r), ["Nord", "Süd", "Ost"])
        self.assertEqual(r["issues"], [{"column": "Betrag", "reason": "notNumeric", "count": 1, "examples": ["n/a"]}])
        self.assertEqual(r["notes"], [SEMICOLON, THOUSANDS])
        self.assertEqual((r["groupCount"], r["groupsTruncated"]), (3, False))

    def test_filters(self):
        path = self.table("werte.csv", "Name;Wert\na;1.234\nb;n/a\nc;\nd;7\ne;12\nf;Nordhausen\n")
        cases = [
            ({"column": "Wert", "op": "equals", "value": 1234}, ["a"], [], [THOUSANDS]),
            ({"column": "Wert", "op": "contains", "value": "NORD"}, ["f"], [], []),
            ({"column": "Wert", "op": "greaterThan", "value": 5}, ["a", "d", "e"],
             [{"column": "Wert", "reason": "notComparable", "count": 2, "examples": ["n/a", "Nordhausen"]}],
             [THOUSANDS]),
            ({"column": "Wert", "op": "between", "value": 12, "value2": 7}, ["d", "e"], 2, [THOUSANDS]),
            ({"column": "Wert", "op": "isEmpty"}, ["c"], [], []),
            ({"column": "B", "op": "isNotEmpty", "value": None}, ["a", "b", "d", "e", "f"], [], []),
        ]
        for spec, kept, issues, notes in cases:
            with self.subTest(spec):
                r = self.ok_analysis(path=path, aggregations=COUNT, groupBy=["Name"], filters=[spec],
                                     sortBy="Name", sortDirection="asc")
                self.assertEqual(self.keys(r), kept)
                self.assertEqual(r["filteredOutRows"], 6 - len(kept))
                if isinstance(issues, int):
                    self.assertEqual(r["issues"][0]["count"], issues)
                else:
                    self.assertEqual(r["issues"], issues)
                self.assertEqual(r["notes"], [SEMICOLON] + notes)
        r = self.ok_analysis(path=path, aggregations=COUNT, groupBy=None, filters=None)
        self.assertEqual(r["groups"], [{"key": [], "rows": 6, "values": [
            {"label": "count", "op": "count", "column": None, "value": 6, "display": "6"}]}])

    def test_sorting_and_ties(self):
        path = self.table("keys.csv", "k;v\n9;1\n100;1\n1.0;1\n10;1\n1;1\n")
        r = self.ok_analysis(path=path, aggregations=[{"op": "sum", "column": "v"}], groupBy=["k"], sortBy=" k ",
                             sortDirection="asc")
        self.assertEqual(self.keys(r), ["1", "1.0", "10", "100", "9"])
        for direction in ("asc", "desc", None):
            with self.subTest(direction):
                r = self.ok_analysis(path=path, aggregations=[{"op": "sum", "column": "v"}], groupBy=["k"],
                                     sortDirection=direction)
                self.assertEqual(self.keys(r), ["9", "100", "1.0", "10", "1"])

    def test_limit(self):
        path = self.table("viele.csv", "k\n" + "".join(f"g{i}\n" for i in range(120)))
        note = ("Von 120 Gruppen werden {} zurückgegeben. Über 'limit' mehr anfordern oder die Filter enger "
                "fassen.")
        for limit, returned, truncated in ((None, 50, True), (0, 0, True), (5000, 120, False)):
            with self.subTest(limit):
                r = self.ok_analysis(path=path, aggregations=COUNT, groupBy=["k"], limit=limit)
                self.assertEqual((len(r["groups"]), r["groupCount"], r["groupsTruncated"]), (returned, 120, truncated))
                self.assertEqual(r["notes"][1:], [note.format(returned)] if truncated else [])

    def test_refusals_with_one_event(self):
        folder = self.g / "ordner.csv"
        folder.mkdir(exist_ok=True)
        big = self.g / "gross.csv"
        with open(big, "wb") as f:
            f.truncate(134217729)
        fits = self.g / "passt.csv"
        with open(fits, "wb") as f:
            f.write(b"a;b\n1;2\n")
            f.truncate(134217728)
        table = self.table("t.csv", "Region;Betrag\nNord;5\nSüd;6\n")
        cells = self.table("zellen.csv", "a;b;c\n" * 666667)
        self.table("report.XLSB", "x")
        cases = [
            ({"path": "relativ.csv"}, "Der Pfad muss absolut sein"),
            ({"path": str(folder)}, "Pfad ist ein Ordner, keine Datei."),
            ({"path": str(big)}, "Die Datei ist zu groß (134217729 Bytes); das Limit liegt bei 134217728 Bytes."),
            ({"path": str(self.g / "report.XLSB")},
             "analyzeTable versteht nur Tabellen: xlsx, xlsm, xls, ods, csv und tsv. Für andere Dateien readFile oder "
             "extractFile verwenden."),
            ({"path": table, "aggregations": []},
             "Mindestens eine Aggregation angeben (sum, count, countDistinct, min, max, avg oder median)."),
            ({"path": cells},
             "Die Tabelle ist mit 666667 Zeilen × 3 Spalten (2000001 Zellen) zu groß; das Limit liegt bei 2000000 "
             "Zellen. Ein einzelnes Tabellenblatt über 'sheet' auswählen oder die Datei vorher aufteilen."),
            ({"path": self.table("leer.csv", "\n\n")}, "Die Tabelle enthält keine Daten."),
            ({"path": table, "headerRow": 4}, "headerRow 4 liegt hinter dem Ende der Tabelle (3 Zeilen)."),
            ({"path": table, "aggregations": [{"op": "Sum", "column": "Betrag"}]},
             "Unbekannte Aggregation 'Sum'. Erlaubt: sum, count, countDistinct, min, max, avg, median."),
            ({"path": table, "aggregations": [{"op": "avg"}]},
             "Die Aggregation 'avg' braucht eine Spalte. Nur 'count' geht ohne (zählt dann Zeilen)."),
            ({"path": table, "groupBy": ["Land"]},
             "Die Spalte 'Land' gibt es nicht. Vorhandene Spalten: Region (A), Betrag (B)."),
            ({"path": table, "filters": [{"column": "Land", "op": "isempty"}]},
             "Unbekannter Filter-Operator 'isempty'. Erlaubt: equals, notEquals, contains, greaterThan, lessThan, "
             "between, isEmpty, isNotEmpty."),
            ({"path": table, "filters": [{"column": "Betrag", "op": "equals", "value": None}]},
             "Der Filter 'equals' auf Spalte 'Betrag' braucht einen Vergleichswert in 'value'."),
            ({"path": table, "filters": [{"column": "Betrag", "op": "between", "value": 1}]},
             "Der Filter 'between' auf Spalte 'Betrag' braucht zusätzlich eine Obergrenze in 'value2'."),
            ({"path": table, "groupBy": ["Region"], "sortDirection": "up"},
             "Unbekannte Sortierrichtung 'up'. Erlaubt: asc, desc."),
            ({"path": table, "groupBy": ["Region"], "sortBy": "Betrag"},
             "sortBy 'Betrag' ist weder eine der angeforderten Aggregationen noch eine groupBy-Spalte."),
        ]
        for args, text in cases:
            with self.subTest(text):
                got = self.refused(**dict({"aggregations": COUNT}, **args))
                self.assertTrue(got.startswith(text) if text.endswith("absolut sein") else got == text, got)
        r = self.ok_analysis(path=str(fits), aggregations=COUNT)
        self.assertEqual(r["columns"][0]["name"], "a")
        self.assertEqual(self.ok_analysis(path=self.table("eins.csv", "k\nx\n"), aggregations=COUNT,
                                          sortDirection="up")["groupCount"], 1)

    def test_workbook_grouped_and_sparse_sheet_refused(self):
        wb = openpyxl.Workbook()
        ws = wb.active
        ws.title = "Umsatz"
        ws.append(["Region", "Tag", "Betrag"])
        ws.append(["Nord", datetime.datetime(2024, 1, 15), 5])
        ws.append(["Nord", datetime.datetime(2024, 1, 16, 21, 36), 7.5])
        ws.append(["Süd", datetime.datetime(2024, 1, 14), "x"])
        wb.save(self.g / "mappe.xlsx")
        r = self.ok_analysis(path=str(self.g / "mappe.xlsx"), groupBy=["Region"],
                             aggregations=[{"op": "max", "column": "Tag"}, {"op": "avg", "column": "Tag"},
                                           {"op": "sum", "column": "Betrag"}])
        self.assertEqual((r["kind"], r["sheet"], r["sheets"]), ("xlsx", "Umsatz", ["Umsatz"]))
        self.assertEqual(r["columns"][1]["type"], "date")
        nord = r["groups"][0]
        self.assertEqual(nord["key"], ["Nord"])
        self.assertEqual([v["display"] for v in nord["values"]], ["2024-01-16", "45306.95", "12.5"])
        self.assertEqual(r["issues"], [{"column": "Betrag", "reason": "notNumeric", "count": 1, "examples": ["x"]}])

        sparse = openpyxl.Workbook()
        sparse.active["A1"] = 1
        sparse.active["XFD1048576"] = 2
        sparse.save(self.g / "duenn.xlsx")
        # Refused from the used range, before any cell is built.
        self.assertEqual(self.refused(path=str(self.g / "duenn.xlsx"), aggregations=COUNT),
                         "Die Tabelle ist mit 1048576 Zeilen × 16384 Spalten (17179869184 Zellen) zu groß; das Limit "
                         "liegt bei 2000000 Zellen. Ein einzelnes Tabellenblatt über 'sheet' auswählen oder die Datei "
                         "vorher aufteilen.")

    def test_argument_errors_without_event(self):
        table = self.table("a.csv", "k;v\nx;1\n")
        cases = [
            {"path": table},
            {"path": table, "aggregations": COUNT, "limit": -1},
            {"path": table, "aggregations": COUNT, "headerRow": "1"},
            {"path": table, "aggregations": [{"column": "v"}]},
            {"path": table, "aggregations": COUNT, "filters": [{"column": "v", "value": 1}]},
            {"path": table, "aggregations": COUNT, "filters": [{"column": 1, "op": "isEmpty"}]},
            {"path": table, "aggregations": COUNT, "groupBy": "k"},
        ]
        for args in cases:
            with self.subTest(args):
                self.s.events.clear()
                got = self.call("zorivu_analyze_table", **args)
                self.assertIn("err", got, got)
                self.assertTrue(got["err"].startswith("invalid args `") or "missing" in got["err"], got)
                self.assertEqual(self.events(), [])
        self.s.events.clear()
        got = self.call("zorivu_analyze_table", path=table, aggregations=COUNT, limit=-1, headerRow="x")
        self.assertIn("`headerRow`", got["err"])  # the first failing key in reading order decides


if __name__ == "__main__":
    unittest.main()
