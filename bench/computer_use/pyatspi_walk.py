#!/usr/bin/python3
"""The element walk of bench_computer_use done in pyatspi: the first window of the process whose
pid is given, depth first, reading each element's role, name, states and extents, as the
program's walk does."""

import sys

import pyatspi


def walk(root):
    stack = [(root, 0)]
    seen = 0
    while stack:
        element, depth = stack.pop()
        seen += 1
        element.getRole()
        element.name
        element.getState()
        try:
            element.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        except NotImplementedError:
            pass
        if depth < 40:
            children = [element.getChildAtIndex(i) for i in range(element.childCount)]
            stack.extend((c, depth + 1) for c in reversed(children) if c is not None)
    return seen


def main():
    pid = int(sys.argv[1])
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.get_process_id() == pid:
            print(walk(app.getChildAtIndex(0)))
            return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
