#!/usr/bin/python3
"""bench/docx_content: the content commands on a docx of 10,000 paragraphs made by python-docx,
each beside python-docx doing the same work on the same file, in one run (warm cache, warm helper,
sides alternating, medians; each side timed for its operation alone):

  1. reading the content (zorivu_read_document_content), against python-docx's load and a walk
     over every paragraph's text;                                           target <= 0.5x
  2. writing one paragraph (zorivu_write_document_content: the whole body part rewritten), against
     python-docx's load, setting that paragraph's text and save;            target <= 0.5x

Each side's output is compared: the texts read must equal python-docx's paragraph texts (the read
answers the first 5,000 blocks and says it was cut; it parses the whole body for that), and
after the writes python-docx must read from our file the same paragraphs as from its own, but for
the one written, which holds our last text.

    bench/docx_content/run.py [--bin build/bin/ambrel-desktop] [--repeat 7]
"""

import argparse
import json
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

PYTHON_SIDE = r"""
import sys, time, docx
path, op, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
for i in range(n):
    start = time.perf_counter()
    d = docx.Document(path)
    if op == "read":
        total = sum(len(p.text) for p in d.paragraphs)
    else:
        d.paragraphs[5000].text = "Neuer Text %d" % i
        d.save(path)
    print(time.perf_counter() - start, flush=True)
"""


PARAGRAPHS = r"""
import json, sys, docx
print(json.dumps([p.text for p in docx.Document(sys.argv[1]).paragraphs]))
"""


def paragraphs(path):
    out = subprocess.run(["/usr/bin/python3", "-c", PARAGRAPHS, str(path)], check=True, capture_output=True,
                         text=True).stdout
    return json.loads(out)


def block_texts(content):
    """The texts of the blocks of a read's answer, in order."""
    return [block["text"] for group in content.get("groups", []) for block in group.get("blocks", [])]


def python_docx(path, op, n=1):
    out = subprocess.run(["/usr/bin/python3", "-c", PYTHON_SIDE, str(path), op, str(n)], check=True,
                         capture_output=True, text=True).stdout
    return [float(x) for x in out.split()]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=None)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    if args.bin:
        os.environ["AMBREL_BIN"] = args.bin
    import docx
    home = headless.Home()
    try:
        folder = home.root / "G"
        session = headless.granted_session(home, folder)
        ours_path = folder / "gross.docx"
        d = docx.Document()
        for i in range(10_000):
            p = d.add_paragraph(f"Absatz {i}: ")
            p.add_run("fett ").bold = True
            p.add_run("und normal, ein wenig Text, damit jede Zeile etwas zu lesen hat.")
        d.save(ours_path)
        theirs_path = Path(tempfile.mkdtemp()) / "gross.docx"
        shutil.copy(ours_path, theirs_path)

        def ours_read():
            start = time.perf_counter()
            session.ok("zorivu_read_document_content", {"scope": "code", "path": str(ours_path)}, timeout=120)
            return time.perf_counter() - start

        def ours_write(i):
            start = time.perf_counter()
            session.ok("zorivu_write_document_content",
                       {"scope": "code", "path": str(ours_path), "blocks": [["p:5000", f"Neuer Text {i}"]]},
                       timeout=120)
            return time.perf_counter() - start

        read = session.ok("zorivu_read_document_content", {"scope": "code", "path": str(ours_path)}, timeout=120)
        expected = paragraphs(theirs_path)
        texts = block_texts(read)
        if texts != expected[:len(texts)] or (len(texts) < len(expected) and not read.get("truncated")):
            sys.exit(f"the texts read differ from python-docx's: {len(texts)} against {len(expected)}")
        print(f"{'texts read equal to python-docx':<40} {len(texts)} paragraphs of {len(expected)}"
              f"{' (the answer cut, as it says)' if read.get('truncated') else ''}")

        ours_read(), python_docx(theirs_path, "read")  # warm up both sides
        reads, their_reads, writes, their_writes = [], [], [], []
        for i in range(args.repeat):
            reads.append(ours_read())
            their_reads += python_docx(theirs_path, "read")
            writes.append(ours_write(i))
            their_writes += python_docx(theirs_path, "write")
        mine, its = paragraphs(ours_path), paragraphs(theirs_path)
        differing = [i for i in range(max(len(mine), len(its))) if i >= len(mine) or i >= len(its) or mine[i] != its[i]]
        if differing != [5000] or mine[5000] != f"Neuer Text {args.repeat - 1}":
            sys.exit(f"after the writes our file differs from python-docx's at {differing[:5]}")
        print(f"{'written file equal to python-docx':<40} but the written paragraph")
        report("read content of 10,000 paragraphs", reads, their_reads, 0.5)
        report("write one paragraph", writes, their_writes, 0.5)
        session.close()
    finally:
        home.cleanup()


if __name__ == "__main__":
    main()
