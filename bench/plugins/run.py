#!/usr/bin/python3
"""bench/plugins: installing and listing plugins through `ambrel-desktop --headless`, beside the
shell tools that do the same work, in one run (warm page cache, sides alternating, medians):

  1. plugins_install_from_folder of a 50 MB plugin of 2,000 files in 100 folders, against
     `cp -r` of the folder plus `openssl dgst -sha256` of every copied file;        target <= 2x
  2. plugins_list with five installed plugins of 5,000 files each, warm (digests cached), against
     `find DIR -printf '%s %T@ %C@ %i\\n' | openssl dgst -sha256` over the five install folders;
                                                                                     target <= 1.5x
  3. the first plugins_list of a fresh program (no digest cached), against `openssl dgst -sha256`
     of all their files;                                                              target <= 1.3x

The digests of the yardstick are openssl's, which uses the processor's SHA instructions as the
program does (Debian's sha256sum does not, and would flatter any digest).

    bench/plugins/run.py [--bin build/bin/ambrel-desktop] [--repeat 7]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "e2e"))
import headless  # noqa: E402

HOOKS = {"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "true"}]}]}}


def make_plugin(folder, name, files, folders, size):
    """A plugin with hooks (so listing digests it) and `files` files of `size` bytes."""
    (folder / ".ambrel-plugin").mkdir(parents=True)
    (folder / ".ambrel-plugin" / "plugin.json").write_text(json.dumps({"name": name, "version": "1.0.0"}))
    (folder / "hooks").mkdir()
    (folder / "hooks" / "hooks.json").write_text(json.dumps(HOOKS))
    block = bytes(range(256)) * (size // 256 + 1)
    for n in range(files):
        sub = folder / f"d{n % folders:03}"
        sub.mkdir(exist_ok=True)
        (sub / f"f{n:05}.bin").write_bytes(block[n % 256:n % 256 + size])


def timed(fn):
    start = time.perf_counter()
    value = fn()
    return time.perf_counter() - start, value


def shell(script, cwd):
    subprocess.run(["/bin/sh", "-c", script], cwd=cwd, check=True, stdout=subprocess.DEVNULL)


def ok(session, cmd, args=None):
    msg = session.call(cmd, args, timeout=600)
    if "err" in msg:
        sys.exit(f"{cmd}: {msg['err']}")
    return msg["ok"]


def ratio(ours, theirs):
    return statistics.median(ours) / statistics.median(theirs)


def report(label, ours, theirs, target):
    r = ratio(ours, theirs)
    print(f"{label:<44} ours {statistics.median(ours) * 1000:9.1f} ms   tool {statistics.median(theirs) * 1000:9.1f} ms"
          f"   ratio {r:5.2f}x (target <= {target}x)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build/bin/ambrel-desktop")
    ap.add_argument("--repeat", type=int, default=7)
    opts = ap.parse_args()
    os.environ["AMBREL_BIN"] = os.path.abspath(opts.bin)
    home = headless.Home()
    try:
        src = home.root / "src"
        big = src / "big"
        make_plugin(big, "big", 2000, 100, 25 * 1024 * 1024 // 1000)
        listed = []
        for n in range(5):
            listed.append(src / f"many{n}")
            make_plugin(listed[-1], f"many{n}", 5000, 100, 2048)
        store = home.home / ".ambrel" / "plugins" / "cache" / "local"
        copy = home.root / "copy"

        s = headless.Session(home=home)
        ok(s, "plugins_install_from_folder", {"path": str(big)})
        install, by_hand = [], []
        for _ in range(opts.repeat):
            t, _ = timed(lambda: ok(s, "plugins_install_from_folder", {"path": str(big)}))
            install.append(t)
            shutil.rmtree(copy, ignore_errors=True)
            t, _ = timed(lambda: shell(
                f"cp -r '{big}' '{copy}' && find '{copy}' -type f -exec openssl dgst -sha256 {{}} + >/dev/null",
                home.root))
            by_hand.append(t)
        for folder in listed:
            ok(s, "plugins_install_from_folder", {"path": str(folder)})
        s.close()
        # Digests are kept only for trees that have been still for 2 s.
        time.sleep(2.5)
        dirs = " ".join(f"'{store / f'many{n}' / '1.0.0'}'" for n in range(5))

        warm, find = [], []
        cold, sums = [], []
        s = headless.Session(home=home)
        ok(s, "plugins_list")
        for _ in range(opts.repeat):
            t, _ = timed(lambda: ok(s, "plugins_list"))
            warm.append(t)
            t, _ = timed(lambda: shell(f"find {dirs} -printf '%s %T@ %C@ %i\\n' | openssl dgst -sha256", home.root))
            find.append(t)
        s.close()
        for _ in range(opts.repeat):
            fresh = headless.Session(home=home)
            fresh.call("bench_ready")  # unknown: answered once the program is up, caches nothing
            t, _ = timed(lambda: ok(fresh, "plugins_list"))
            cold.append(t)
            fresh.close()
            t, _ = timed(lambda: shell(f"find {dirs} -type f -exec openssl dgst -sha256 {{}} + > /dev/null", home.root))
            sums.append(t)

        report("install 50 MB / 2,000 files", install, by_hand, 2)
        report("list 5 x 5,000 files, warm", warm, find, 1.5)
        report("list 5 x 5,000 files, first of a program", cold, sums, 1.3)
    finally:
        home.cleanup()


if __name__ == "__main__":
    main()
