#!/usr/bin/python3
"""The scrubbing patterns read the same by PCRE2 (the program) and Python's re over a corpus of
paths, messages and Unicode edge texts: every pattern's matches agree byte for byte, and so does
a path redaction built on re. A HOME outside the usual homes is redacted too."""

import json
import os
import re
import subprocess
import sys

PROBE = os.environ["AMBREL_SCRUB_PROBE"]
HOME = "/srv/people/ann"

CORPUS = [
    "open /Users/someone/Documents/Report 7.docx: denied",
    "open /Users/someone/Report 7.docx failed",
    "C:\\Users\\someone\\x.tar.gz and D:/y.PDF",
    "see ~/notes/plan.md:12:4 or ~\\a\\b.rs:1:2",
    "https://x.example/Users/a/b.pdf rel/home/a ./tmp/b -/mnt/c ~/d",
    "\u00e9/home/u/x.md \u00a0/home/u/y.md \u3000/tmp/z.txt",
    "\u2003/private/var/x.json\u2003 then",
    "\\\\srv\\share\\dir\\file.docx",
    "file:///C:/a/b.csv file://x/y.zip",
    "/run/media/u/USB/p.mp4\n/var/folders/ab/c.log\r/Volumes/D/e.key",
    "/root/.ssh/id_rsa /var/home/u/notes.txt",
    HOME + "/secret.pdf and " + HOME + "x/other.pdf",
    "panic at /Users/someone/app/src/main.rs:10:5",
    "panic at [path].rs:10:5",
    "Failed to fetch",
    "Failed to fetch data",
    "Non-Error promise rejection captured with value: xyz",
    "[zorivu] Datei fehlt",
    "folder_missing: Ordner fehlt",
    "Unhandled rejection: error event from <img https://a.example/x.png>",
    "build \u0663\u0664\u0665\u0666 and 1234 and \uff11\uff12\uff13\uff14",
    "word\u00e9.pdf\u00e9 x.p\u00e9df .abcdefghi .tar.gz.",
    "network ui:click Network a1b2 build7777",
    "std::vector<int> a b",
    "GET get PROPFIND",
    "segment_1 seg.ment",
    "vector::_M_range_check: __n (which is 5) >= this->size() (which is 3)",
    "basic_string::substr: __pos (which is 10) > this->size() (which is 3)",
    "bad optional access then more",
    "   \t  ",
    "",
    "\ud7ff/home/\U0001f600/x.webm \U0001f600",
]


def to_bytes_offset(text, index):
    return len(text[:index].encode("utf-8"))


def main():
    env = dict(os.environ, HOME=HOME)
    listed = json.loads(subprocess.run([PROBE, "--patterns"], env=env, check=True, capture_output=True,
                                       text=True).stdout)
    compiled = [(name, re.compile(expression)) for name, expression in listed]
    if not any(HOME in expression for _, expression in listed) and "\\/srv\\/people\\/ann" not in listed[0][1]:
        print("the path pattern does not name HOME:", listed[0][1])
        return 1
    lines = "".join(json.dumps(t) + "\n" for t in CORPUS)
    answers = subprocess.run([PROBE], input=lines, env=env, check=True, capture_output=True,
                             text=True).stdout.splitlines()
    if len(answers) != len(CORPUS):
        print("probe answered", len(answers), "lines for", len(CORPUS))
        return 1
    path = compiled[0][1]
    extension = compiled[1][1]
    known = set("""pdf doc docx dot dotx odt rtf txt md pages xls xlsx xlsm ods csv tsv numbers ppt pptx odp key eml
                msg ics vcf png jpg jpeg gif webp heic tif tiff bmp svg eps mp3 m4a wav ogg webm mp4 mov zip rar
                7z tar gz json xml html htm log yaml yml toml js mjs cjs ts tsx jsx rs py go java rb php sh dmg
                exe msi app deb appimage""".split())
    assert len(known) == 75
    failures = 0
    for text, answer in zip(CORPUS, answers):
        got = json.loads(answer)
        for (name, pattern), spans in zip(compiled, got["matches"]):
            expected = [[to_bytes_offset(text, m.start()), to_bytes_offset(text, m.end())]
                        for m in pattern.finditer(text)]
            if expected != spans:
                print(f"{name} on {text!r}: re {expected}, program {spans}")
                failures += 1

        def token(m):
            whole = m.group(0)[len(m.group(1)):]
            kept = whole.rstrip()
            leaf = re.split(r"[/\\]", kept)[-1]
            ext = None
            for e in extension.finditer(leaf):
                if e.group(1).lower() in known:
                    ext = e.group(1).lower()
            return m.group(1) + ("[path]." + ext if ext else "[path]") + whole[len(kept):]

        reference = path.sub(token, text)
        if reference != got["redacted"]:
            print(f"redaction of {text!r}: re {reference!r}, program {got['redacted']!r}")
            failures += 1
    home_line = json.loads(answers[CORPUS.index(HOME + "/secret.pdf and " + HOME + "x/other.pdf")])
    if home_line["redacted"] != "[path].pdf":
        print("HOME not redacted:", home_line["redacted"])
        failures += 1
    print(f"{len(CORPUS)} texts, {len(compiled)} patterns, {failures} disagreements")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
