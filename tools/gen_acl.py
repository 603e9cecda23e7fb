#!/usr/bin/env python3
"""Generates the permission manifests and the command grants of the framework's access control.

Usage: gen_acl.py MANIFESTS_JSON GRANTS_TXT OUT_DIR
Writes OUT_DIR/framework/acl/acl_tables.h. Fails (exit 1) unless the tables have the expected sizes,
so a slip in either data file stops the build.
"""
import json
import os
import sys


def fail(text):
    sys.stderr.write(f"gen_acl: {text}\n")
    sys.exit(1)


def dashed(command):
    return command.replace("_", "-")


def build_manifests(data):
    manifests = {}
    for key in sorted(k for k in data if not k.startswith("_")):
        m = data[key]
        perms = {}
        for c in m["commands"]:
            if "-" in c:
                fail(f"{key}: command {c} has a dash")
            perms["allow-" + dashed(c)] = {"allow": c, "deny": "", "scope": []}
            perms["deny-" + dashed(c)] = {"allow": "", "deny": c, "scope": []}
        for extra in m.get("extra", []):
            if extra["id"] in perms:
                fail(f"{key}: {extra['id']} defined twice")
            allow, deny = extra.get("allow", []), extra.get("deny", [])
            if len(allow) > 1 or len(deny) > 1:
                fail(f"{key}: {extra['id']} covers more than one command")
            perms[extra["id"]] = {"allow": allow[0] if allow else "", "deny": deny[0] if deny else "",
                                  "scope": extra.get("scope_allow", [])}
        for pid in perms:
            if "_" in pid:
                fail(f"{key}: permission {pid} has an underscore")
        manifests[key] = {"commands": m["commands"], "perms": dict(sorted(perms.items())), "default": m["default"]}
    return manifests


def check_manifests(manifests):
    if len(manifests) != 25:
        fail(f"{len(manifests)} manifests, expected 25")
    first = [k for k in manifests if k <= "core:webview"]
    second = [k for k in manifests if k > "core:webview"]
    for keys, cmds, perms in ((first, 94, 188), (second, 150, 305)):
        n_c = sum(len(manifests[k]["commands"]) for k in keys)
        n_p = sum(len(manifests[k]["perms"]) for k in keys)
        if (n_c, n_p) != (cmds, perms):
            fail(f"{keys[0]}..{keys[-1]}: {n_c}/{n_p} commands/permissions, expected {cmds}/{perms}")
    sizes = {"autostart": 3, "clipboard-manager": 0, "core": 9, "core:app": 8, "core:event": 4, "core:image": 5,
             "core:menu": 22, "core:path": 8, "core:resources": 1, "core:tray": 12, "core:webview": 4,
             "core:window": 28, "deep-link": 1, "dialog": 3, "global-shortcut": 0, "http": 5, "notification": 16,
             "oauth": None, "opener": 3, "os": 7, "process": 2, "sentry": 2, "store": 14, "updater": 4,
             "window-state": 3}
    for key, m in manifests.items():
        got = None if m["default"] is None else len(m["default"])
        if got != sizes.get(key, -1):
            fail(f"{key}: default set of {got}, expected {sizes.get(key)}")
        for member in m["default"] or []:
            owner, _, entry = member.rpartition(":")
            owner = owner or key
            if owner not in manifests:
                fail(f"{key}: default member {member} names no manifest")
            if entry != "default" and entry not in manifests[owner]["perms"]:
                fail(f"{key}: default member {member} names no permission")


def build_grants(path):
    entries = {}  # key -> [(callers, scope id)]
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.split("#", 1)[0].split()
            if not line:
                continue
            if len(line) < 3:
                fail(f"{path}:{n}: expected a plugin, a caller set and commands")
            plugin, callers, commands = line[0], line[1], line[2:]
            sets = {"both": ["MainSet", "OverlaySet"], "main-set": ["MainSet"], "main": ["MainOnly"]}.get(callers)
            if sets is None:
                fail(f"{path}:{n}: unknown caller set {callers}")
            for c in commands:
                name, _, scope = c.partition("@")
                key = f"plugin:{plugin}|{name}"
                for s in sets:
                    entries.setdefault(key, []).append((s, int(scope) if scope else 0))
    return dict(sorted(entries.items(), key=lambda kv: kv[0].encode()))


