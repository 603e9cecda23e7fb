"""Only the GTK back end may know how it marks its windows: dialogs, menus and their tests
find a window by label through the list the back end installs, never through object data."""
import os
import sys

ROOT = os.environ["AMBREL_SOURCE_DIR"]
KEY = "ambrel-" + "window-label"  # split, so this file does not name it
ALLOWED = os.path.join(ROOT, "src", "framework", "gtk") + os.sep
SOURCES = (".c", ".cc", ".cpp", ".h", ".hpp", ".py", ".js", ".ts", ".html", ".cmake", ".txt", ".sh")

found = []
for top in ("src", "tests", "tools", "frontend", "bench"):
    for folder, dirs, files in os.walk(os.path.join(ROOT, top)):
        dirs[:] = [d for d in dirs if d not in ("node_modules", ".git")]
        for name in files:
            path = os.path.join(folder, name)
            if path.startswith(ALLOWED) or not name.endswith(SOURCES):
                continue
            with open(path, "rb") as f:
                if KEY.encode() in f.read():
                    found.append(os.path.relpath(path, ROOT))

if found:
    print("the window label key is named outside src/framework/gtk:", *found, sep="\n  ")
    sys.exit(1)
print("the window label key stays inside src/framework/gtk")
