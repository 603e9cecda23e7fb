#!/usr/bin/python3
"""A new document of one kind (the argument: docx, xlsx, pptx or pdf), built by the real builders,
opened and converted by a headless office suite: what it shows must be what was asked for. Exits
77 when the suite, or its part for this kind, is not installed (it is optional and not installed by
tools/install-deps)."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

KIND = sys.argv[1]
OFFICE = shutil.which("soffice")
# The suite's part that opens each kind.
PART = {"docx": "libswlo.so", "xlsx": "libsclo.so", "pptx": "libsdlo.so", "pdf": "libsdlo.so"}[KIND]
if not OFFICE:
    print("no office suite installed", file=sys.stderr)
    sys.exit(77)
if not (Path(os.path.realpath(OFFICE)).parent / PART).exists():
    print(f"the office suite has no {PART} for {KIND}", file=sys.stderr)
    sys.exit(77)
if not shutil.which("pdftotext"):
    print("pdftotext is missing", file=sys.stderr)
    sys.exit(77)

TOOL = os.environ["AMBREL_BUILD_TOOL"]
MODELS = {
    "docx": {"blocks": [
        {"type": "heading", "text": "Bericht"},
        {"type": "numbered", "text": "eins"},
        {"type": "numbered", "text": "zwei"},
        {"type": "paragraph", "text": "dazwischen"},
        {"type": "numbered", "text": "wieder eins"},
        {"type": "bullet", "text": "Punkt"},
        {"type": "table", "rows": [["Name", "Ort"], ["Alexandra"]]},
    ]},
    "xlsx": {"sheets": [{"name": "Plan", "headerRow": True,
                         "rows": [["Wert", "Text"], [2, "zwei"], [3.5, "42"], ["=SUM(A2:A3)", None]],
                         "merges": ["A6:B6"], "freeze": "A2", "autofilter": "A1:B3"}]},
    "pptx": {"slides": [{"title": "Erste Folie", "bullets": ["Punkt eins"], "body": ["Text"]},
                        {"title": "Zweite Folie"}]},
    "pdf": {"blocks": [{"type": "heading", "text": "Bericht"}, {"type": "paragraph", "text": "Fließtext"}]},
}
# What the converted file shows, line by line, in order.
CONVERT = {"docx": "txt:Text", "xlsx": "csv", "pptx": "pdf", "pdf": "odg"}
EXPECTED = {
    "docx": ["Bericht", "1. eins", "2. zwei", "dazwischen", "1. wieder eins", "• Punkt", "Name", "Ort", "Alexandra"],
    "xlsx": ["Wert,Text", "2,zwei", "3.5,42", "5.5,"],
    "pptx": ["Erste Folie", "Punkt eins", "Text", "Zweite Folie"],
    "pdf": ["Bericht", "Fließtext"],
}


def main():
    work = Path(tempfile.mkdtemp(prefix="document-office-"))
    try:
        built = work / f"new.{KIND}"
        done = subprocess.run([TOOL, str(built)], input=json.dumps({"kind": KIND, **MODELS[KIND]}).encode(),
                              capture_output=True, timeout=120)
        if done.returncode != 0:
            print(f"build failed: {done.stdout!r} {done.stderr!r}", file=sys.stderr)
            return 1
        out = work / "out"
        env = dict(os.environ, HOME=str(work / "home"))
        converted = subprocess.run([OFFICE, "--headless", "--norestore", "--convert-to", CONVERT[KIND], "--outdir",
                                    str(out), str(built)], capture_output=True, timeout=240, env=env)
        results = list(out.glob("new.*")) if out.exists() else []
        if converted.returncode != 0 or not results:
            print(f"the office suite could not open the file: {converted.stdout!r} {converted.stderr!r}",
                  file=sys.stderr)
            return 1
        result = results[0]
        if result.suffix == ".pdf":
            text = subprocess.run(["pdftotext", str(result), "-"], capture_output=True, check=True).stdout.decode()
        elif result.suffix == ".odg":
            text = subprocess.run(["unzip", "-p", str(result), "content.xml"], capture_output=True,
                                  check=True).stdout.decode()
            text = "\n".join(part for part in (p.split(">")[-1] for p in text.split("</text:")) if part.strip())
        else:
            text = result.read_text(encoding="utf-8-sig")
        lines = [line.strip() for line in text.splitlines() if line.strip()]
        at = 0
        for want in EXPECTED[KIND]:
            while at < len(lines) and lines[at] != want:
                at += 1
            if at == len(lines):
                print(f"'{want}' not shown in order; the suite shows: {lines}", file=sys.stderr)
                return 1
            at += 1
        print(f"{KIND}: the office suite shows {lines}")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
