#!/usr/bin/env python3
"""Generates the IPC command table and the per-owner adapter declarations from
src/app_shell/commands.list, and fails unless the list is complete and consistent."""

import argparse
import os
import re
import sys

# The folders that serve commands: one per owner, each holding that owner's adapters.
COMMANDS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "src", "commands")
# The key kinds: the C++ type a typed adapter receives, the ArgReader call that reads it and its
# optional form (None: the kind has no optional form), and the not-implemented path's ArgType. Paths
# are read as text; the kinds tell the conformance suite which keys name files.
KINDS = {
    "json": ("framework::JsonValue", "json", "opt_json", "Json"),
    "jsontext": ("std::string", "json_text", "opt_json_text", "Json"),
    "string": ("std::string", "string", "opt_string", "String"),
    "strings": ("std::vector<std::string>", "strings", "opt_strings", "Strings"),
    "path": ("std::string", "string", "opt_string", "String"),
    "paths": ("std::vector<std::string>", "strings", "opt_strings", "Strings"),
    "bool": ("bool", "boolean", "opt_bool", "Bool"),
    "u16": ("std::uint16_t", "u16", None, "U16"),
    "u32": ("std::uint32_t", "u32", "opt_u32", "U32"),
    "u64": ("std::uint64_t", "u64", "opt_u64", "U64"),
    "i64": ("std::int64_t", "i64", "opt_i64", "I64"),
    "f64": ("double", "f64", "opt_f64", "F64"),
    "bytes": ("std::vector<std::uint8_t>", "bytes", None, "Bytes"),
    "lane": ("std::string", "variant", "opt_variant", "Lane"),
    "variant": ("std::string", "variant", "opt_variant", "String"),
    "channel": ("framework::Channel", "channel", None, "Channel"),
    "scope": ("workspace_core::Scope", "scope", None, "Scope"),
}
FLAGS = {"impl", "queues", "raw", "recerr", "refuses", "window", "writes"}
# Key names that name a file or folder wherever they occur, so a new command's key of that name
# must be a `path`/`paths` key; the keys of these names that are something else, with what they are.
PATH_KEY_NAMES = {"path", "paths", "cwd", "root", "roots", "folder", "folders", "from", "to", "file",
                  "repoRoot", "source", "startAt", "candidates", "oldPath"}
NOT_PATHS = {
    ("global_config_list", "root"): "a configuration root name (zorv / vizari)",
    ("global_config_read", "root"): "a configuration root name",
    ("global_config_read", "folder"): "a skill folder name, one checked segment",
    ("global_config_skill_files", "root"): "a configuration root name",
    ("global_config_skill_files", "folder"): "a skill folder name, one checked segment",
    ("global_config_skill_read", "root"): "a configuration root name",
    ("global_config_skill_read", "folder"): "a skill folder name, one checked segment",
    ("doc_runtime_session_adopt", "from"): "a conversation id",
    ("doc_runtime_session_adopt", "to"): "a conversation id",
}
NAME_RE = re.compile(r"^[a-z_]{6,36}$")
KEY_RE = re.compile(r"^([A-Za-z][A-Za-z0-9]*)(\?)?:([a-z0-9]+)(?:\(([A-Za-z0-9_|-]+)\))?$")


def fail(msg):
    sys.exit(f"gen_command_table: {msg}")


def parse(path, owners):
    entries = []
    for lineno, line in enumerate(open(path, encoding="utf-8"), 1):
        line = line.rstrip("\n")
        if not line.strip() or line.startswith("#"):
            continue
        flags = set()
        fm = re.search(r"\[([a-z,]*)\]\s*$", line)
        if fm:
            flags = {f for f in fm.group(1).split(",") if f}
            line = line[: fm.start()]
        parts = line.split()
        if len(parts) < 4:
            fail(f"{path}:{lineno}: expected name, kind, owner and keys")
        name, kind, owner, keys = parts[0], parts[1], parts[2], parts[3:]
        if not NAME_RE.match(name):
            fail(f"{path}:{lineno}: bad command name {name!r}")
        if kind not in ("sync", "async"):
            fail(f"{path}:{lineno}: kind must be sync or async")
        if owner not in owners:
            fail(f"{path}:{lineno}: owner {owner!r} is not a folder of src/commands")
        if flags - FLAGS:
            fail(f"{path}:{lineno}: unknown flags {sorted(flags - FLAGS)}")
        args = []
        variants = {}
        if keys != ["-"]:
            for k in keys:
                km = KEY_RE.match(k)
                if not km or km.group(3) not in KINDS:
                    fail(f"{path}:{lineno}: bad key {k!r}")
                key, opt, kind_name = km.group(1), km.group(2) == "?", km.group(3)
                if opt and KINDS[kind_name][2] is None:
                    fail(f"{path}:{lineno}: key {key}: a {kind_name} key cannot be optional")
                if kind_name == "scope" and key != "scope":
                    fail(f"{path}:{lineno}: the scope is read from the key scope, not {key}")
                if (kind_name == "variant") != (km.group(4) is not None):
                    fail(f"{path}:{lineno}: key {key}: a variant key names its values, variant(a|b), and no other")
                if km.group(4) is not None:
                    variants[key] = km.group(4).split("|")
                args.append((key, opt, KINDS[kind_name][3], kind_name))
        entries.append(dict(name=name, kind=kind, owner=owner, args=args, variants=variants, flags=flags,
                            lineno=lineno))
    return entries


