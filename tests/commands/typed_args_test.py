#!/usr/bin/python3
"""The adapters in src/commands take their arguments as the struct the command list generates for
them: no adapter reads an argument from the invocation itself."""

import os
import re
import shutil
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
COMMANDS = os.path.join(ROOT, "src", "commands")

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
    def test_no_adapter_reads_a_raw_argument(self):
        for owner in owners():
            with self.subTest(owner=owner):
                self.assertEqual(raw_reads(os.path.join(COMMANDS, owner)), [],
                                 f"{owner}: read the arguments from the command's struct")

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
