"""Screenshots in the real program under Xvfb with two device pixels per page unit: a red box
placed on the main page comes back cropped, scaled and at its place in the window shot."""

import base64
import os
import struct
import sys
import zlib

# Set before the session starts, so the program (started by WebKitWebDriver) inherits it.
os.environ["GDK_SCALE"] = "2"

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import desktop  # noqa: E402
from desktop import wait_for  # noqa: E402

RED = (255, 0, 0)


def decode_png(data):
    """(width, height, rows of (r, g, b) tuples) of an 8-bit RGB or RGBA PNG without interlace."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0, header
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        previous = line
    return width, height, rows


class CaptureTest(desktop.SessionCase):
    BINARY = os.environ["AMBREL_BIN"]

    def setUp(self):
        wait_for(lambda: self.wd.invoke("plugin:window|is_visible", {"label": "main"}) == ["ok", True], 15)
        self.wd.run("""
let box = document.getElementById('capture-box');
if (!box) {
  box = document.createElement('div');
  box.id = 'capture-box';
  box.style.cssText = 'position:fixed;left:10px;top:20px;width:300px;height:200px;background:#f00;' +
                      'z-index:2147483647;margin:0;border:0';
  document.body.appendChild(box);
}""")
        # Two frames, so the box is painted before a snapshot is asked for.
        self.wd.run_async("requestAnimationFrame(() => requestAnimationFrame(() => done()));")
        self.viewport = self.wd.run("return [window.innerWidth, window.innerHeight, window.devicePixelRatio];")

    def invoke(self, command, args=None):
        """["ok", reply, its keys in the order the answer had them] or ["err", text]."""
        return self.wd.run_async(
            "window.ambrel.invoke(arguments[0], arguments[1])"
            ".then(v => done(['ok', v, Object.keys(v)]), e => done(['err', e]));",
            command, args if args is not None else {})

    def shot(self, **extra):
        args = {"x": 10, "y": 20, "width": 300, "height": 200,
                "viewportWidth": self.viewport[0], "viewportHeight": self.viewport[1]}
        args.update(extra)
        return self.invoke("code_preview_screenshot", args)

    def test_the_box_comes_back_in_device_pixels(self):
        self.assertEqual(self.viewport[2], 2, "GDK_SCALE=2 gives two device pixels per page unit")
        status, reply, keys = self.shot()
        self.assertEqual(status, "ok", reply)
        self.assertEqual(keys, ["mediaType", "data", "width", "height", "sourceWidth", "sourceHeight",
                                       "scaled"])
        self.assertEqual((reply["mediaType"], reply["width"], reply["height"], reply["scaled"]),
                         ("image/png", 600, 400, False))
        self.assertEqual((reply["sourceWidth"], reply["sourceHeight"]), (600, 400))
        width, height, rows = decode_png(base64.b64decode(reply["data"], validate=True))
        self.assertEqual((width, height), (600, 400))
        off = sum(1 for row in rows for px in row if px != RED)
        self.assertEqual(off, 0, "every pixel of the crop is the box's red")

    def test_a_small_width_limit_is_raised_to_200(self):
        status, reply, _ = self.shot(maxWidth=50)
        self.assertEqual(status, "ok", reply)
        self.assertEqual((reply["width"], reply["height"], reply["sourceWidth"], reply["scaled"]),
                         (200, 133, 600, True))

    def test_the_window_shot_has_the_box_at_its_place(self):
        status, reply, keys = self.invoke("app_window_screenshot")
        self.assertEqual(status, "ok", reply)
        self.assertEqual(keys, ["mediaType", "data", "width", "height"])
        self.assertEqual((reply["width"], reply["height"]), (self.viewport[0] * 2, self.viewport[1] * 2))
        width, height, rows = decode_png(base64.b64decode(reply["data"], validate=True))
        self.assertEqual((width, height), (reply["width"], reply["height"]))
        self.assertEqual(rows[(20 + 100) * 2][(10 + 150) * 2], RED)
        self.assertEqual(rows[20 * 2][10 * 2], RED)
        self.assertNotEqual(rows[20 * 2 - 1][10 * 2 - 1], RED)
        self.assertNotEqual(rows[(20 + 200) * 2][(10 + 300) * 2], RED)

    def test_unfit_rectangles_are_refused(self):
        self.assertEqual(self.shot(width=1),
                         ["err", "Die Vorschau ist gerade nicht sichtbar. Bitte zuerst mit previewInSidebar öffnen."])
        self.assertEqual(self.shot(viewportWidth=1), ["err", "Das Fenster ist zu klein für einen Bildabgriff."])


if __name__ == "__main__":
    desktop.unittest_main()
