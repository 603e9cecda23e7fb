#!/usr/bin/python3
"""Fails when an #include "…" line in src/ runs the wrong way through the layers.

Usage: include_check.py <source dir>   (the folder that holds base/, platform/, …)

The layers, lowest first: base, platform, framework, the subsystems, the commands, app_shell.

- One folder, one room: the table names whole folders, each once. A piece that lower folders
  need moves to a folder of its own (or to base), so an entry "<folder>/<stem>" is refused.
  Every folder under the source dir must appear in the table, so a new one is placed on purpose.
- A file may include its own folder and every folder of a lower layer; an include never runs to
  a higher layer.
- Inside the subsystems layer the folders form one order: each may use only those listed before
  it. Two folders that use each other therefore always fail, whichever comes first.
- The commands layer holds every subsystem folder's IPC adapters: its files named
  "*_adapters.cpp" and the generated headers "ipc/<folder>.h" that declare them (they belong to
  <folder>; "ipc/doc_runtime_sessions.h" to doc_runtime). It sits above all subsystems and below
  app_shell: an adapter may include any subsystem's core, while a subsystem's core never
  includes another folder's adapters or their "ipc/" header.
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
        "workspace_core",
        "worktree_index",
        "agent_settings",
        "tool_output",
        "processes",
        "web_fetch",
        "computer_use",
        "update_and_reporting",
        "voice",
        "shell_ui",
        "mcp_names",
        "hook_policy",
        "plugins",
        "workspace_access",
        "assistant_memory",
        "agent_hooks",
        "file_history",
        "fs_records",
        "office_formats",
        "extraction",
        "documents",
        "file_tools",
        "preview_inspect",
        "os_services",
        "doc_runtime",
        "local_mcp",
        "model_access",
        "terminals",
        "preview_servers",
        "git",
        "github",
        "checkpoints",
        "agent_cli",
        "agent_config",
    ]),
    ("commands", []),
    ("app_shell", ["app_shell"]),
]

# The layer whose files are recognised by name rather than listed: the subsystems' adapters.
COMMANDS = "commands"
SUBSYSTEMS = "subsystems"
ADAPTER_SUFFIX = "_adapters.cpp"

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inc")


def table_problems(layers):
    """What is wrong with the table itself: part-of-a-folder entries, a folder named twice."""
    problems = []
    seen = set()
    for layer, folders in layers:
        for folder in folders:
            if "/" in folder:
                problems.append(f"the layer table entry {folder} names part of a folder: the table has one entry "
                                f"per folder; move the part that lower folders need to a folder of its own")
            if folder in seen:
                problems.append(f"the layer table names the folder {folder} twice")
            seen.add(folder)
    return problems


def folder_table(layers=None):
    """folder -> (layer index, layer name, position in its layer), and the commands layer's index."""
    table = {}
    commands_index = None
    for layer_index, (layer, folders) in enumerate(layers if layers is not None else LAYERS):
        if layer == COMMANDS:
            commands_index = layer_index
        for position, folder in enumerate(folders):
            table[folder] = (layer_index, layer, position)
    return table, commands_index


def is_adapter(rel_path):
    return os.path.basename(rel_path).endswith(ADAPTER_SUFFIX)


def included_module(target, including_file, table):
    """(folder, is_command) an include names, or None when it is a file beside the includer."""
    components = target.split("/")
    if len(components) == 1:
        return None
    if components[0] == "ipc":
        name = os.path.splitext(components[-1])[0]
        for folder in sorted(table, key=len, reverse=True):
            if name == folder or name.startswith(folder + "_"):
                return folder, True
        return "ipc/" + name, True
    if components[0] not in table and os.path.exists(os.path.join(os.path.dirname(including_file), target)):
        return None
    return components[0], is_adapter(target)


def described(folder, layer):
    return folder if folder == layer else f"{folder} ({layer})"


def placed(module, table, commands_index):
    """(layer index, layer name, position) of a file's module: a subsystem's adapters sit in the
    commands layer."""
    folder, is_command = module
    layer_index, layer, position = table[folder]
    if is_command and layer == SUBSYSTEMS and commands_index is not None:
        return commands_index, COMMANDS, 0
    return layer_index, layer, position


def rule_broken(source, target, table, commands_index):
    """The rule an include from module `source` to module `target` breaks, or None.

    A module is (folder, is_command)."""
    s_folder, t_folder = source[0], target[0]
    if s_folder == t_folder:
        return None
    if t_folder not in table:
        return f"{t_folder} is not in the layer table of tests/layers/include_check.py"
    s_layer, s_name, s_pos = placed(source, table, commands_index)
    t_layer, t_name, t_pos = placed(target, table, commands_index)
    if t_name == COMMANDS and s_name == SUBSYSTEMS:
        return (f"{s_folder} may not include the adapters of {t_folder}: a subsystem's core never includes "
                f"another folder's adapters or command frame")
    if t_layer > s_layer:
        return (f"{described(s_folder, s_name)} may not include {described(t_folder, t_name)}: "
                f"an include never runs to a higher layer")
    if t_layer == s_layer and s_name == SUBSYSTEMS and t_pos > s_pos:
        return (f"{s_folder} may not include {t_folder}: in the {s_name} layer a folder uses only those "
                f"declared before it")
    return None


def check(src_dir, layers=None):
    layers = layers if layers is not None else LAYERS
    problems = table_problems(layers)
    if problems:
        return problems
    table, commands_index = folder_table(layers)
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
            source = (folder, is_adapter(name))
            path = os.path.join(dirpath, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                for line_no, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = included_module(m.group(1), path, table)
                    if target is None:
                        continue
                    broken = rule_broken(source, target, table, commands_index)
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
