"""Writes a tar archive with entries exactly as named (leading "/" and ".." kept), for the unpacking
tests. Usage: make_tar.py OUT.tar ENTRIES_JSON, the entries a JSON list of
{"name", "type": "file"|"dir"|"symlink"|"hardlink", "data", "mode", "target", "mtime"}."""

import io
import json
import sys
import tarfile

out, entries = sys.argv[1], json.loads(sys.argv[2])
with tarfile.open(out, "w", format=tarfile.GNU_FORMAT) as tar:
    for e in entries:
        info = tarfile.TarInfo(e["name"])
        info.mtime = e.get("mtime", 1700000000)
        info.mode = e.get("mode", 0o644)
        kind = e.get("type", "file")
        data = e.get("data", "").encode()
        if kind == "dir":
            info.type = tarfile.DIRTYPE
            info.mode = e.get("mode", 0o755)
        elif kind == "symlink":
            info.type = tarfile.SYMTYPE
            info.linkname = e["target"]
        elif kind == "hardlink":
            info.type = tarfile.LNKTYPE
            info.linkname = e["target"]
        else:
            info.size = len(data)
        tar.addfile(info, io.BytesIO(data) if kind == "file" else None)
