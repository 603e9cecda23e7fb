#!/usr/bin/python3
"""The adapters in src/commands take their arguments as the struct the command list generates for
them: no adapter of a typed owner reads an argument from the invocation itself. The owners not yet
converted are the generator's UNTYPED_OWNERS; an owner leaves that list once its adapters read
nothing raw, and no owner joins it."""

import os
import re
import shutil
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
COMMANDS = os.path.join(ROOT, "src", "commands")
sys.path.insert(0, os.path.join(ROOT, "tools"))
import gen_command_table  # noqa: E402

# The owners whose adapters read their own arguments when the typed structs came; the list of
# those not yet converted stays within them.
UNTYPED_AT_MOST = {
    "agent_cli", "agent_config", "agent_hooks", "app_shell", "assistant_memory", "checkpoints",
    "computer_use", "doc_runtime", "documents", "extraction", "file_history", "file_tools", "git",
    "local_mcp", "model_access", "os_services", "preview_inspect", "voice", "workspace_access",
}

# What reading an argument from the invocation looks like: the reader itself, the helpers that
# hand one to a body, the scope's own reader, and the invocation's payload or its arguments (a
# command's own key named payload is no such read).
RAW_READ = re.compile(r"\bArgReader\b|\bPoolBodyMaker\b|\bReadStateBody\b|\bread_scope_argument\b"
                      r"|\btake\(\s*inv\b|\binv\.args\b|\binv\.payload\b"
                      r"|\.payload\.(is_bytes|json_text|discard_json)\b")


def raw_reads(folder):
    """(file, line number, line) of every raw argument read in the folder's sources."""
    found = []
    for dirpath, _, files in os.walk(folder):
        for name in sorted(files):
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(dirpath, name)
            with open(path, encoding="utf-8") as f:
                for lineno, line in enumerate(f, 1):
                    code = line.split("//", 1)[0]
                    if RAW_READ.search(code):
                        found.append((os.path.relpath(path, COMMANDS), lineno, line.strip()))
    return found


def owners():
    return sorted(d for d in os.listdir(COMMANDS) if os.path.isdir(os.path.join(COMMANDS, d)))


class TypedArguments(unittest.TestCase):
    def test_typed_owners_read_no_raw_argument(self):
        for owner in owners():
            if owner in gen_command_table.UNTYPED_OWNERS:
                continue
            with self.subTest(owner=owner):
                self.assertEqual(raw_reads(os.path.join(COMMANDS, owner)), [],
                                 f"{owner} takes typed arguments: read them from the command's struct")

    def test_an_untyped_owner_still_reads_raw_or_leaves_the_list(self):
        for owner in sorted(gen_command_table.UNTYPED_OWNERS):
            with self.subTest(owner=owner):
                self.assertTrue(os.path.isdir(os.path.join(COMMANDS, owner)), f"{owner} is no folder of src/commands")
                self.assertNotEqual(raw_reads(os.path.join(COMMANDS, owner)), [],
                                    f"{owner} reads no raw argument: remove it from UNTYPED_OWNERS")

    def test_no_owner_joins_the_untyped_list(self):
        self.assertLessEqual(gen_command_table.UNTYPED_OWNERS, UNTYPED_AT_MOST)

    def test_what_counts_as_a_raw_read(self):
        cases = [
            ("const framework::ArgReader args(inv);", True),
            ("co_await framework::answer_from_pool(std::move(inv), &make_body);  // PoolBodyMaker", False),
            ("framework::PoolBodyMaker make = body;", True),
            ("auto scope = zorivu::read_scope_argument(args);", True),
            ("ASSIGN_OR_RETURN(auto id, take(inv, \"id\"));", True),
            ("auto text = inv.args;", True),
            ("if (inv.payload.is_bytes()) return;", True),
            ("auto payload = std::move(inv.payload);", True),
            ("auto text = call.payload.json_text();", True),
            ("run->payload = canonical_json(args.payload);", False),
            ("auto id = std::move(args.id);", False),
            ("// an ArgReader is not used here", False),
        ]
        folder = tempfile.mkdtemp(prefix="typed-args-")
        self.addCleanup(shutil.rmtree, folder)
        for text, raw in cases:
            with self.subTest(text=text):
                with open(os.path.join(folder, "a_adapters.cpp"), "w", encoding="utf-8") as f:
                    f.write(f"namespace ipc {{\n{text}\n}}\n")
                self.assertEqual(bool(raw_reads(folder)), raw)


if __name__ == "__main__":
    unittest.main()
