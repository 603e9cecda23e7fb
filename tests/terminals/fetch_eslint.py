#!/usr/bin/env python3
"""npm-installs eslint into DIR once, for the post-edit check tests. Without npm it exits 77
(skipped); a failed install fails, so the check's eslint cases never pass unseen.

  fetch_eslint.py DIR PACKAGE
"""
import os
import shutil
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import npm_fetch  # noqa: E402


def main():
    directory, package = sys.argv[1], sys.argv[2]
    if not shutil.which("npm") and not os.path.exists(os.path.join(directory, "node_modules", ".bin", "eslint")):
        print("npm is not installed; the eslint cases will skip")
        return 77
    return npm_fetch.fetch(directory, package, os.path.join("node_modules", ".bin", "eslint"))


if __name__ == "__main__":
    sys.exit(main())
