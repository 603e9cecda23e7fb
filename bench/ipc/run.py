#!/usr/bin/env python3
"""IPC from a page, side by side: the median of sequential `linux_session_type` calls
through the program's bridge against a bare custom-scheme echo in the same WebKitGTK, and
a 150 MB raw answer against the bare echo of the same number of bytes. With --transports,
first the ways a large raw answer can travel, measured in one bare web view (transports.cpp).

Usage: run.py --bin <ambrel-desktop> --fixture <gtk_fixture_app> [--transports <ipc_transports>]
              [--calls N] [--rounds N]"""

import argparse
import json
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
import desktop  # noqa: E402

BIG = 150 * 1024 * 1024


def bridge_median(wd, calls):
    return wd.run_async("""
(async () => {
  // The page clock is coarse: time batches of ten calls and take the median batch.
  const times = [];
  for (let i = 0; i < arguments[0] / 10; i++) {
    const t0 = performance.now();
    for (let k = 0; k < 10; k++) await window.ambrel.invoke('linux_session_type');
    times.push((performance.now() - t0) / 10);
  }
  times.sort((a, b) => a - b);
  done(times[times.length >> 1]);
})();""", calls)


def bridge_big(wd):
    # One transfer first, as the bare echo's page has made its calls before its big one; then the
    # fixture makes its copy of the bytes before the clock starts, as the bare echo holds its bytes
    # ready: the call times the bridge's transfer alone.
    return wd.run_async("""
window.ambrel.invoke('big', {size: arguments[0]}).then(() => window.ambrel.invoke('big_prepare', {size: arguments[0]})).then(() => {
  const t0 = performance.now();
  return window.ambrel.invoke('big', {size: arguments[0]}).then(buf => done([performance.now() - t0, buf.byteLength]));
});""", BIG)


def print_transports(program, env):
    out = subprocess.run([program], env=env, capture_output=True, text=True, timeout=900).stdout.splitlines()
    t = json.loads(out[0])
    reads = json.loads(out[1])["chunk_reads"]
    base = t["memory"]
    print("150 MB raw answer, median of 5, by transport (page reads arrayBuffer() | as a stream):")
    for name, key in (("scheme, one memory stream with its length", "memory"),
                      ("scheme, a stream of 1 MiB chunks", "chunks"),
                      ("loopback HTTP, one-time path", "loopback")):
        print(f"  {name:44s} {t[key]:6.0f} ms | {t[key + '_streamed']:6.0f} ms   "
              f"({base / t[key]:.2f}x | {base / t[key + '_streamed']:.2f}x of the first)")
    for n in (2, 3, 4):
        print(f"  {f'loopback HTTP, {n} ranges side by side':44s} {'':6s}    | {t[f'ranges{n}']:6.0f} ms   "
              f"({'':4s}  | {base / t[f'ranges{n}']:.2f}x of the first; "
              f"{t[f'ranges{n}'] / t['loopback_streamed']:.2f}x of one stream)")
    print(f"  (WebKit asked the chunked stream for {', '.join(f'{n} x {c} bytes' for c, n in reads.items())})")
    print("by size, scheme | loopback, ms: " +
          ", ".join(f"{kib} KiB {s:.0f} | {l:.0f}" for kib, (s, l) in t["sizes"].items()))
    print(f"small scheme call median: {t['small']:.3f} ms")
    print("150 MB raw answer over loopback, the program's endpoint against a libsoup server of the bench's own "
          "(same bytes, median of 5, streamed):")
    for name, ours, soup in (("whole", "ours_whole", "soup_whole"), ("4 pieces side by side", "ours_pieces",
                                                                    "soup_pieces")):
        print(f"  {name:22s} ours {t[ours]:6.0f} ms | libsoup {t[soup]:6.0f} ms   ratio {t[ours] / t[soup]:.2f}x "
              f"(target <= 1.0x)")


def bare_run(env, calls):
    out = subprocess.run(["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "bare_echo.py"), str(calls),
                          str(BIG)], env=env, capture_output=True, text=True, timeout=600)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--fixture", required=True)
    ap.add_argument("--transports")
    ap.add_argument("--calls", type=int, default=10000)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    display = desktop.Display()
    home = desktop.TempHome()
    env = desktop.app_env(display, home.path)
    try:
        if a.transports:
            print_transports(a.transports, env)
        # The sides take turns, each in a fresh process, so that a change in the machine's load
        # falls on both; the medians of the rounds are compared.
        bare_small, bare_big, ours_small, ours_big = [], [], [], []
        for _ in range(a.rounds):
            bare = bare_run(env, a.calls)
            bare_small.append(bare["median"])
            bare_big.append(bare["big"])
            wd = desktop.WebDriver(a.bin, ["--automation"], env)
            try:
                ours_small.append(bridge_median(wd, a.calls))
            finally:
                wd.close()
            # The program has no command that answers 150 MB, so the fixture app on the same
            # back end gives the bytes.
            wd = desktop.WebDriver(a.fixture, ["--automation"], env)
            try:
                ours_big.append(bridge_big(wd)[0])
            finally:
                wd.close()
        small, small_bare = statistics.median(ours_small), statistics.median(bare_small)
        big, big_bare = statistics.median(ours_big), statistics.median(bare_big)
        print(f"linux_session_type median: {small:.3f} ms, bare echo {small_bare:.3f} ms, "
              f"ratio {small / small_bare:.2f}x (goal <= 1.1x; median of {a.rounds} alternating rounds)")
        print(f"150 MB raw answer: {big:.0f} ms, bare echo {big_bare:.0f} ms, "
              f"ratio {big / big_bare:.2f}x (goal <= 400 ms; median of {a.rounds} alternating rounds)")
    finally:
        display.close()
        home.close()


if __name__ == "__main__":
    main()
