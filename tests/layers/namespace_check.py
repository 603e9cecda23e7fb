#!/usr/bin/python3
"""A folder is a namespace: each named namespace a file of src/<folder>/ opens at the top level is
<folder> or nested in it (a subfolder may be a nested namespace, e.g. platform::process). Allowed
besides: anonymous namespaces; in src/commands/<owner>/ the adapters' `ipc` (the generated
declarations are ipc::<command>) and `commands`; and, anywhere, a block that only forward-declares
another folder's or library's types (`namespace framework { class App; }`), since it defines nothing.
Usage: namespace_check.py <src>; prints each namespace out of place and fails if there is one, or if
an entry of EXCEPTIONS is no longer needed (the list may only shrink)."""

import os
import re
import sys

# (folder, namespace) -> why it stays. An entry leaves the list when its namespace does, and none
# is added.
EXCEPTIONS = {}

SOURCE_SUFFIXES = (".h", ".cpp")
COMMANDS_NAMESPACES = {"ipc", "commands"}

_RAW_STRING = re.compile(r'R"([^(\s\\]{0,16})\(')
_OPEN_OR_BRACE = re.compile(r"\bnamespace\b\s*([A-Za-z_][\w:]*)?\s*(\{|=)|[{}]")
_DECLARATIONS = r"(?:\s|(?:class|struct|union)\s+\w+\s*;|enum\s+(?:class\s+)?\w+\s*(?::\s*[\w:]+\s*)?;)*"
_FORWARD_ONLY = re.compile(f"^{_DECLARATIONS}$")
_NESTED_FORWARD = re.compile(rf"\bnamespace\s+[\w:]+\s*\{{{_DECLARATIONS}\}}")


def forward_only(body):
    """Whether a namespace's body only forward-declares types, in nested namespaces too."""
    while (shorter := _NESTED_FORWARD.sub(" ", body)) != body:
        body = shorter
    return bool(_FORWARD_ONLY.match(body))


def code_only(text):
    """text without comments, string and character literals and preprocessor lines; line breaks kept."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c == "R" and (raw := _RAW_STRING.match(text, i)) and not (i and (text[i - 1].isalnum() or text[i - 1] == "_")):
            end = ")" + raw.group(1) + '"'
            j = text.find(end, raw.end())
            j = n if j < 0 else j + len(end)
            out.append('""' + "\n" * text.count("\n", i, j))
            i = j
        elif c == '"' or (c == "'" and not (i and text[i - 1].isdigit() and i + 1 < n and text[i + 1].isalnum())):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        elif c == "#" and text[text.rfind("\n", 0, i) + 1:i].strip() == "":
            j = i
            while True:
                k = text.find("\n", j)
                k = n if k < 0 else k
                if text[k - 1] == "\\":
                    j = k + 1
                    continue
                break
            out.append("\n" * text.count("\n", i, k))
            i = k
        else:
            out.append(c)
            i += 1
    return "".join(out)


def top_namespaces(text):
    """(name, line, defines) for each named namespace block opened outside every brace."""
    code = code_only(text)
    found, stack = [], []
    for match in _OPEN_OR_BRACE.finditer(code):
        token = match.group(0)
        if token == "{":
            stack.append(None)
        elif token == "}":
            if stack and (opened := stack.pop()):
                name, line, start = opened
                found.append((name, line, not forward_only(code[start:match.start()])))
        elif match.group(2) == "{":
            top = not stack and match.group(1)
            stack.append((match.group(1), code.count("\n", 0, match.start()) + 1, match.end()) if top else None)
    return found


def allowed(folder, name):
    first = name.split("::")[0]
    if folder == "commands":
        return first in COMMANDS_NAMESPACES
    return first == folder


def problems(src, exceptions=None):
    exceptions = EXCEPTIONS if exceptions is None else exceptions
    bad, used = [], set()
    for directory, dirs, files in os.walk(src):
        dirs.sort()
        for file in sorted(files):
            if not file.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(directory, file)
            relative = os.path.relpath(path, src)
            folder = relative.split(os.sep)[0]
            if folder == relative:
                continue
            with open(path, encoding="utf-8", errors="replace") as handle:
                opened = top_namespaces(handle.read())
            for name, line, defines in opened:
                if not defines or allowed(folder, name):
                    continue
                key = (folder, name.split("::")[0])
                if key in exceptions:
                    used.add(key)
                    continue
                wanted = "ipc or commands" if folder == "commands" else folder
                bad.append(f"src/{relative}:{line}: namespace {name} in src/{folder}/: "
                           f"a folder is a namespace, open {wanted} (or one nested in it)")
    for folder, name in sorted(set(exceptions) - used):
        bad.append(f"namespace {name} no longer opens in src/{folder}/: take it off the exceptions list")
    return bad


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    bad = problems(argv[1])
    for text in bad:
        print(text, file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
