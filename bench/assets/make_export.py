#!/usr/bin/env python3
"""Writes a generated front-end export of about 20 MB (raw) into OUT_DIR for bench/assets: the kinds
and proportions of a single-page export — minified-looking script chunks, style sheets, pages,
JSON payloads, fonts, WebAssembly and small binary character maps. Deterministic: the same
folder every time."""

import os
import random
import sys

WORDS = ("function return const let var if else for while new this typeof null undefined true false "
         "async await import export default class extends super try catch finally throw switch case "
         "break continue object array string number length push map filter reduce forEach then "
         "props state value children render effect callback memo ref context dispatch action").split()


def js_chunk(r, size):
    out, n = [], 0
    idents = ["".join(r.choice("abcdefghijklmnopqrstuvwxyz_$") for _ in range(r.randint(1, 3))) for _ in range(400)]
    while n < size:
        kind = r.random()
        if kind < 0.45:
            tok = r.choice(WORDS)
        elif kind < 0.8:
            tok = r.choice(idents)
        elif kind < 0.9:
            tok = str(r.randint(0, 99999))
        else:
            tok = '"' + "".join(r.choice("abcdefghijklmnopqrstuvwxyz -/.") for _ in range(r.randint(3, 24))) + '"'
        sep = r.choice("(){}[];,.=:+-*&|!?<> ")
        out.append(tok + sep)
        n += len(tok) + 1
    return "".join(out)[:size]


def css(r, size):
    out, n = [], 0
    while n < size:
        rule = (f".c{r.randint(0, 5000):x}{{margin:{r.randint(0, 40)}px;color:#{r.randint(0, 0xffffff):06x};"
                f"display:{r.choice(['flex', 'grid', 'block', 'none'])}}}")
        out.append(rule)
        n += len(rule)
    return "".join(out)[:size]


def semi_random(r, size, repeat):
    """Bytes of which about `repeat` of the blocks repeat earlier ones (compressible in part)."""
    out = bytearray()
    blocks = []
    while len(out) < size:
        if blocks and r.random() < repeat:
            out += r.choice(blocks)
        else:
            b = r.randbytes(r.randint(16, 256))
            blocks.append(b)
            out += b
    return bytes(out[:size])


def main():
    out_dir = sys.argv[1]
    r = random.Random(0x616d6272)
    files = {}
    for i in range(128):
        files[f"_next/static/chunks/{i:03d}-{r.getrandbits(32):08x}.js"] = js_chunk(r, r.randint(20_000, 185_000)).encode()
    for i in range(7):
        files[f"_next/static/chunks/{r.getrandbits(32):08x}.css"] = css(r, r.randint(30_000, 100_000)).encode()
    for page in ("index", "404", "_not-found", "benchmark", "computer-use-glow", "computer-use-pill", "dictation",
                 "integrations", "panel", "quick-input"):
        body = "".join(f'<div class="c{r.randint(0, 999)}">{r.choice(WORDS)}</div>' for _ in range(300))
        files[f"{page}.html"] = (f'<!DOCTYPE html><html><head><script src="/_next/static/chunks/000.js"></script>'
                                 f'<script>self.__next_f.push([1,"{page}"])</script></head><body>{body}</body></html>'
                                 ).encode()
        files[f"{page}.txt"] = js_chunk(r, 8_000).encode()
    for i in range(20):
        files[f"_next/static/media/KaTeX_{i:02d}.woff2"] = r.randbytes(r.randint(20_000, 60_000))
        files[f"_next/static/media/KaTeX_{i:02d}.ttf"] = semi_random(r, r.randint(30_000, 90_000), 0.4)
    files["_next/static/media/tree-sitter.wasm"] = semi_random(r, 1_500_000, 0.5)
    files["tree-sitter/tree-sitter-bash.wasm"] = semi_random(r, 1_200_000, 0.5)
    for i in range(168):
        files[f"pdfjs/cmaps/Map-{i:03d}.bcmap"] = semi_random(r, r.randint(200, 12_000), 0.2)
    files["third-party-notices.json"] = ("[" + ",".join(
        f'{{"name":"pkg-{i}","license":"{r.choice(["MIT", "Apache-2.0", "BSD-3-Clause"])}","text":"{js_chunk(r, 400)}"}}'
        for i in range(1500)) + "]").encode()
    total = 0
    for key, data in sorted(files.items()):
        path = os.path.join(out_dir, key)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        total += len(data)
    print(f"make_export: {len(files)} files, {total} bytes")


if __name__ == "__main__":
    main()
