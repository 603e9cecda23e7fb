#!/usr/bin/python3
"""gzip files through the real program's file-read tool (whole file): the text inside decoded by
its mark or the encoding detector, and a small file that inflates to 256 MiB cut to the reader's
2,000,000 characters."""

import gzip
import os
import sys
import unittest
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "file_tools"))
from granted_session import GrantedFolderTest  # noqa: E402

GERMAN = "Schöne Grüße aus München! Die Straße ist für alle da, sagte der Bäcker am Montag.\n"


def gzip_bomb(mib):
    packer = zlib.compressobj(9, zlib.DEFLATED, 16 + 15)
    block = b"a" * (1 << 20)
    out = [packer.compress(block) for _ in range(mib)]
    out.append(packer.flush())
    return b"".join(out)


class Gzip(GrantedFolderTest):
    def read(self, name, data):
        path = self.g / name
        path.write_bytes(data)
        return self.ok("zorivu_read_file", path=str(path), whole=True)

    def test_text_inside_is_decoded(self):
        for name, data in {
            "brief.txt.gz": GERMAN.encode("cp1252"),
            "utf16.gz": b"\xff\xfe" + GERMAN.encode("utf-16-le"),
            "plain.gz": GERMAN.encode("utf-8"),
        }.items():
            with self.subTest(name):
                r = self.read(name, gzip.compress(data))
                self.assertEqual((r["extracted"], r["kind"], r["content"], r["truncated"]), (True, "gz", GERMAN, False))

    def test_bomb_is_cut(self):
        r = self.read("bombe.gz", gzip_bomb(256))
        self.assertEqual((r["extracted"], r["kind"], r["truncated"]), (True, "gz", True))
        self.assertEqual(r["content"], "a" * 2_000_000)


if __name__ == "__main__":
    unittest.main()
