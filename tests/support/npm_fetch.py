"""npm-installs a package into a build folder once, for tests that compare with or read from it.

  fetch(directory, package, marker): `marker`, a path below `directory`, says it is already
  there. Without npm nothing is fetched (the checks that need it skip); a failed install is told.
"""
import os
import shutil
import subprocess


def fetch(directory, package, marker):
    if os.path.exists(os.path.join(directory, marker)):
        return 0
    if not shutil.which("npm"):
        print(f"npm is not installed; {package} is not fetched")
        return 0
    os.makedirs(directory, exist_ok=True)
    r = subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--prefix", directory, package], timeout=170)
    if r.returncode != 0 or not os.path.exists(os.path.join(directory, marker)):
        print(f"npm install of {package} failed (status {r.returncode})")
        return 1
    return 0
