#!/usr/bin/env python3
"""npm-installs eslint into DIR once, for the post-edit check tests. Without npm it exits 77
(skipped); a failed install fails, so the check's eslint cases never pass unseen.

  fetch_eslint.py DIR PACKAGE
"""
import os
import shutil
import subprocess
import sys


def main():
    directory, package = sys.argv[1], sys.argv[2]
    if os.path.exists(os.path.join(directory, "node_modules", ".bin", "eslint")):
        return 0
    if not shutil.which("npm"):
        print("npm is not installed; the eslint cases will skip")
        return 77
    os.makedirs(directory, exist_ok=True)
    r = subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--prefix", directory, package], timeout=170)
    if r.returncode != 0 or not os.path.exists(os.path.join(directory, "node_modules", ".bin", "eslint")):
        print(f"npm install of {package} failed (status {r.returncode})")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
