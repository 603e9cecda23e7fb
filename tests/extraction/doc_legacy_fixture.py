"""Writes Word 97-2003 documents for tests: a WordDocument stream (FIB and piece texts), a table
stream with the piece table, in a compound file from ole2_writer.

    from doc_legacy_fixture import word_file
    data = word_file([("Hallo ", True), ("Welt", False)], ccp_text=10)

A piece is (text, compressed): compressed pieces are stored in windows-1252, the others in
UTF-16LE. As a program it reads a JSON spec on standard input and writes the .doc to standard
output: {"pieces": [[text, compressed], ...], "ccp_text": n, "nfib": 193, "ident": 42476,
"table": "1Table" or "0Table", "decoy": true (the other table stream holds garbage), "prc": true
(a property record before the piece table), "clx": base64 (the Clx as given), "word_document":
base64 (the whole stream as given), "streams": {path: base64} (more streams)}.
"""

import base64
import json
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ole2_writer import compound_file  # noqa: E402

TEXT_AT = 1024  # piece texts start after the FIB


def word_streams(pieces, ccp_text=None, *, nfib=0x00C1, ident=0xA5EC, table="1Table", decoy=False, prc=False,
                 clx=None):
    body = b""
    cps = [0]
    descriptors = b""
    for text, compressed in pieces:
        data = text.encode("cp1252") if compressed else text.encode("utf-16-le")
        offset = TEXT_AT + len(body)
        fc = ((offset * 2) | 0x40000000) if compressed else offset
        descriptors += struct.pack("<HIH", 0, fc, 0)
        body += data
        cps.append(cps[-1] + len(text))
    if ccp_text is None:
        ccp_text = cps[-1]
    if clx is None:
        plc = b"".join(struct.pack("<I", cp) for cp in cps) + descriptors
        clx = (b"\x01" + struct.pack("<H", 3) + b"abc" if prc else b"") + b"\x02" + struct.pack("<I", len(plc)) + plc
    table_stream = b"\xAA" * 7 + clx  # the Clx need not start the stream

    fib = bytearray(TEXT_AT)
    struct.pack_into("<HH", fib, 0, ident, nfib)
    if table == "1Table":
        fib[11] |= 0x02
    struct.pack_into("<I", fib, 76, ccp_text)
    struct.pack_into("<II", fib, 418, 7, len(clx))
    streams = {"WordDocument": bytes(fib) + body, table: table_stream}
    if decoy:
        other = "0Table" if table == "1Table" else "1Table"
        streams[other] = b"\x03" * (7 + len(clx))
    return streams


def word_file(pieces, ccp_text=None, **options):
    return compound_file(word_streams(pieces, ccp_text, **options))


def main():
    spec = json.load(sys.stdin)
    options = {k: spec[k] for k in ("nfib", "ident", "table", "decoy", "prc") if k in spec}
    if "clx" in spec:
        options["clx"] = base64.b64decode(spec["clx"])
    streams = word_streams([tuple(p) for p in spec.get("pieces", [])], spec.get("ccp_text"), **options)
    if "word_document" in spec:
        streams["WordDocument"] = base64.b64decode(spec["word_document"])
    for path, value in spec.get("streams", {}).items():
        streams[path] = base64.b64decode(value)
    for path in spec.get("remove", []):
        streams.pop(path, None)
    sys.stdout.buffer.write(compound_file(streams))


if __name__ == "__main__":
    main()
