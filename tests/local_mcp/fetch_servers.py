#!/usr/bin/env python3
"""npm-installs the MCP servers of the local MCP end-to-end tests (or, given bench/mcp_stdio, the
benchmark's SDK client) into DIR once, exactly as package-lock.json (beside this script, or in
LOCK_FOLDER) pins them. Without npm it exits 77
(skipped); a failed install fails, so the cases that run the servers never pass unseen.

  fetch_servers.py DIR [LOCK_FOLDER]

A folder whose copy of the lockfile equals the pinned one is left as it is; another lockfile
installs afresh. Packages' install scripts are not run: the servers need none.
"""
import filecmp
import shutil
import subprocess
import sys
from pathlib import Path


def installed(directory: Path, lock_folder: Path) -> bool:
    # Written only after a complete install, so an interrupted one installs again.
    stamp = directory / "installed-lock.json"
    return stamp.exists() and filecmp.cmp(stamp, lock_folder / "package-lock.json", shallow=False)


def main():
    directory = Path(sys.argv[1])
    lock_folder = Path(sys.argv[2]) if len(sys.argv) > 2 else Path(__file__).resolve().parent
    if installed(directory, lock_folder):
        return 0
    if not shutil.which("npm"):
        print("npm is not installed; the cases that run npm servers will skip")
        return 77
    shutil.rmtree(directory, ignore_errors=True)
    directory.mkdir(parents=True)
    for name in ("package.json", "package-lock.json"):
        shutil.copyfile(lock_folder / name, directory / name)
    r = subprocess.run(["npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund", "--prefix", str(directory)],
                       timeout=250)
    if r.returncode != 0:
        print(f"npm ci in {directory} failed (status {r.returncode})")
        return 1
    shutil.copyfile(lock_folder / "package-lock.json", directory / "installed-lock.json")
    return 0


if __name__ == "__main__":
    sys.exit(main())
