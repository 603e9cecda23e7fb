#!/usr/bin/python3
"""Reading a 4000x3000 JPEG for the model against ImageMagick's convert with the same filter,
edge and quality, side by side in one hyperfine run, warm cache. Prints the ratio ours/theirs
(target <= 1.5).

Usage: image_compare.py DRIVER   (the bench_image_driver of a release build)"""

import json
import subprocess
import sys
import tempfile
from pathlib import Path


def main():
    driver = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        src = Path(tmp) / "photo.jpg"
        subprocess.run(["convert", "-size", "1000x750", "-seed", "7", "plasma:fractal", "-resize", "4000x3000!",
                        "-quality", "92", str(src)], check=True)
        ours = f"{driver} {src} {tmp}/ours.jpg"
        theirs = f"convert {src} -filter Triangle -resize 1568x1568 -quality 82 {tmp}/theirs.jpg"
        out = Path(tmp) / "times.json"
        subprocess.run(["hyperfine", "--shell=sh", "--warmup", "2", "--runs", "10", "--export-json", str(out),
                        "-n", "ours", ours, "-n", "theirs", theirs],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        results = json.loads(out.read_text())["results"]
        o, t = results[0]["mean"], results[1]["mean"]
        print(f"  4000x3000 JPEG -> 1568 edge, q82   ours {o * 1000:8.1f} ms   theirs {t * 1000:8.1f} ms"
              f"   ratio {o / t:5.2f}")


if __name__ == "__main__":
    main()
