#!/usr/bin/python3
"""EPS pictures through the real program's image reader: a DOS EPS with a TIFF preview comes back
as that preview, an EPSI preview with half its data has a white lower half, a plain EPS is drawn by
Ghostscript at 150 dpi, and no render folder is left behind."""

import base64
import io
import os
import shutil
import struct
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "file_tools"))
from granted_session import GrantedFolderTest  # noqa: E402

from PIL import Image  # noqa: E402

PLAIN_EPS = (b"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 144 72\n"
             b"1 0 0 setrgbcolor 0 0 144 72 rectfill showpage\n%%EOF\n")


def tiff_bytes(width, height):
    image = Image.new("L", (width, height), 0)
    for x in range(width // 2, width):
        for y in range(height):
            image.putpixel((x, y), 255)
    out = io.BytesIO()
    image.save(out, format="TIFF")
    return out.getvalue()


def dos_eps(postscript, tiff):
    header = b"\xC5\xD0\xD3\xC6" + struct.pack("<6I", 30, len(postscript), 0, 0,
                                                30 + len(postscript), len(tiff)) + b"\xff\xff"
    return header + postscript + tiff


def epsi(rows):
    lines = [b"%!PS-Adobe-3.0 EPSF-3.0 EPSI", b"%%BoundingBox: 0 0 80 40", b"%%BeginPreview: 80 40 1 40"]
    lines += [b"% " + (b"00" if r % 2 == 0 else b"AA") * 10 for r in range(rows)]
    lines += [b"%%EndPreview", b"showpage", b""]
    return b"\n".join(lines)


class EpsPictures(GrantedFolderTest):
    def picture(self, name, data):
        path = self.g / name
        path.write_bytes(data)
        answer = self.ok("zorivu_read_image", path=str(path))
        self.assertEqual(answer["mediaType"], "image/png", answer)
        image = Image.open(io.BytesIO(base64.b64decode(answer["data"])))
        image.load()
        self.assertEqual((answer["width"], answer["height"]), image.size)
        return image

    def render_folders(self):
        folder = self.home.runtime / "dev.ambrel.desktop" / "eps"
        return sorted(p.name for p in folder.iterdir()) if folder.exists() else []

    def test_dos_eps_shows_its_tiff_preview(self):
        # The PostScript would draw 300×150 at 150 dpi: 144×72 is the preview's own size.
        image = self.picture("figure.eps", dos_eps(PLAIN_EPS, tiff_bytes(144, 72)))
        self.assertEqual(image.size, (144, 72))
        grey = image.convert("L")
        self.assertEqual((grey.getpixel((0, 0)), grey.getpixel((143, 71))), (0, 255))

    def test_epsi_with_half_its_data_has_a_white_lower_half(self):
        image = self.picture("half.epsi", epsi(20)).convert("L")
        self.assertEqual(image.size, (80, 40))
        self.assertEqual({image.getpixel((x, y)) for x in range(80) for y in range(20, 40)}, {255})
        self.assertEqual({image.getpixel((x, 0)) for x in range(80)}, {0})
        self.assertEqual([image.getpixel((x, 1)) for x in range(4)], [255, 0, 255, 0])

    @unittest.skipUnless(shutil.which("gs"), "gs is not installed")
    def test_plain_eps_is_drawn_at_150_dpi_and_its_folder_removed(self):
        image = self.picture("plain.eps", PLAIN_EPS).convert("RGB")
        self.assertEqual(image.size, (300, 150))
        self.assertEqual(image.getpixel((150, 75)), (255, 0, 0))
        self.assertEqual(self.render_folders(), [])


if __name__ == "__main__":
    result = unittest.main(exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.skipped and not result.testsRun - len(result.skipped) else 0)
