#!/usr/bin/python3
"""Pictures through the extraction command: a transparent PNG recognised on white, as a file and
as a zip entry, and a picture too large by its header refused before decoding."""

import os
import shutil
import struct
import subprocess
import sys
import zipfile
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "file_tools"))
from granted_session import GrantedFolderTest  # noqa: E402

OCR_NOTE = "Der Text stammt aus einer Texterkennung (OCR) der Seitenbilder"


def png_header_only(width, height):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(b"\0" * 16)) + chunk(b"IEND", b"")


class ExtractImages(GrantedFolderTest):
    @classmethod
    def setUpClass(cls):
        for program in ("gs", "tesseract"):
            if shutil.which(program) is None:
                print(f"{program} is missing: skipped")
                sys.exit(77)
        super().setUpClass()

    def transparent_png(self, name, words):
        """Black words on a fully transparent ground (gs pngalpha)."""
        ps = self.g / f"{name}.ps"
        ps.write_text(f"%!PS\n<< /PageSize [900 200] >> setpagedevice\n/Helvetica-Bold findfont 64 scalefont setfont\n"
                      f"40 70 moveto ({words}) show\nshowpage\n", encoding="latin-1")
        out = self.g / name
        subprocess.run(["gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pngalpha", "-r100",
                        f"-sOutputFile={out}", str(ps)], check=True)
        return out

    def test_transparent_picture_is_read_on_white(self):
        png = self.transparent_png("schild.png", "KLARE WORTE")
        doc = self.ok("zorivu_extract_file", path=str(png))
        self.assertEqual((doc["kind"], doc["ocr"], doc["truncated"]), ("image", True, False))
        self.assertIn("KLARE", doc["content"])
        self.assertIn("WORTE", doc["content"])
        self.assertTrue(doc["note"].startswith(OCR_NOTE), doc)
        pack = self.g / "bilder.zip"
        with zipfile.ZipFile(pack, "w") as z:
            z.write(png, "bild/schild.png")
        doc = self.ok("zorivu_extract_file", path=str(pack), mode="archiveEntry", entry="bild/schild.png")
        self.assertEqual((doc["kind"], doc["ocr"]), ("image", True))
        self.assertIn("WORTE", doc["content"])
        self.assertTrue(doc["note"].startswith(OCR_NOTE), doc)

    def test_oversized_picture_is_refused_by_its_header(self):
        big = self.g / "riesig.png"
        big.write_bytes(png_header_only(8001, 10000))
        e = self.err("zorivu_extract_file", path=str(big))
        self.assertIn("8001", e)
        ok = self.g / "klein.png"
        ok.write_bytes(png_header_only(2, 2))
        self.assertNotIn("8001", str(self.call("zorivu_extract_file", path=str(ok))))


if __name__ == "__main__":
    import unittest
    unittest.main()
