#!/usr/bin/python3
"""tests/ mirrors src/: each folder of tests/ is named after the folder of src/ whose code its tests
test. Exempt are the folders that belong to no one folder: the shared helpers, the kit and the
suites that drive the whole program, the checks of the tree and the stand-in programs (fake_*).
Usage: tests_mirror.py <project root>; prints each folder out of place and fails if there is one."""

import os
import sys

SHARED = {"support", "e2e", "conformance", "layers", "build_tree", "commands"}


def unmirrored(root):
    """The folders of root/tests that have no namesake in root/src and are not exempt."""
    tests, src = os.path.join(root, "tests"), os.path.join(root, "src")
    return sorted(name for name in os.listdir(tests)
                  if os.path.isdir(os.path.join(tests, name))
                  and name not in SHARED and not name.startswith(("fake_", ".", "_"))
                  and not os.path.isdir(os.path.join(src, name)))


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    bad = unmirrored(argv[1])
    for name in bad:
        print(f"tests/{name}/ has no src/{name}/: a test belongs to the folder of the code it tests, "
              "a helper to tests/support/", file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
