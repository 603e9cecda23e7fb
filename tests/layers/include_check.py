#!/usr/bin/python3
"""Fails when an #include "…" line in src/ runs the wrong way through the layers.

Usage: include_check.py <source dir>   (the folder that holds base/, platform/, …)

A file may include its own folder and every folder of a lower layer. Inside the subsystems
layer the folders form one order: each may use only those listed before it. The generated
adapter headers "ipc/<folder>.h" belong to <folder>. Every folder under the source dir
must appear in the table, so a new one is placed on purpose.

A folder whose parts sit at different heights names those parts as "<folder>/<stem>": the
files <folder>/<stem>.* then take that entry's place, the folder's other files the folder's.
"""

import os
import re
import sys

# Lowest layer first. In the subsystems layer the list is also the order of use.
LAYERS = [
    ("base", ["base"]),
    ("platform", ["platform"]),
    ("framework", ["framework"]),
    ("subsystems", [
        "app_config",
        "checkpoints/worktree_index",
        "workspace_core",
        "agent_config/settings_files",
        "agent_hooks",
        "computer_use",
        "update_and_reporting",
        "voice",
        "shell_ui",
        "assistant_memory",
        "doc_runtime",
        "local_mcp",
        "preview_servers",
        "workspace_access",
        "file_history",
        "extraction",
        "documents",
        "file_tools",
        "preview_inspect",
        "os_services",
        "model_access",
        "terminals",
        "git",
        "checkpoints",
        "plugins",
        "agent_hooks/hook_runs",
        "agent_hooks/hook_adapters",
        "agent_cli",
        "agent_config",
    ]),
    ("app_shell", ["app_shell"]),
]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inc")


def folder_table():
    """folder -> (layer index, layer name, position in its layer)."""
    table = {}
    for layer_index, (layer, folders) in enumerate(LAYERS):
        for position, folder in enumerate(folders):
            table[folder] = (layer_index, layer, position)
    return table


def module_of(folder, rel_path, table):
    """The table entry a file belongs to: "<folder>/<stem>" when listed, else its folder."""
    components = rel_path.split("/")
    if len(components) == 2:
        stem = components[1].split(".")[0]
        if f"{folder}/{stem}" in table:
            return f"{folder}/{stem}"
    return folder


def included_folder(target, including_file, table):
    """The folder an include names, or None when it is a file beside the includer."""
    components = target.split("/")
    if len(components) == 1:
        return None
    if components[0] == "ipc":
        name = os.path.splitext(components[-1])[0]
        # ipc/doc_runtime_sessions.h belongs to doc_runtime, like its sources.
        for folder in sorted(table, key=len, reverse=True):
            if name == folder or name.startswith(folder + "_"):
                return folder
        return "ipc/" + name
    if components[0] not in table and os.path.exists(os.path.join(os.path.dirname(including_file), target)):
        return None
    return module_of(components[0], target, table)


def described(folder, layer):
    return folder if folder == layer else f"{folder} ({layer})"


def rule_broken(source, target, table):
    """The rule an include from folder `source` to folder `target` breaks, or None."""
    if source == target:
        return None
    if target not in table:
        return f"{target} is not in the layer table of tests/layers/include_check.py"
    s_layer, s_name, s_pos = table[source]
    t_layer, t_name, t_pos = table[target]
    if t_layer > s_layer:
        return (f"{described(source, s_name)} may not include {described(target, t_name)}: "
                f"an include never runs to a higher layer")
    if t_layer == s_layer and t_pos > s_pos:
        return (f"{source} may not include {target}: in the {s_name} layer a folder uses only those "
                f"declared before it")
    return None


def check(src_dir):
    table = folder_table()
    problems = []
    for entry in sorted(os.listdir(src_dir)):
        if os.path.isdir(os.path.join(src_dir, entry)) and entry not in table:
            problems.append(f"{os.path.join(src_dir, entry)}: the folder {entry} is not in the layer table")
    for dirpath, dirnames, filenames in os.walk(src_dir):
        dirnames.sort()
        rel = os.path.relpath(dirpath, src_dir)
        if rel == ".":
            continue
        folder = rel.split(os.sep)[0]
        if folder not in table:
            continue
        for name in sorted(filenames):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            source = module_of(folder, "/".join(rel.split(os.sep) + [name]), table)
            path = os.path.join(dirpath, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                for line_no, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = included_folder(m.group(1), path, table)
                    if target is None:
                        continue
                    broken = rule_broken(source, target, table)
                    if broken:
                        problems.append(f'{path}:{line_no}: #include "{m.group(1)}": {broken}')
    return problems


def main():
    if len(sys.argv) != 2:
        print("usage: include_check.py <source dir>", file=sys.stderr)
        return 2
    src_dir = sys.argv[1]
    if not os.path.isdir(os.path.join(src_dir, "base")):
        print(f"{src_dir} holds no base folder; is it the source dir?", file=sys.stderr)
        return 2
    problems = check(src_dir)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) break the layer order", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
