#!/usr/bin/env python3
"""Compares our URL parser and HTTP-scope matcher with urlpattern-polyfill under node.

  urlpattern_compare.py fetch DIR PACKAGE          npm-installs PACKAGE into DIR (once)
  urlpattern_compare.py compare DIR PROBE CASES    runs both over CASES; exit 77 skips
"""
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
import npm_fetch  # noqa: E402

SKIP = 77

NODE_SCRIPT = r"""
const { URLPattern } = require(process.argv[1] + "/node_modules/urlpattern-polyfill/dist/urlpattern.cjs");
const input = JSON.parse(require("fs").readFileSync(0, "utf8"));
// The HTTP plugin's preparation of a scope object before compiling it.
const patterns = input.patterns.map((text) => {
  const p = new URLPattern(text);
  return new URLPattern({
    protocol: p.protocol, username: p.username, password: p.password, hostname: p.hostname, port: p.port,
    pathname: p.pathname === "" || p.pathname === "/" ? "*" : p.pathname,
    search: p.search === "" ? "*" : p.search, hash: p.hash === "" ? "*" : p.hash,
  });
});
const out = input.urls.map((url) => {
  let href = null;
  try { href = new URL(url).href; } catch (e) { return { url, href, match: "0".repeat(patterns.length) }; }
  return { url, href, match: patterns.map((p) => (p.test(url) ? "1" : "0")).join("") };
});
process.stdout.write(JSON.stringify(out));
"""


def compare(directory, probe, cases_file):
    if not shutil.which("node") or not os.path.exists(
            os.path.join(directory, "node_modules", "urlpattern-polyfill")):
        print("node or urlpattern-polyfill missing: skipped")
        return SKIP
    patterns = subprocess.run([probe, "--patterns"], capture_output=True, text=True, check=True).stdout.split("\n")
    patterns = [p for p in patterns if p]
    with open(cases_file, encoding="utf-8") as f:
        ours = subprocess.run([probe], stdin=f, capture_output=True, text=True, check=True).stdout
    ours = [json.loads(line) for line in ours.splitlines()]
    theirs = subprocess.run(["node", "-e", NODE_SCRIPT, directory],
                            input=json.dumps({"patterns": patterns, "urls": [o["url"] for o in ours]}),
                            capture_output=True, text=True)
    if theirs.returncode != 0:
        print(theirs.stderr)
        return 1
    theirs = json.loads(theirs.stdout)
    bad = 0
    for o, t in zip(ours, theirs):
        if o != t:
            bad += 1
            print(f"differs: {o['url']!r}\n  ours:   {o}\n  theirs: {t}")
    allowed = sum(1 for o in ours if "1" in o["match"])
    print(f"{len(ours)} URLs x {len(patterns)} patterns, {allowed} allowed by some pattern, {bad} differ")
    return 1 if bad else 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "fetch":
        return npm_fetch.fetch(sys.argv[2], sys.argv[3], os.path.join("node_modules", "urlpattern-polyfill", "package.json"))
    if len(sys.argv) == 5 and sys.argv[1] == "compare":
        return compare(sys.argv[2], sys.argv[3], sys.argv[4])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