def check(entries, owners):
    names = [e["name"] for e in entries]
    if len(set(names)) != len(names):
        dup = sorted({n for n in names if names.count(n) > 1})
        fail(f"duplicate names {dup}")
    served = {e["owner"] for e in entries}
    for owner in sorted(set(owners) - served):
        fail(f"src/commands/{owner} serves no command of the list")
    for e in entries:
        # The document runtime answers every failure with its record; other commands may too.
        if "queues" in e["flags"] and e["kind"] != "async":
            fail(f"{e['name']}: only an asynchronous command can be started where it is dispatched (queues)")
        if "refuses" in e["flags"] and not typed(e):
            fail(f"{e['name']}: only an adapter that takes typed arguments can refuse before they are read (refuses)")
        if e["name"].startswith("doc_runtime_") and "recerr" not in e["flags"]:
            fail(f"{e['name']}: every doc_runtime_ command carries recerr")
        for key, _, _, reader in e["args"]:
            known = (e["name"], key) in NOT_PATHS
            if key in PATH_KEY_NAMES and reader not in ("path", "paths") and not known:
                fail(f"{e['name']}: key {key} names a file or folder: give it the reader path (paths for a "
                     f"list), or add it to NOT_PATHS with what it is")
            if known and reader in ("path", "paths"):
                fail(f"{e['name']}: key {key} is listed in NOT_PATHS but read as {reader}")
    for (name, key) in NOT_PATHS:
        if not any(e["name"] == name and any(k == key for k, *_ in e["args"]) for e in entries):
            fail(f"NOT_PATHS names {name} {key}, which the list does not have")


def command_folders(commands_dir):
    """The owner folders: every folder of src/commands."""
    if not os.path.isdir(commands_dir):
        fail(f"{commands_dir} is not a folder")
    return sorted(d for d in os.listdir(commands_dir) if os.path.isdir(os.path.join(commands_dir, d)))


CPP_KEYWORDS = {"default", "delete", "new", "class", "operator", "template", "this", "union", "register"}


def struct_name(command):
    return "".join(part.capitalize() for part in command.split("_"))


def member_name(key):
    name = re.sub(r"([A-Z])", lambda m: "_" + m.group(1).lower(), key)
    return name + "_" if name in CPP_KEYWORDS else name


def typed(e):
    """Whether the adapter takes its arguments as the command's struct."""
    return bool(e["args"]) and "impl" in e["flags"]


def member_type(kind, optional):
    cpp = KINDS[kind][0]
    return f"std::optional<{cpp}>" if optional else cpp


def values_name(key):
    """The array of a variant key's values in its struct's reader."""
    return f"k{key[0].upper()}{key[1:]}Values"


def read_call(key, kind, optional):
    method = KINDS[kind][2] if optional else KINDS[kind][1]
    if kind == "scope":
        return "workspace_core::read_scope_argument(a)"
    if kind == "lane":
        return f'a.{method}("{key}", kLanes)'
    if kind == "variant":
        return f'a.{method}("{key}", {values_name(key)})'
    return f'a.{method}("{key}")'


def struct_decl(e):
    name = struct_name(e["name"])
    members = "".join(f"  {member_type(kind, opt)} {member_name(k)};\n" for k, opt, _, kind in e["args"])
    keys = " ".join(f"{k}{'?' if opt else ''}:{kind}" + (f"({'|'.join(e['variants'][k])})" if kind == "variant" else "")
                    for k, opt, _, kind in e["args"])
    read = [f"inline base::Result<{name}> {name}::read(const framework::IpcInvocation& inv) {{",
            "  const framework::ArgReader a(inv);"]
    if any(kind == "lane" for _, _, _, kind in e["args"]):
        read.append('  static constexpr std::string_view kLanes[] = {"preview", "editor"};')
    for k, values in e["variants"].items():
        listed = ", ".join(f'"{v}"' for v in values)
        read.append(f"  static constexpr std::string_view {values_name(k)}[] = {{{listed}}};")
    for i, (k, opt, _, kind) in enumerate(e["args"]):
        read.append(f"  auto k{i} = {read_call(k, kind, opt)};")
        read.append(f"  if (!k{i}) return std::unexpected(std::move(k{i}).error());")
    def field(i, opt, kind):
        if kind != "json":
            return f"*std::move(k{i})"
        return f"framework::json_value(*std::move(k{i}))" if opt else f"framework::JsonValue{{*std::move(k{i})}}"
    fields = ", ".join(field(i, opt, kind) for i, (_, opt, _, kind) in enumerate(e["args"]))
    read += [f"  return {name}{{{fields}}};", "}"]
    return (f"// {e['name']}: {keys}\nstruct {name} {{\n{members}"
            f"  static base::Result<{name}> read(const framework::IpcInvocation& inv);\n}};\n" + "\n".join(read) + "\n")


