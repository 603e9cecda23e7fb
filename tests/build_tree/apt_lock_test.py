"""tools/fuzz runs install-deps under the apt lock the other install-deps runs take: a stand-in
install-deps, beside a copy of tools/fuzz, looks whether the lock is held while it runs."""

import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ["AMBREL_SOURCE_DIR"]
LOCK = "/tmp/apt.lock"

STAND_IN = f"""#!/usr/bin/env bash
if flock -n {LOCK} true; then echo free; else echo held; fi >"$(dirname "$0")/seen"
echo "$@" >>"$(dirname "$0")/seen"
exit 3
"""


class AptLockTest(unittest.TestCase):
    def test_fuzz_installs_its_packages_under_the_lock(self):
        tree = tempfile.mkdtemp(prefix="apt-lock-")
        self.addCleanup(shutil.rmtree, tree, True)
        os.makedirs(os.path.join(tree, "tools"))
        os.makedirs(os.path.join(tree, "fuzz", "corpus", "sample"))
        shutil.copy(os.path.join(SOURCE, "tools", "fuzz"), os.path.join(tree, "tools", "fuzz"))
        stand_in = os.path.join(tree, "tools", "install-deps")
        with open(stand_in, "w") as f:
            f.write(STAND_IN)
        os.chmod(stand_in, 0o755)
        # The stand-in fails, so the script stops before it builds anything.
        run = subprocess.run(["bash", os.path.join(tree, "tools", "fuzz"), "sample", "--seconds", "1"],
                             capture_output=True, text=True, timeout=600)
        self.assertEqual(run.returncode, 3, run.stderr)
        with open(os.path.join(tree, "tools", "seen")) as f:
            self.assertEqual(f.read().split("\n"), ["held", "fuzz", ""])


if __name__ == "__main__":
    unittest.main()
