"""Writes OLE2 compound files (version 3, 512-byte sectors) holding given streams, for test fixtures.

    from ole2_writer import compound_file
    data = compound_file({"WordDocument": b"...", "1Table": b"...", "__attach_version1.0_#00000000/x": b""})

Paths name streams below the root, storages joined by "/"; storages are made as the paths need them
(a key ending in "/" with the value None makes an empty storage). Streams below the mini-stream
cutoff go to the mini stream, as real writers do. As a program it reads a JSON object
{"streams": {path: base64 or null}, "version": 3 or 4} on standard input and writes the file to standard output.
"""

import base64
import json
import struct
import sys

MINI = 64
MINI_CUTOFF = 4096
FREE = 0xFFFFFFFF
END = 0xFFFFFFFE
FATSECT = 0xFFFFFFFD
DIFSECT = 0xFFFFFFFC
NOSTREAM = 0xFFFFFFFF


class _Node:
    def __init__(self, name, kind, data=b""):
        self.name = name
        self.kind = kind  # 1 storage, 2 stream, 5 root
        self.data = data
        self.children = {}
        self.index = 0
        self.left = self.right = self.child = NOSTREAM
        self.start = END


def _order(name):
    # The directory's order: shorter names first, then by upper-cased name.
    return (len(name.encode("utf-16-le")) // 2, name.upper())


def _balanced(nodes):
    """Makes a binary search tree of the sorted nodes; returns the root's index."""
    if not nodes:
        return NOSTREAM
    mid = len(nodes) // 2
    nodes[mid].left = _balanced(nodes[:mid])
    nodes[mid].right = _balanced(nodes[mid + 1:])
    return nodes[mid].index


def _pad(data, unit):
    return data + b"\0" * (-len(data) % unit)


def compound_file(streams, version=3):
    """Version 3 has 512-byte sectors, version 4 sectors of 4096 bytes."""
    SECTOR = 512 if version == 3 else 4096
    root = _Node("Root Entry", 5)
    for path, data in streams.items():
        parts = [p for p in path.split("/") if p]
        node = root
        for i, part in enumerate(parts):
            last = i == len(parts) - 1 and not path.endswith("/")
            if part not in node.children:
                node.children[part] = _Node(part, 2 if last else 1, data if last else b"")
            node = node.children[part]

    order = []

    def walk(node):
        node.index = len(order)
        order.append(node)
        for child in sorted(node.children.values(), key=lambda n: _order(n.name)):
            walk(child)

    walk(root)
    for node in order:
        node.child = _balanced(sorted(node.children.values(), key=lambda n: _order(n.name)))

    streams_ = [n for n in order if n.kind == 2]
    mini_stream = b""
    mini_fat = []
    for node in streams_:
        if 0 < len(node.data) < MINI_CUTOFF:
            node.start = len(mini_stream) // MINI
            count = (len(node.data) + MINI - 1) // MINI
            mini_fat += [node.start + k + 1 for k in range(count - 1)] + [END]
            mini_stream += _pad(node.data, MINI)

    sectors = []  # the regular sectors' contents, in order
    fat = []

    def place(data):
        if not data:
            return END
        first = len(sectors)
        chunk = _pad(data, SECTOR)
        count = len(chunk) // SECTOR
        for k in range(count):
            sectors.append(chunk[k * SECTOR:(k + 1) * SECTOR])
            fat.append(first + k + 1 if k + 1 < count else END)
        return first

    for node in streams_:
        if len(node.data) >= MINI_CUTOFF:
            node.start = place(node.data)
    root.start = place(mini_stream)
    mini_fat_bytes = b"".join(struct.pack("<I", v) for v in mini_fat)
    mini_fat_start = place(mini_fat_bytes)

    directory = b""
    for node in order:
        name = node.name.encode("utf-16-le")[:62]
        size = len(mini_stream) if node.kind == 5 else len(node.data)
        directory += struct.pack(
            "<64sHBBIII16sI8s8sIII",
            name + b"\0\0",
            len(name) + 2,
            node.kind,
            1,
            node.left,
            node.right,
            node.child,
            b"\0" * 16,
            0,
            b"\0" * 8,
            b"\0" * 8,
            node.start if size else END,
            size,
            0,
        )
    directory = _pad(directory, SECTOR)
    directory_start = place(directory)

    per = SECTOR // 4
    data_count = len(sectors)
    fat_count = difat_count = 0
    while True:
        need_fat = (data_count + fat_count + difat_count + per - 1) // per
        need_difat = max(0, (need_fat - 109 + per - 2) // (per - 1))
        if (need_fat, need_difat) == (fat_count, difat_count):
            break
        fat_count, difat_count = need_fat, need_difat
    fat_sectors = list(range(data_count, data_count + fat_count))
    difat_sectors = list(range(data_count + fat_count, data_count + fat_count + difat_count))
    fat += [FATSECT] * fat_count + [DIFSECT] * difat_count
    fat += [FREE] * (fat_count * per - len(fat))
    fat_bytes = b"".join(struct.pack("<I", v) for v in fat)
    for k in range(fat_count):
        sectors.append(fat_bytes[k * SECTOR:(k + 1) * SECTOR])
    rest = fat_sectors[109:]
    for k, sector in enumerate(difat_sectors):
        chunk = rest[k * (per - 1):(k + 1) * (per - 1)]
        chunk += [FREE] * (per - 1 - len(chunk))
        following = difat_sectors[k + 1] if k + 1 < len(difat_sectors) else END
        sectors.append(b"".join(struct.pack("<I", v) for v in chunk + [following]))

    header_difat = fat_sectors[:109] + [FREE] * (109 - min(109, len(fat_sectors)))
    header = struct.pack(
        "<8s16sHHHHH6sIIIIIIIII",
        b"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1",
        b"\0" * 16,
        0x3E,
        version,
        0xFFFE,
        9 if version == 3 else 12,
        6,
        b"\0" * 6,
        0 if version == 3 else len(directory) // SECTOR,
        fat_count,
        directory_start,
        0,
        MINI_CUTOFF,
        mini_fat_start if mini_fat else END,
        len(mini_fat_bytes) // SECTOR + (1 if len(mini_fat_bytes) % SECTOR else 0),
        difat_sectors[0] if difat_sectors else END,
        difat_count,
    ) + b"".join(struct.pack("<I", v) for v in header_difat)
    return _pad(header, SECTOR) + b"".join(sectors)


def main():
    spec = json.load(sys.stdin)
    streams = {p: (base64.b64decode(v) if v is not None else None) for p, v in spec["streams"].items()}
    sys.stdout.buffer.write(compound_file(streams, spec.get("version", 3)))


if __name__ == "__main__":
    main()
