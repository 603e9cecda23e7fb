#!/usr/bin/env python3
"""xdotool's press of the quick-input shortcut to the quick-input window mapped, side by side with
xdotool mapping a plain window of the bench's own, on one X display (Xvfb and openbox). The
program runs once (its page registers the shortcut through WebDriver); the clock starts just
before xdotool does and stops once the window is viewable. Sides alternate.

Usage: run.py --bin <ambrel-desktop> [--runs N]"""

import argparse
import ctypes
import importlib.util
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import desktop  # noqa: E402
from desktop import wait_for  # noqa: E402


def first_paint_module():
    """bench/first_paint's look at an X display (its Screen), shared rather than copied."""
    spec = importlib.util.spec_from_file_location("first_paint", os.path.join(HERE, "..", "first_paint", "run.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


FIRST_PAINT = first_paint_module()
SHORTCUT = "CmdOrControl+Alt+K"


def viewable(screen, w):
    attrs = FIRST_PAINT.WindowAttributes()
    return bool(screen.x.XGetWindowAttributes(screen.dpy, w, ctypes.byref(attrs))) and \
        attrs.map_state == FIRST_PAINT.IS_VIEWABLE


def timed(screen, argv, env, window_of, timeout=10):
    started = time.monotonic()
    subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while time.monotonic() - started < timeout:
        w = window_of()
        if w and viewable(screen, w):
            return time.monotonic() - started
        time.sleep(0.001)
    raise RuntimeError(f"{argv[0]}: nothing mapped within {timeout} s")


class PlainWindow:
    """An unmapped top-level window of the bench's own, through Xlib."""

    def __init__(self, screen):
        x = self.x = screen.x
        self.dpy = screen.dpy
        x.XCreateSimpleWindow.restype = ctypes.c_ulong
        x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                          ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
        x.XUnmapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.id = x.XCreateSimpleWindow(self.dpy, screen.root, 660, 968, 600, 132, 0, 0, 0xFFFFFF)
        x.XFlush(self.dpy)

    def unmap(self):
        self.x.XUnmapWindow(self.dpy, self.id)
        self.x.XSync(self.dpy, 0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--runs", type=int, default=20)
    a = ap.parse_args()
    session = desktop.Session(a.bin)
    display, wd = session.display, session.wd
    screen = FIRST_PAINT.Screen(display.name)
    env = dict(os.environ, DISPLAY=display.name)
    ours, plain = [], []
    try:
        wait_for(lambda: wd.invoke("plugin:window|is_visible", {"label": "main"}) == ["ok", True], 30)
        answer = wd.invoke("register_global_shortcut", {"action": "quick-input", "accelerator": SHORTCUT})
        if answer != ["ok", None]:
            raise RuntimeError(f"register_global_shortcut: {answer}")
        own = PlainWindow(screen)

        def quick_input():
            found = display.run("xdotool", "search", "--name", "^Schnelleingabe$").split()
            return int(found[0]) if found else None

        quick_id = None
        for _ in range(a.runs):
            wd.invoke("hide_quick_input")
            if quick_id:
                wait_for(lambda: not viewable(screen, quick_id), 5, 0.005)
            # No pause between the chord's keys (xdotool waits 12 ms by default): the press is timed, not
            # xdotool's typing.
            ours.append(timed(screen, ["xdotool", "key", "--delay", "0", "ctrl+alt+k"], env,
                              lambda: quick_id or quick_input()))
            quick_id = quick_id or quick_input()
            own.unmap()
            plain.append(timed(screen, ["xdotool", "windowmap", str(own.id)], env, lambda: own.id))
    finally:
        screen.close()
        session.close()
    o, p = statistics.median(ours), statistics.median(plain)
    print(f"shortcut press to quick input mapped: ambrel-desktop {o * 1000:.1f} ms, xdotool mapping a plain "
          f"window {p * 1000:.1f} ms, ratio {o / p:.2f}x (median of {a.runs}, alternating; target <= 2x)")


if __name__ == "__main__":
    main()
