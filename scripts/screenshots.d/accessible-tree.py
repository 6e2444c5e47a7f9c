#!/usr/bin/python3
# The accessible objects of a running application as a screen reader sees them (AT-SPI),
# one line each: role, name, and whether it takes keyboard focus. Used by the desktop scene:
#   accessible-tree.py APPLICATION-NAME
import sys

import pyatspi


def walk(node, depth, out):
    try:
        role, name, states = node.getRoleName(), node.name, node.getState()
    except Exception:  # an object that went away while walking
        return
    focusable = states.contains(pyatspi.STATE_FOCUSABLE)
    out.append("  " * depth + f"{role}: {name!r}" + (" [focusable]" if focusable else ""))
    for i in range(node.childCount):
        walk(node.getChildAtIndex(i), depth + 1, out)


def main():
    desktop = pyatspi.Registry.getDesktop(0)
    lines = []
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == sys.argv[1]:
            walk(app, 0, lines)
    print("\n".join(lines))
    return 0 if lines else 1


sys.exit(main())
