#!/usr/bin/python3
"""Reading images for the model through the real program, on fixtures that ImageMagick makes now:
scaling and re-encoding against ImageMagick's own triangle filter, byte-for-byte pass-through,
the limits, and the refusals."""

import base64
import os
import re
import shutil
import subprocess
import sys
import tempfile
import struct
import unittest
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "e2e"))
import headless  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from granted_session import GrantedFolderTest  # noqa: E402

TOO_BIG = ("Das Bild ist zu groß zum Verarbeiten (erlaubt sind höchstens 20000×20000 Pixel und 128 MB "
           "Arbeitsspeicher).")
UNSUPPORTED = "Die Datei ist kein unterstütztes Bild (unterstützt: JPEG, PNG, GIF, WebP, BMP, TIFF, EPS)."


def magick(*args):
    subprocess.run(["convert", *map(str, args)], check=True, stdout=subprocess.DEVNULL)


def png_file(path, width, height, channels):
    """A PNG of one flat colour written here, not by ImageMagick, whose policy caps the sides."""
    colour_type = {1: 0, 3: 2, 4: 6}[channels]
    row = b"\0" + b"\x80" * (width * channels)
    chunk = lambda kind, data: (struct.pack(">I", len(data)) + kind + data
                                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    header = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)
    Path(path).write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
                           + chunk(b"IDAT", zlib.compress(row * height, 1)) + chunk(b"IEND", b""))


def identify(path, fmt):
    return subprocess.run(["identify", "-format", fmt, str(path)], check=True, capture_output=True,
                          text=True).stdout


@unittest.skipUnless(shutil.which("convert") and shutil.which("identify") and shutil.which("compare"),
                     "ImageMagick is not installed")
