#!/usr/bin/python3
"""Fails when a file in src/ includes a header of another folder that is not part of that folder's
public face, or when a face names a header that is not there.

Usage: public_faces.py <source dir>   (the folder that holds base/, platform/, …)

- A folder's public face is the list under the heading "Public headers" of its README.md, one
  line per header: "- `name.h`: what it offers", the name relative to the README's folder. A
  subfolder may keep a README of its own; the folder's face is all of them together.
- An include of another folder's header must name a header of that folder's face; an include
  that reaches into another folder's internal/ always fails, listed or not.
- Every header a face lists exists, and none lives under internal/.
- Includes within a folder, of a file beside the includer, and of generated headers outside the
  source dir ("ipc/<owner>.h") are not faces' business.
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from include_check import includes  # noqa: E402

HEADING = re.compile(r"^(#+)\s*Public headers\s*$")
ANY_HEADING = re.compile(r"^(#+)\s")
ENTRY = re.compile(r"^\s*[-*]\s+`([^`]+)`")
INTERNAL = "internal"


def listed_headers(readme):
    """The headers listed under "Public headers" in one README: [(line number, name)]."""
    entries = []
    level = None
    with open(readme, encoding="utf-8") as f:
        for line_no, line in enumerate(f, 1):
            line = line.rstrip("\n")
            heading = HEADING.match(line)
            if heading:
                level = len(heading.group(1))
                continue
            other = ANY_HEADING.match(line)
            if other and level is not None and len(other.group(1)) <= level:
                level = None
            if level is None:
                continue
            entry = ENTRY.match(line)
            if entry:
                entries.append((line_no, entry.group(1)))
    return entries


def faces(src_dir):
    """folder -> set of public headers (paths as an include names them), and the problems of the
    lists themselves."""
    table, problems = {}, []
    for folder in sorted(os.listdir(src_dir)):
        root = os.path.join(src_dir, folder)
        if not os.path.isdir(root):
            continue
        face = table.setdefault(folder, set())
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            if "README.md" not in filenames:
                continue
            readme = os.path.join(dirpath, "README.md")
            for line_no, name in listed_headers(readme):
                header = os.path.relpath(os.path.normpath(os.path.join(dirpath, name)), src_dir)
                where = f"{readme}:{line_no}: {name}"
                if header.split(os.sep)[0] != folder:
                    problems.append(f"{where}: a face lists only headers of its own folder")
                elif INTERNAL in header.split(os.sep):
                    problems.append(f"{where}: a public header never lives under internal/")
                elif not os.path.isfile(os.path.join(src_dir, header)):
                    problems.append(f"{where}: the listed public header does not exist")
                else:
                    face.add(header.replace(os.sep, "/"))
    return table, problems


def check(src_dir):
    table, problems = faces(src_dir)
    for path, line_no, target in includes(src_dir):
        folder = os.path.relpath(path, src_dir).split(os.sep)[0]
        parts = target.split("/")
        if len(parts) < 2 or parts[0] not in table or parts[0] == folder:
            continue
        where = f'{path}:{line_no}: #include "{target}"'
        if INTERNAL in parts:
            problems.append(f"{where}: {folder} may not reach into {parts[0]}'s internal/: include a public header")
        elif target not in table[parts[0]]:
            problems.append(f"{where}: not a public header of {parts[0]} (its README.md lists them under "
                            f"\"Public headers\")")
    return problems


def main():
    if len(sys.argv) != 2:
        print("usage: public_faces.py <source dir>", file=sys.stderr)
        return 2
    src_dir = sys.argv[1]
    if not os.path.isdir(os.path.join(src_dir, "base")):
        print(f"{src_dir} holds no base folder; is it the source dir?", file=sys.stderr)
        return 2
    problems = check(src_dir)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) or face entries break the folders' public faces", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
