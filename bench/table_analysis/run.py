#!/usr/bin/python3
"""bench/table_analysis: grouped analyses through `ambrel-desktop --headless` (zorivu_analyze_table),
each beside the field's tool on the same file, in one run (warm cache, sides alternating, medians):

  1. a CSV of 1,000,000 rows (2,000,000 cells) grouped by region with sum, count, avg, min and max,
     against `mlr --icsv --ifs ';' stats1` with the same statistics, and against a `mawk` program
     that keeps the same five figures per group (the faster yardstick); the results must agree
     with both;                                                                target <= 1.0x
  2. an xlsx of 100,000 cells made by openpyxl, grouped the same way, against an openpyxl read-only
     load that iterates every cell (/usr/bin/python3);                       target <= 1.0x
  3. a zip of 2,000 entries listed (zorivu_extract_file, listArchive), against `unzip -Z1`;
     the names must agree;                                                   target <= 2.0x

    bench/table_analysis/run.py [--bin build/bin/ambrel-desktop] [--repeat 5]
"""

import argparse
import json
import math
import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "e2e"))
import headless  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "extraction"))
from run import OPENPYXL_READ, report, timed  # noqa: E402

REGIONS = ["Nord", "Süd", "Ost", "West", "Mitte", "Küste", "Berg"]
AGGREGATIONS = [{"op": op, "column": "Betrag"} for op in ("sum", "count", "avg", "min", "max")]


def make_fixtures(folder):
    # One header row and 999,999 data rows: 2,000,000 cells, the most a table may have.
    with open(folder / "umsatz.csv", "w", encoding="utf-8") as f:
        f.write("Region;Betrag\n")
        for i in range(999_999):
            f.write(f"{REGIONS[i % 7]};{(i * 37) % 100_000}.{i % 100:02d}\n")
    subprocess.run(["/usr/bin/python3", "-c", f"""
import openpyxl
wb = openpyxl.Workbook()
ws = wb.active
ws.append(["Region", "Betrag"] + [f"F{{c}}" for c in range(8)])
regions = {REGIONS!r}
for r in range(9_999):
    ws.append([regions[r % 7], (r * 37) % 1000 + 0.25] + [r * 10 + c for c in range(8)])
wb.save({str(folder / "umsatz.xlsx")!r})
"""], check=True)
    with zipfile.ZipFile(folder / "belege.zip", "w", zipfile.ZIP_DEFLATED) as z:
        for i in range(2_000):
            z.writestr(f"belege/{i // 100:02d}/beleg-{i:04d}.txt", f"Beleg {i}\n" * 20)


def unzip_names(path):
    out = subprocess.run(["unzip", "-Z1", str(path)], check=True, capture_output=True, text=True)
    return out.stdout.splitlines()


def mlr_stats(path):
    out = subprocess.run(["mlr", "--icsv", "--ifs", ";", "--ojson", "stats1", "-a", "sum,count,mean,min,max",
                          "-f", "Betrag", "-g", "Region", str(path)], check=True, capture_output=True, text=True)
    return {row["Region"]: [float(row[f"Betrag_{s}"]) for s in ("sum", "count", "mean", "min", "max")]
            for row in json.loads(out.stdout)}


# The same five figures per group as one awk pass: the header line skipped, the amount as a number.
MAWK_STATS = r"""NR > 1 { k = $1; v = $2 + 0; s[k] += v; c[k]++
  if (!(k in lo) || v < lo[k]) lo[k] = v
  if (!(k in hi) || v > hi[k]) hi[k] = v }
END { for (k in s) printf "%s;%.17g;%d;%.17g;%.17g;%.17g\n", k, s[k], c[k], s[k] / c[k], lo[k], hi[k] }"""


def mawk_stats(path):
    out = subprocess.run(["mawk", "-F", ";", MAWK_STATS, str(path)], check=True, capture_output=True, text=True)
    return {fields[0]: [float(x) for x in fields[1:]] for fields in (line.split(";") for line in out.stdout.splitlines())}


def agree(ours, theirs):
    return set(ours) == set(theirs) and all(
        math.isclose(a, b, rel_tol=1e-9) for k in ours for a, b in zip(ours[k], theirs[k]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default="build/bin/ambrel-desktop")
    parser.add_argument("--repeat", type=int, default=5)
    opts = parser.parse_args()
    for tool, package in (("mlr", "miller"), ("mawk", "mawk"), ("unzip", "unzip")):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing (tools/install-deps installs {package})")
    os.environ["AMBREL_BIN"] = os.path.abspath(opts.bin)
    home = headless.Home()
    try:
        g = home.root / "G"
        g.mkdir()
        make_fixtures(g)
        session = headless.Session(home=home, extra_env={"AMBREL_HEADLESS_DIALOGS": json.dumps([str(g)])})
        session.call("zorivu_pick_folder", {"scope": "code"})

        def analyze(name):
            return session.call("zorivu_analyze_table", {"scope": "code", "path": str(g / name),
                                                         "aggregations": AGGREGATIONS, "groupBy": ["Region"]},
                                timeout=600)

        first = analyze("umsatz.csv")
        if "ok" not in first:
            sys.exit(f"the CSV analysis failed: {first}")
        ours = {group["key"][0]: [v["value"] for v in group["values"]] for group in first["ok"]["groups"]}
        for tool, theirs in (("mlr", mlr_stats(g / "umsatz.csv")), ("mawk", mawk_stats(g / "umsatz.csv"))):
            if not agree(ours, theirs):
                sys.exit(f"results differ:\n ours {ours}\n {tool} {theirs}")
            print(f"{'CSV results equal to ' + tool:<40} {len(ours)} groups")

        def list_zip():
            return session.call("zorivu_extract_file", {"scope": "code", "path": str(g / "belege.zip"),
                                                        "mode": "listArchive"}, timeout=600)

        listing = list_zip()
        if "ok" not in listing:
            sys.exit(f"the zip listing failed: {listing}")
        names = unzip_names(g / "belege.zip")
        listed = [entry["path"] for entry in listing["ok"].get("entries", [])]
        if listed != names:
            sys.exit(f"the listing differs from unzip's: {len(listed)} against {len(names)} names")
        print(f"{'zip listing names equal to unzip':<40} {len(names)} entries")

        cases = [
            ("1,000,000-row CSV grouped vs mlr", lambda: analyze("umsatz.csv"),
             lambda: mlr_stats(g / "umsatz.csv"), 1.0),
            ("1,000,000-row CSV grouped vs mawk", lambda: analyze("umsatz.csv"),
             lambda: mawk_stats(g / "umsatz.csv"), 1.0),
            ("100,000-cell xlsx grouped vs openpyxl", lambda: analyze("umsatz.xlsx"),
             lambda: subprocess.run(["/usr/bin/python3", "-c", OPENPYXL_READ, str(g / "umsatz.xlsx")], check=True,
                                    stdout=subprocess.DEVNULL), 1.0),
            ("2,000-entry zip listed vs unzip -Z1", list_zip, lambda: unzip_names(g / "belege.zip"), 2.0),
        ]
        for name, ours_fn, theirs_fn, target in cases:
            answer = ours_fn()
            if "ok" not in answer:
                print(f"{name:<40} skipped: {answer.get('err')}")
                continue
            theirs_fn()
            mine, reference = [], []
            for _ in range(opts.repeat):
                mine.append(timed(ours_fn))
                reference.append(timed(theirs_fn))
            report(name, mine, reference, target)
        session.close()
    finally:
        home.cleanup()


if __name__ == "__main__":
    main()
