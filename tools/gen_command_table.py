#!/usr/bin/env python3
"""Generates the IPC command table and the per-owner adapter declarations from
src/app_shell/commands.list, and fails unless the list is complete and consistent."""

import argparse
import os
import re
import sys

# Commands per owner folder: (synchronous, asynchronous).
OWNER_COUNTS = {
    "app_shell": (6, 1),
    "os_services": (8, 12),
    "workspace_access": (5, 5),
    "terminals": (10, 8),
    "agent_cli": (3, 9),
    "agent_hooks": (4, 11),
    "agent_config": (5, 11),
    "file_tools": (0, 14),
    "file_history": (3, 9),
    "model_access": (1, 8),
    "git": (0, 34),
    "checkpoints": (0, 11),
    "documents": (0, 10),
    "extraction": (0, 1),
    "doc_runtime": (0, 6),
    "doc_runtime/sessions": (0, 14),
    "doc_runtime/install": (0, 3),
    "local_mcp": (6, 12),
    "plugins": (0, 7),
    "preview_servers": (0, 8),
    "preview_inspect": (7, 3),
    "computer_use": (18, 5),
    "voice": (17, 9),
    "assistant_memory": (0, 14),
    "github": (0, 5),
    "shell_ui": (12, 0),
    "update_and_reporting": (8, 2),
}
TOTAL, TOTAL_SYNC, TOTAL_ASYNC = 345, 113, 232
# Paths are read as text until the owners take typed arguments; the kinds tell the conformance
# suite which keys name files.
READERS = {"json": "Json", "scope": "Scope", "string": "String", "strings": "Strings",
           "path": "String", "paths": "Strings", "lane": "Lane", "channel": "Channel"}
FLAGS = {"impl", "queues", "raw", "recerr", "window", "writes"}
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
KEY_RE = re.compile(r"^([A-Za-z][A-Za-z0-9]*)(\?)?:([a-z]+)$")


def fail(msg):
    sys.exit(f"gen_command_table: {msg}")


def parse(path):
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
        if owner not in OWNER_COUNTS:
            fail(f"{path}:{lineno}: owner {owner!r} is not a folder that serves commands")
        if flags - FLAGS:
            fail(f"{path}:{lineno}: unknown flags {sorted(flags - FLAGS)}")
        args = []
        if keys != ["-"]:
            for k in keys:
                km = KEY_RE.match(k)
                if not km or km.group(3) not in READERS:
                    fail(f"{path}:{lineno}: bad key {k!r}")
                args.append((km.group(1), km.group(2) == "?", READERS[km.group(3)], km.group(3)))
        entries.append(dict(name=name, kind=kind, owner=owner, args=args, flags=flags, lineno=lineno))
    return entries


def check(entries):
    names = [e["name"] for e in entries]
    if len(set(names)) != len(names):
        dup = sorted({n for n in names if names.count(n) > 1})
        fail(f"duplicate names {dup}")
    if len(names) != TOTAL:
        fail(f"{len(names)} commands, expected {TOTAL}")
    sync = sum(e["kind"] == "sync" for e in entries)
    if (sync, len(names) - sync) != (TOTAL_SYNC, TOTAL_ASYNC):
        fail(f"{sync}/{len(names) - sync} sync/async, expected {TOTAL_SYNC}/{TOTAL_ASYNC}")
    for owner, (s, a) in OWNER_COUNTS.items():
        got = (sum(e["owner"] == owner and e["kind"] == "sync" for e in entries),
               sum(e["owner"] == owner and e["kind"] == "async" for e in entries))
        if got != (s, a):
            fail(f"owner {owner}: {got[0]}/{got[1]} sync/async, expected {s}/{a}")
    for e in entries:
        # The document runtime answers every failure with its record; other commands may too.
        if "queues" in e["flags"] and e["kind"] != "async":
            fail(f"{e['name']}: only an asynchronous command can be started where it is dispatched (queues)")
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


def header_name(folder):
    return folder.replace("/", "_")


def emit(entries, out_dir):
    os.makedirs(os.path.join(out_dir, "ipc"), exist_ok=True)
    by_owner = {}
    for e in entries:
        by_owner.setdefault(e["owner"], []).append(e)
    outputs = {}
    for folder in sorted(OWNER_COUNTS):
        decls = []
        for e in sorted(by_owner.get(folder, []), key=lambda e: e["name"]):
            if "impl" not in e["flags"]:
                continue
            if e["kind"] == "sync" or "queues" in e["flags"]:
                decls.append(f"void {e['name']}(framework::IpcInvocation&& inv);")
            else:
                decls.append(f"framework::Task {e['name']}(framework::IpcInvocation inv);")
        body = "\n".join(decls)
        outputs[f"ipc/{header_name(folder)}.h"] = (
            "#pragma once\n// Generated from src/app_shell/commands.list: the IPC adapters this folder provides.\n\n"
            '#include "framework/ipc.h"\n#include "framework/task.h"\n\nnamespace ipc {\n\n'
            f"{body}\n\n}}  // namespace ipc\n")

    ordered = sorted(entries, key=lambda e: (len(e["name"]), e["name"]))
    lines = ["// Generated from src/app_shell/commands.list; do not edit.",
             '#include "app_shell/command_table.h"', ""]
    for folder in sorted(OWNER_COUNTS):
        lines.append(f'#include "ipc/{header_name(folder)}.h"')
    lines += ["", "namespace app_shell {", "namespace {", ""]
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
        sync_fn = f"&ipc::{e['name']}" if impl and starter else "nullptr"
        task_fn = f"&ipc::{e['name']}" if impl and not starter else "nullptr"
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
    a = ap.parse_args()
    entries = parse(a.list)
    check(entries)
    emit(entries, a.out_dir)


if __name__ == "__main__":
    main()
