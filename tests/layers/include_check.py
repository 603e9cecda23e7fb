#!/usr/bin/python3
"""Fails when an #include "…" line in src/ runs the wrong way through the layers, or when the
folders use each other in a circle.

Usage: include_check.py <source dir>            (the folder that holds base/, platform/, …)
       include_check.py --cycles <source dir>   the folder graph only

The layers, lowest first: base, platform, framework, the subsystems, commands, app_shell.

- One folder, one room: the table names whole folders, each once. A piece that lower folders
  need moves to a folder of its own (or to base), so an entry "<folder>/<stem>" is refused.
  Every folder under the source dir must appear in the table, so a new one is placed on purpose.
- A file may include its own folder and every folder of a lower layer; an include never runs to
  a higher layer.
- Inside the subsystems layer the folders form one order: each may use only those listed before
  it. Two folders that use each other therefore always fail, whichever comes first.
- The folder commands holds every IPC adapter, one folder per owner, and the generated headers
  "ipc/<owner>.h" that declare them belong to it: above all subsystems, below app_shell.
- The folder graph, counting every include of every file and without the table, has no cycle:
  a node is a folder of the source dir, and each owner's folder of commands is a node of its own.
"""

import os
import re
import sys

def read_layers(path):
    """The layer table of src/layers.txt: [(layer, [folders])], lowest first. A line that starts
    with blanks goes on with the layer above it."""
    layers = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            text = line.split("#", 1)[0].rstrip()
            if not text:
                continue
            if line[0].isspace():
                layers[-1][1].extend(text.split())
                continue
            name, _, folders = text.partition(":")
            layers.append((name.strip(), folders.split()))
    return layers


LAYERS = read_layers(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "layers.txt"))

SUBSYSTEMS = "subsystems"
COMMANDS = "commands"
# The generated declarations of the adapters: "ipc/<owner>.h".
IPC = "ipc"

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
    """folder -> (layer index, layer name, position in its layer)."""
    table = {}
    for layer_index, (layer, folders) in enumerate(layers if layers is not None else LAYERS):
        for position, folder in enumerate(folders):
            table[folder] = (layer_index, layer, position)
    return table


def included_folder(target, including_file, table):
    """The folder an include names, or None when it is a file beside the includer."""
    components = target.split("/")
    if len(components) == 1:
        return None
    if components[0] == IPC:
        return COMMANDS
    if components[0] not in table and os.path.exists(os.path.join(os.path.dirname(including_file), target)):
        return None
    return components[0]


def described(folder, layer):
    return folder if folder == layer else f"{folder} ({layer})"


def rule_broken(s_folder, t_folder, table):
    """The rule an include from folder `s_folder` to folder `t_folder` breaks, or None."""
    if s_folder == t_folder:
        return None
    if t_folder not in table:
        return f"{t_folder} is not in the layer table of tests/layers/include_check.py"
    s_layer, s_name, s_pos = table[s_folder]
    t_layer, t_name, t_pos = table[t_folder]
    if t_layer > s_layer:
        return (f"{described(s_folder, s_name)} may not include {described(t_folder, t_name)}: "
                f"an include never runs to a higher layer")
    if t_layer == s_layer and s_name == SUBSYSTEMS and t_pos > s_pos:
        return (f"{s_folder} may not include {t_folder}: in the {s_name} layer a folder uses only those "
                f"declared before it")
    return None


def includes(src_dir):
    """(path, line number, included text) of every #include "…" of every source file below src_dir."""
    for dirpath, dirnames, filenames in os.walk(src_dir):
        dirnames.sort()
        if os.path.relpath(dirpath, src_dir) == ".":
            continue
        for name in sorted(filenames):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(dirpath, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                for line_no, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if m:
                        yield path, line_no, m.group(1)


def check(src_dir, layers=None):
    layers = layers if layers is not None else LAYERS
    problems = table_problems(layers)
    if problems:
        return problems
    table = folder_table(layers)
    for entry in sorted(os.listdir(src_dir)):
        if os.path.isdir(os.path.join(src_dir, entry)) and entry not in table:
            problems.append(f"{os.path.join(src_dir, entry)}: the folder {entry} is not in the layer table")
    for path, line_no, target in includes(src_dir):
        folder = os.path.relpath(path, src_dir).split(os.sep)[0]
        if folder not in table:
            continue
        included = included_folder(target, path, table)
        if included is None:
            continue
        broken = rule_broken(folder, included, table)
        if broken:
            problems.append(f'{path}:{line_no}: #include "{target}": {broken}')
    return problems


def node_of_file(path, src_dir):
    """The graph node of a file: its folder, or commands/<owner> for an adapter's."""
    parts = os.path.relpath(path, src_dir).split(os.sep)
    if parts[0] == COMMANDS and len(parts) > 2:
        return f"{COMMANDS}/{parts[1]}"
    return parts[0]


def node_of_include(target, path, src_dir):
    """The graph node an include names, or None for a file beside the includer."""
    parts = target.split("/")
    if len(parts) == 1:
        return None
    if parts[0] == IPC:
        return f"{COMMANDS}/{os.path.splitext(parts[-1])[0]}"
    if parts[0] == COMMANDS and len(parts) > 2:
        return f"{COMMANDS}/{parts[1]}"
    if not os.path.isdir(os.path.join(src_dir, parts[0])) and \
            os.path.exists(os.path.join(os.path.dirname(path), target)):
        return None
    return parts[0]


def folder_cycles(src_dir):
    """One problem per circle of folders that use each other, each edge shown by its first include."""
    edges = {}
    for path, line_no, target in includes(src_dir):
        source = node_of_file(path, src_dir)
        included = node_of_include(target, path, src_dir)
        if included is None or included == source:
            continue
        edges.setdefault(source, {}).setdefault(included, f'{path}:{line_no}: #include "{target}"')
    # Tarjan's strongly connected components, iteratively; a component of two or more is a circle.
    index, low, on_stack, stack, components = {}, {}, set(), [], []
    for root in sorted(edges):
        if root in index:
            continue
        work = [(root, iter(sorted(edges.get(root, {}))))]
        index[root] = low[root] = len(index)
        stack.append(root)
        on_stack.add(root)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = len(index)
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(edges.get(child, {})))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    components.append(sorted(component))
    problems = []
    for component in sorted(components):
        members = set(component)
        lines = [f"the folders {', '.join(component)} use each other in a circle:"]
        for source in component:
            for included, where in sorted(edges[source].items()):
                if included in members:
                    lines.append(f"  {source} -> {included}: {where}")
        problems.append("\n".join(lines))
    return problems


def main():
    args = sys.argv[1:]
    cycles = args[:1] == ["--cycles"]
    if cycles:
        args = args[1:]
    if len(args) != 1:
        print("usage: include_check.py [--cycles] <source dir>", file=sys.stderr)
        return 2
    src_dir = args[0]
    if not os.path.isdir(os.path.join(src_dir, "base")):
        print(f"{src_dir} holds no base folder; is it the source dir?", file=sys.stderr)
        return 2
    problems = folder_cycles(src_dir) if cycles else check(src_dir)
    for p in problems:
        print(p)
    if problems:
        what = "circle(s) of folders" if cycles else "include(s) break the layer order"
        print(f"{len(problems)} {what}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
