#!/usr/bin/env python3
"""The window screenshot, side by side: `app_window_screenshot` of the built-in main page at
1280 x 800, timed in the page from the call to its answer (through the IPC bridge, Base64 and
all), against a bare WebKitGTK window of the same page and size that takes the snapshot and
encodes it as PNG in process. Both run on one X display of their own; each round times 20
pictures a side after one that is not counted, and prints the medians and their ratio.

Usage: run.py --bin <ambrel-desktop> --bare <bench_bare_snapshot> --frontend <frontend folder>
              [--rounds N] [--shots N]"""

import argparse
import json
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
import desktop  # noqa: E402

WIDTH, HEIGHT = 1280, 800


def sized_main(wd):
    """Sets the main window's inner size to WIDTH x HEIGHT; the size the page then has."""
    desktop.wait_for(lambda: wd.invoke("plugin:window|is_visible", {"label": "main"}) == ["ok", True], 15)
    inner = None
    for _ in range(5):
        rect = wd.cmd("GET", "/window/rect")
        inner = wd.run("return [window.innerWidth, window.innerHeight];")
        if inner == [WIDTH, HEIGHT]:
            break
        wd.cmd("POST", "/window/rect", {"width": rect["width"] + WIDTH - inner[0],
                                        "height": rect["height"] + HEIGHT - inner[1]})
        wd.run_async("setTimeout(done, 300);")
    return inner


def ours(wd, shots):
    return wd.run_async("""
(async () => {
  const times = [];
  let answer = null;
  for (let i = 0; i <= arguments[0]; i++) {
    const t0 = performance.now();
    answer = await window.ambrel.invoke('app_window_screenshot');
    if (i > 0) times.push(performance.now() - t0);
  }
  done({ms: times, width: answer.width, height: answer.height, bytes: Math.floor(answer.data.length * 3 / 4)});
})().catch(e => done({error: String(e)}));""", shots)


def bare(program, frontend, size, shots, env):
    out = subprocess.run([program, frontend, str(size[0]), str(size[1]), str(shots + 1)], env=env,
                         capture_output=True, text=True, timeout=300)
    if out.returncode != 0:
        raise RuntimeError(f"bare snapshot failed: {out.stderr.strip()}")
    result = json.loads(out.stdout.strip().splitlines()[-1])
    result["ms"] = result["ms"][1:]
    return result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--bare", required=True)
    ap.add_argument("--frontend", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--shots", type=int, default=20)
    a = ap.parse_args()
    display = desktop.Display()
    home = desktop.TempHome()
    env = desktop.app_env(display, home.path)
    env.pop("GDK_SCALE", None)
    ratios = []
    try:
        for round_ in range(1, a.rounds + 1):
            wd = desktop.WebDriver(a.bin, ["--automation"], env)
            try:
                size = sized_main(wd)
                mine = ours(wd, a.shots)
            finally:
                wd.close()
            if "error" in mine:
                raise RuntimeError(f"app_window_screenshot failed: {mine['error']}")
            theirs = bare(a.bare, a.frontend, size, a.shots, env)
            m, t = statistics.median(mine["ms"]), statistics.median(theirs["ms"])
            ratios.append(m / t)
            print(f"round {round_}: app_window_screenshot {mine['width']}x{mine['height']} "
                  f"({mine['bytes']} PNG bytes) median {m:.1f} ms, bare snapshot + PNG "
                  f"{theirs['width']}x{theirs['height']} ({theirs['bytes']} bytes) median {t:.1f} ms, "
                  f"ratio {m / t:.2f}x")
        print(f"median ratio of {len(ratios)} rounds: {statistics.median(ratios):.2f}x (target <= 1.5x)")
    finally:
        display.close()
        home.close()


if __name__ == "__main__":
    main()