def emit(entries, owners, out_dir):
    os.makedirs(os.path.join(out_dir, "ipc"), exist_ok=True)
    by_owner = {}
    for e in entries:
        by_owner.setdefault(e["owner"], []).append(e)
    outputs = {}
    for folder in owners:
        decls, structs = [], []
        for e in sorted(by_owner.get(folder, []), key=lambda e: e["name"]):
            if "impl" not in e["flags"]:
                continue
            extra = f", args::{struct_name(e['name'])} args" if typed(e) else ""
            if typed(e):
                structs.append(struct_decl(e))
            if "refuses" in e["flags"]:
                decls.append(f"std::optional<std::string> {e['name']}_refusal(const framework::IpcInvocation& inv);")
            if e["kind"] == "sync" or "queues" in e["flags"]:
                decls.append(f"void {e['name']}(framework::IpcInvocation&& inv{extra});")
            else:
                decls.append(f"framework::Task {e['name']}(framework::IpcInvocation inv{extra});")
        includes = '#include "framework/ipc.h"\n#include "framework/task.h"\n'
        args_ns = ""
        if structs:
            includes = ("#include <cstdint>\n#include <optional>\n#include <string>\n#include <utility>\n"
                        "#include <vector>\n\n#include <nlohmann/json.hpp>\n\n" + '#include "base/result.h"\n'
                        '#include "framework/args.h"\n#include "framework/channel.h"\n' + includes +
                        '#include "workspace_core/scope.h"\n')
            args_ns = ("// The arguments of each command whose adapter takes them typed, read in the list's order\n"
                       "// before the adapter runs (framework/typed_args.h); an argument's error answers the call.\n"
                       "namespace args {\n\n" + "\n".join(structs) + "\n}  // namespace args\n\n")
        body = "\n".join(decls)
        outputs[f"ipc/{folder}.h"] = (
            "#pragma once\n// Generated from src/app_shell/commands.list: the IPC adapters this folder provides.\n\n"
            f"{includes}\nnamespace ipc {{\n\n{args_ns}{body}\n\n}}  // namespace ipc\n")

    ordered = sorted(entries, key=lambda e: (len(e["name"]), e["name"]))
    lines = ["// Generated from src/app_shell/commands.list; do not edit.",
             '#include "app_shell/internal/command_table.h"', ""]
    for folder in owners:
        lines.append(f'#include "ipc/{folder}.h"')
    lines += ['#include "framework/typed_args.h"', "", "namespace app_shell {", "namespace {", ""]
    for e in ordered:
        if e["args"]:
            specs = ", ".join(
                f'{{"{k}", ArgType::{t}, {"true" if opt else "false"}}}' for k, opt, t, _ in e["args"])
            lines.append(f"constexpr ArgSpec k_{e['name']}[] = {{{specs}}};")
    lines += ["", "constexpr CommandEntry kEntries[] = {"]
    for e in ordered:
        kind = "Synchronous" if e["kind"] == "sync" else "Asynchronous"
        args = f"k_{e['name']}" if e["args"] else "{}"
        impl = "impl" in e["flags"]
        starter = e["kind"] == "sync" or "queues" in e["flags"]
        fn = f"&ipc::{e['name']}"
        if typed(e) and "refuses" in e["flags"]:
            fn = f"&framework::typed_{'sync' if starter else 'task'}_refusing<{fn}, &ipc::{e['name']}_refusal>"
        elif typed(e):
            fn = f"&framework::typed_{'sync' if starter else 'task'}<{fn}>"
        sync_fn = fn if impl and starter else "nullptr"
        task_fn = fn if impl and not starter else "nullptr"
        lines.append(
            f'    {{"{e["name"]}", CommandKind::{kind}, "{e["owner"]}", {args}, '
            f'{str("raw" in e["flags"]).lower()}, {str("recerr" in e["flags"]).lower()}, '
            f'{str("window" in e["flags"]).lower()}, {sync_fn}, {task_fn}}},')
    lines += ["};", "", "}  // namespace", "",
              "std::span<const CommandEntry> command_table() { return kEntries; }", "",
              "}  // namespace app_shell", ""]
    outputs["command_table.cpp"] = "\n".join(lines)
    for rel, text in outputs.items():
        path = os.path.join(out_dir, rel)
        if not os.path.exists(path) or open(path, encoding="utf-8").read() != text:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("list")
    ap.add_argument("out_dir")
    ap.add_argument("--commands-dir", default=COMMANDS_DIR, help="the folder that holds one folder per owner")
    a = ap.parse_args()
    owners = command_folders(a.commands_dir)
    entries = parse(a.list, owners)
    check(entries, owners)
    emit(entries, owners, a.out_dir)


if __name__ == "__main__":
    main()