class ReadImage(GrantedFolderTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.out = Path(tempfile.mkdtemp())

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.out)

    def read(self, path, **args):
        return self.s.call("zorivu_read_image", dict({"scope": "code", "path": str(path)}, **args), timeout=120)

    def ok(self, path, **args):
        answer = self.read(path, **args)
        self.assertIn("ok", answer, answer)
        return answer["ok"]

    def err(self, path, **args):
        answer = self.read(path, **args)
        self.assertIn("err", answer, answer)
        return answer["err"]

    def data_file(self, image, name):
        p = self.out / name
        p.write_bytes(base64.b64decode(image["data"], validate=True))
        return p

    def test_large_jpeg_is_scaled_like_a_triangle_filter_at_quality_82(self):
        src = self.g / "photo.jpg"
        magick("-size", "1000x750", "-seed", "7", "plasma:fractal", "-resize", "4000x3000!", "-quality", "92", src)
        image = self.ok(src)
        self.assertEqual(list(image), ["path", "name", "mediaType", "data", "width", "height", "sourceWidth",
                                       "sourceHeight", "size", "resized"])
        self.assertEqual((image["path"], image["name"], image["mediaType"]), (str(src), "photo.jpg", "image/jpeg"))
        self.assertEqual((image["width"], image["height"], image["sourceWidth"], image["sourceHeight"]),
                         (1568, 1176, 4000, 3000))
        self.assertEqual((image["size"], image["resized"]), (src.stat().st_size, True))
        ours = self.data_file(image, "ours.jpg")
        self.assertEqual(identify(ours, "%m %w %h %Q"), "JPEG 1568 1176 82")
        theirs = self.out / "theirs.jpg"
        magick(src, "-filter", "Triangle", "-resize", "1568x1176!", "-quality", "82", theirs)
        cmp = subprocess.run(["compare", "-metric", "PSNR", str(ours), str(theirs), "null:"], capture_output=True,
                             text=True)
        psnr = float(re.match(r"[0-9.inf]+", cmp.stderr.strip()).group(0))
        self.assertGreaterEqual(psnr, 30.0, cmp.stderr)
        # The longest edge asked for: 5000 counts as 3000, 0 as 1.
        big = self.ok(src, maxEdge=5000)
        self.assertEqual((big["width"], big["height"]), (3000, 2250))
        tiny = self.ok(src, maxEdge=0)
        self.assertEqual((tiny["width"], tiny["height"]), (1, 1))
        self.assertEqual(self.ok(src, maxEdge=None)["width"], 1568)

    def test_small_images_pass_through_byte_for_byte(self):
        cases = [("flat.png", "image/png", "1000x800"), ("flat.gif", "image/gif", "1000x800"),
                 ("flat.bmp", "image/bmp", "500x400"), ("flat.tiff", "image/tiff", "400x300"),
                 ("flat.webp", "image/webp", "1000x800"), ("flat.jpg", "image/jpeg", "1000x800")]
        for name, media, size in cases:
            with self.subTest(name=name):
                src = self.g / name
                magick("-size", size, "gradient:navy-orange", "-depth", "8", src)
                w, h = map(int, size.split("x"))
                self.assertLess(src.stat().st_size, 1 << 20)
                image = self.ok(src)
                self.assertEqual((image["mediaType"], image["width"], image["height"], image["resized"]),
                                 (media, w, h, False))
                self.assertEqual(base64.b64decode(image["data"]), src.read_bytes())
                self.assertEqual(subprocess.run(["cmp", str(src), str(self.data_file(image, name))]).returncode, 0)

    def test_larger_rasters_come_back_scaled_and_in_the_right_encoding(self):
        # (name, convert arguments, media type out, colour check of the result)
        # Red on the left, blue on the right (the gradient runs top to bottom before the turn).
        across = lambda w, h: ["-size", f"{h}x{w}", "gradient:red-blue", "-rotate", "-90"]
        cases = [("wide.png", across(5000, 1), "image/png", (1568, 1)),
                 ("tall.png", across(3000, 4000), "image/png", (1176, 1568)),
                 ("wide.bmp", across(2000, 100), "image/jpeg", (1568, 78)),
                 ("wide.gif", across(2000, 100), "image/jpeg", (1568, 78)),
                 ("wide.tiff", across(2000, 100), "image/jpeg", (1568, 78)),
                 ("wide.webp", across(2000, 100), "image/jpeg", (1568, 78))]
        for name, args, media, size in cases:
            with self.subTest(name=name):
                src = self.g / name
                magick(*args, src)
                image = self.ok(src)
                self.assertEqual((image["mediaType"], (image["width"], image["height"]), image["resized"]),
                                 (media, size, True))
                out = self.data_file(image, name + ".out")
                self.assertEqual(identify(out, "%w %h"), f"{size[0]} {size[1]}")
                # The left end stays red, the right end blue: the picture was scaled, not lost.
                left = identify(out, "%[fx:int(255*p{0,0}.r)] %[fx:int(255*p{0,0}.b)]").split()
                right = identify(out, f"%[fx:int(255*p{{{size[0] - 1},0}}.r)] %[fx:int(255*p{{{size[0] - 1},0}}.b)]")
                self.assertGreater(int(left[0]), 200, left)
                self.assertLess(int(left[1]), 60, left)
                self.assertLess(int(right.split()[0]), 60, right)

    def test_eps_is_always_encoded_anew_as_png(self):
        # An EPSI preview of 80×40 in 1-bit rows of 0xAA (a column pattern), and one of 2000×20.
        def epsi(width, height):
            row = b"% " + b"AA" * (width // 8)
            return b"\n".join([b"%!PS-Adobe-3.0 EPSF-3.0 EPSI", b"%%%%BoundingBox: 0 0 %d %d" % (width, height),
                               b"%%%%BeginPreview: %d %d 1 %d" % (width, height, height), *[row] * height,
                               b"%%EndPreview", b"showpage", b""])
        # (file, maxEdge, size sent, source size)
        cases = [("small.eps", epsi(80, 40), None, (80, 40), (80, 40)),
                 ("small.epsi", epsi(80, 40), 20, (20, 10), (80, 40)),
                 ("wide.eps", epsi(2000, 20), None, (1568, 16), (2000, 20))]
        for name, data, edge, size, source in cases:
            with self.subTest(name=name, maxEdge=edge):
                src = self.g / name
                src.write_bytes(data)
                image = self.ok(src, **({} if edge is None else {"maxEdge": edge}))
                self.assertEqual((image["mediaType"], image["resized"], image["size"]),
                                 ("image/png", True, len(data)))
                self.assertEqual(((image["width"], image["height"]), (image["sourceWidth"], image["sourceHeight"])),
                                 (size, source))
                out = self.data_file(image, name + ".png")
                self.assertEqual(identify(out, "%m %w %h"), f"PNG {size[0]} {size[1]}")

    def test_a_big_png_file_is_reencoded_as_png_without_scaling(self):
        src = self.g / "noise.png"
        magick("-size", "1000x800", "xc:", "+noise", "Random", "-depth", "8", src)
        self.assertGreater(src.stat().st_size, 1 << 20)
        image = self.ok(src)
        self.assertEqual((image["mediaType"], image["width"], image["height"], image["resized"]),
                         ("image/png", 1000, 800, True))
        out = self.data_file(image, "noise.out.png")
        same = subprocess.run(["compare", "-metric", "AE", str(src), str(out), "null:"], capture_output=True,
                              text=True)
        self.assertEqual(same.stderr.strip(), "0")

    def test_limits_are_refused_before_decoding(self):
        wide = self.g / "toowide.png"
        png_file(wide, 20001, 1, 1)
        self.assertEqual(self.err(wide), TOO_BIG)
        fits = self.g / "fits.png"
        png_file(fits, 20000, 1, 1)
        self.assertEqual(self.ok(fits)["width"], 1568)
        rgba = self.g / "rgba.png"
        png_file(rgba, 6000, 6000, 4)
        self.assertEqual(self.err(rgba), TOO_BIG)
        rgb = self.g / "rgb.png"
        png_file(rgb, 6000, 6000, 3)  # 108,000,000 bytes: within the memory limit
        self.assertEqual(self.ok(rgb)["sourceWidth"], 6000)

    def test_refusals(self):
        folder = self.g / "pictures"
        folder.mkdir()
        self.assertEqual(self.err(folder), "Pfad ist ein Ordner, keine Datei.")
        text = self.g / "notes.txt"
        text.write_text("just words\n")
        self.assertEqual(self.err(text), UNSUPPORTED)
        eps = self.g / "figure.dat"
        eps.write_bytes(b"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\nundefinedword\n")
        self.assertIn("EPS-Datei", self.err(eps))
        broken = self.g / "broken.png"
        broken.write_bytes(b"\x89PNG\r\n\x1a\n" + b"\0" * 40)
        self.assertTrue(self.err(broken).startswith("Das Bild konnte nicht gelesen werden: "))
        limit = 25165824
        exact = self.g / "exact.bin"
        exact.write_bytes(b"x" * limit)
        self.assertEqual(self.err(exact), UNSUPPORTED)
        over = self.g / "over.bin"
        over.write_bytes(b"x" * (limit + 1))
        self.assertEqual(self.err(over), f"Die Bilddatei ist zu groß ({limit + 1} Bytes); das Limit liegt bei "
                                         f"{limit} Bytes (24 MB).")

    def test_event_of_a_failed_read(self):
        text = self.g / "event.txt"
        text.write_text("words\n")
        self.assertEqual(self.err(text), UNSUPPORTED)
        event = self.s.wait_event(lambda e: e.get("event") == "zorivu-fs-event"
                                  and e["payload"].get("path") == str(text))["payload"]
        self.assertEqual((event["tool"], event["mutating"], event["ok"], event["error"]),
                         ("readImage", False, False, UNSUPPORTED))


if __name__ == "__main__":
    headless.unittest_main()
