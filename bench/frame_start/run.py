#!/usr/bin/env python3
"""Spawn to the main window mapped, side by side on one X display (Xvfb and openbox): the program
against WebKitGTK's own MiniBrowser on the same built-in page, each with a fresh home each start.
Starts alternate; the clock starts just before the process does and stops once its first
window is viewable.

Usage: run.py --bin <ambrel-desktop> --frontend <frontend folder> [--runs N]"""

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


def first_paint_module():
    """bench/first_paint's look at an X display (its Screen), shared rather than copied."""
    spec = importlib.util.spec_from_file_location("first_paint", os.path.join(HERE, "..", "first_paint", "run.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


FIRST_PAINT = first_paint_module()

MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"


def viewable_window(screen, before):
    """A managed window that was not there before the start and is viewable now."""
    for w in screen.managed():
        if w in before:
            continue
        attrs = FIRST_PAINT.WindowAttributes()
        if screen.x.XGetWindowAttributes(screen.dpy, w, ctypes.byref(attrs)) and attrs.map_state == FIRST_PAINT.IS_VIEWABLE:
            return w
    return None


def spawn_to_map(screen, argv, env, timeout=30):
    before = set(screen.managed())
    started = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while time.monotonic() - started < timeout:
            if viewable_window(screen, before):
                return time.monotonic() - started
            time.sleep(0.002)
        raise RuntimeError(f"{argv[0]}: no window mapped within {timeout} s")
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        # The window manager forgets the window before the next start.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and set(screen.managed()) - before:
            time.sleep(0.01)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--frontend", required=True)
    ap.add_argument("--runs", type=int, default=10)
    a = ap.parse_args()
    page = "file://" + os.path.join(os.path.realpath(a.frontend), "index.html")
    display = desktop.Display()
    screen = FIRST_PAINT.Screen(display.name)
    ours, browser = [], []
    try:
        for _ in range(a.runs):
            # Each side starts from a fresh home: neither finds caches of an earlier run.
            for side, argv in ((ours, [a.bin]), (browser, [MINIBROWSER, page])):
                home = desktop.TempHome()
                try:
                    side.append(spawn_to_map(screen, argv, desktop.app_env(display, home.path)))
                finally:
                    home.close()
    finally:
        screen.close()
        display.close()
    o, b = statistics.median(ours), statistics.median(browser)
    print(f"spawn to main mapped (fresh homes): ambrel-desktop {o:.3f} s, MiniBrowser {b:.3f} s, "
          f"ratio {o / b:.2f}x (median of {a.runs}, alternating; target <= 1.5x)")


if __name__ == "__main__":
    main()
