#!/usr/bin/env python3
# Prints, as JSON, the named cards (articles) and buttons that the running
# Paperwick exposes over AT-SPI: what a screen reader finds on the board.
import json
import sys
import time

import pyatspi


def walk(node, depth, out):
    if node is None or depth > 60:
        return
    try:
        role = node.getRoleName()
        name = node.name or ""
    except Exception:
        return
    if role in ("article", "push button", "toggle button", "table", "grid", "landmark", "heading") and name:
        out.append({"role": role, "name": name})
    for i in range(node.childCount):
        try:
            walk(node.getChildAtIndex(i), depth + 1, out)
        except Exception:
            pass


def main():
    deadline = time.time() + float(sys.argv[1] if len(sys.argv) > 1 else 20)
    found = []
    while time.time() < deadline:
        found = []
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and "paperwick" in (app.name or "").lower():
                walk(app, 0, found)
        if any(f["role"] == "article" for f in found):
            break
        time.sleep(0.5)
    json.dump(found, sys.stdout)


main()
