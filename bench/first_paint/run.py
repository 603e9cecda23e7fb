#!/usr/bin/env python3
"""Start to the main window's map and first paint, side by side: the program against a bare
WebKitGTK window that shows the same built-in page at once. Each run gets an X display of
its own (Xvfb and openbox); each side keeps one home, warmed by a first run that is not counted.
The clock starts just before the process does. The
window counts as painted once rows across it show more than three colours.

Usage: run.py --bin <ambrel-desktop> --bare <bench_bare_window> --frontend <frontend folder> [--runs N]"""

import argparse
import ctypes
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
import desktop  # noqa: E402

TITLE = b"Ambrel"
IS_VIEWABLE = 2
Z_PIXMAP = 2
ROWS = 8


class WindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class Image(ctypes.Structure):
    pass


DESTROY = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(Image))
Image._fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                  ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_uint8)), ("byte_order", ctypes.c_int),
                  ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                  ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                  ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong),
                  ("obdata", ctypes.c_void_p), ("create_image", ctypes.c_void_p), ("destroy_image", DESTROY)]

ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)


class Screen:
    """A look at one X display through Xlib: the managed windows, whether one is viewable, and
    rows of what it shows."""

    def __init__(self, name):
        x = self.x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long,
                                         ctypes.c_long, ctypes.c_int, ctypes.c_ulong,
                                         ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
                                         ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                         ctypes.POINTER(ctypes.c_void_p)]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(WindowAttributes)]
        x.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                            ctypes.c_int, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                            ctypes.POINTER(ctypes.c_ulong)]
        x.XGetImage.restype = ctypes.POINTER(Image)
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        # A window that goes away between two requests is no reason to end.
        self.on_error = ERROR_HANDLER(lambda display, event: 0)
        x.XSetErrorHandler(self.on_error)
        self.dpy = x.XOpenDisplay(name.encode())
        if not self.dpy:
            raise RuntimeError("cannot open " + name)
        self.root = x.XDefaultRootWindow(self.dpy)
        self.clients_atom = x.XInternAtom(self.dpy, b"_NET_CLIENT_LIST", 0)

    def close(self):
        self.x.XCloseDisplay(ctypes.c_void_p(self.dpy))

    def managed(self):
        kind, fmt, n, after, data = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        if self.x.XGetWindowProperty(self.dpy, self.root, self.clients_atom, 0, 1024, 0, 33, ctypes.byref(kind),
                                     ctypes.byref(fmt), ctypes.byref(n), ctypes.byref(after), ctypes.byref(data)) != 0:
            return []
        if not data.value:
            return []
        ids = list(ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[:n.value])
        self.x.XFree(data)
        return ids

    def title(self, w):
        name = ctypes.c_char_p()
        if not self.x.XFetchName(self.dpy, w, ctypes.byref(name)) or not name.value:
            return b""
        value = name.value
        self.x.XFree(name)
        return value

    def viewable_titled(self, title):
        for w in self.managed():
            if self.title(w) != title:
                continue
            attrs = WindowAttributes()
            if self.x.XGetWindowAttributes(self.dpy, w, ctypes.byref(attrs)) and attrs.map_state == IS_VIEWABLE:
                return w, attrs.width, attrs.height
        return None

    def colours(self, w, width, height):
        """The distinct pixels of a few rows across the window, as it shows on the screen."""
        x, y, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
        self.x.XTranslateCoordinates(self.dpy, w, self.root, 0, 0, ctypes.byref(x), ctypes.byref(y), ctypes.byref(child))
        seen = set()
        for k in range(1, ROWS + 1):
            image = self.x.XGetImage(self.dpy, self.root, x.value, y.value + height * k // (ROWS + 1), width, 1,
                                     0xFFFFFFFF, Z_PIXMAP)
            if not image:
                continue
            row = ctypes.string_at(image.contents.data, image.contents.bytes_per_line)
            step = image.contents.bits_per_pixel // 8
            seen.update(row[i:i + step] for i in range(0, width * step, step * 4))
            image.contents.destroy_image(image)
        return len(seen)


def measure(argv, env, display, timeout=30):
    """(seconds to map, seconds to first paint) of the window titled Ambrel that argv shows."""
    screen = Screen(display.name)
    started = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    mapped = painted = None
    try:
        while painted is None and time.monotonic() - started < timeout:
            found = screen.viewable_titled(TITLE)
            if found:
                now = time.monotonic() - started
                mapped = mapped if mapped is not None else now
                if screen.colours(*found) > 3:
                    painted = now
            time.sleep(0.005)
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        screen.close()
    if painted is None:
        raise RuntimeError(f"{argv[0]}: no painted window within {timeout} s")
    return mapped, painted


def one_run(argv, home):
    display = desktop.Display()
    try:
        return measure(argv, desktop.app_env(display, home.path), display)
    finally:
        display.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--bare", required=True, help="the bench_bare_window program")
    ap.add_argument("--frontend", required=True)
    ap.add_argument("--runs", type=int, default=5)
    a = ap.parse_args()
    bare_argv = [a.bare, a.frontend]
    # One home for each side, warmed by a first run that is not counted: the font and shader
    # caches are built once, as on a machine where the program has run before.
    homes = {"bare": desktop.TempHome(), "ours": desktop.TempHome()}
    ours, bare = [], []
    try:
        for i in range(a.runs + 1):
            b = one_run(bare_argv, homes["bare"])
            o = one_run([a.bin], homes["ours"])
            if i:
                bare.append(b)
                ours.append(o)
    finally:
        for home in homes.values():
            home.close()
    for i, what in enumerate(("mapped", "first paint")):
        o = statistics.median(r[i] for r in ours)
        b = statistics.median(r[i] for r in bare)
        print(f"start to main {what}: ambrel-desktop {o:.2f} s, bare WebKitGTK {b:.2f} s, ratio {o / b:.2f}x "
              f"(median of {a.runs})")


if __name__ == "__main__":
    main()