def check_grants(grants, manifests):
    n_entries = sum(len(v) for v in grants.values())
    if (len(grants), n_entries) != (158, 263):
        fail(f"{len(grants)} keys and {n_entries} entries, expected 158 and 263")
    shapes = {}
    for key, es in grants.items():
        shape = tuple(es) if len(es) == 1 or key == "plugin:opener|open_url" else tuple(s for s, _ in es)
        shape = ("scoped",) if len(es) == 1 and es[0][1] else shape
        shapes[shape] = shapes.get(shape, 0) + 1
    want = {("MainSet", "OverlaySet"): 104, (("MainSet", 0),): 45, ("scoped",): 5, (("MainOnly", 0),): 3,
            (("MainSet", 0), ("MainSet", 1)): 1}
    if shapes != want:
        fail(f"grant shapes {shapes}, expected {want}")
    # Every granted command exists in its plugin's manifest.
    for key in grants:
        plugin, _, command = key[len("plugin:"):].partition("|")
        manifest = manifests.get("core:" + plugin) or manifests.get(plugin)
        if manifest is None or command not in manifest["commands"]:
            fail(f"{key} names no command of a manifest")


def cpp(text):
    if any(ord(ch) < 32 or ord(ch) > 126 or ch in '"\\' for ch in text):
        fail(f"unexpected character in {text!r}")
    return f'"{text}"'


def render(manifests, grants):
    perms, scope_urls, members, mlits = [], [], [], []
    for key, m in manifests.items():
        first = len(perms)
        for pid, p in m["perms"].items():
            perms.append(f"    {{{cpp(pid)}, {cpp(p['allow'])}, {cpp(p['deny'])}, {len(scope_urls)}, "
                         f"{len(p['scope'])}}},")
            scope_urls += p["scope"]
        d_first = len(members)
        members += m["default"] or []
        has_default = "true" if m["default"] is not None else "false"
        mlits.append(f"    {{{cpp(key)}, {first}, {len(perms) - first}, {has_default}, {d_first}, "
                     f"{len(members) - d_first}}},")
    glits = [f"    {{{cpp(key)}, Callers::{s}, {scope}}}," for key, es in grants.items() for s, scope in es]
    sv = "std::string_view"
    out = [
        "// Generated by tools/gen_acl.py from src/framework/acl/manifests.json and grants.txt. Do not edit.",
        "#pragma once",
        "#include <array>",
        "#include <cstdint>",
        "#include <string_view>",
        "",
        "namespace framework::acl::generated {",
        "",
        f"struct PermissionLit {{ {sv} id; {sv} allow; {sv} deny; std::uint16_t scope_first; "
        "std::uint16_t scope_count; };",
        f"struct ManifestLit {{ {sv} key; std::uint16_t perm_first; std::uint16_t perm_count; bool has_default; "
        "std::uint16_t default_first; std::uint16_t default_count; };",
        "enum class Callers : std::uint8_t { MainSet, OverlaySet, MainOnly };",
        f"struct GrantLit {{ {sv} key; Callers callers; std::uint64_t scope_id; }};  // scope id 0: none",
        "",
        f"inline constexpr std::array<{sv}, {len(scope_urls)}> kScopeUrls = {{",
        *[f"    {cpp(u)}," for u in scope_urls],
        "};",
        f"inline constexpr std::array<PermissionLit, {len(perms)}> kPermissions = {{{{",
        *perms,
        "}};",
        f"inline constexpr std::array<{sv}, {len(members)}> kDefaultMembers = {{",
        *[f"    {cpp(x)}," for x in members],
        "};",
        "// By key in byte order.",
        f"inline constexpr std::array<ManifestLit, {len(mlits)}> kManifests = {{{{",
        *mlits,
        "}};",
        "// By key in byte order; the entries of one key in their order.",
        f"inline constexpr std::array<GrantLit, {len(glits)}> kGrants = {{{{",
        *glits,
        "}};",
        "",
        "}  // namespace framework::acl::generated",
        "",
    ]
    return "\n".join(out)


def main():
    if len(sys.argv) != 4:
        fail("usage: gen_acl.py MANIFESTS_JSON GRANTS_TXT OUT_DIR")
    with open(sys.argv[1], encoding="utf-8") as f:
        manifests = build_manifests(json.load(f))
    check_manifests(manifests)
    grants = build_grants(sys.argv[2])
    check_grants(grants, manifests)
    out_dir = os.path.join(sys.argv[3], "framework", "acl")
    os.makedirs(out_dir, exist_ok=True)
    path = os.path.join(out_dir, "acl_tables.h")
    text = render(manifests, grants)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


if __name__ == "__main__":
    main()
