#!/usr/bin/python3
"""The command list's owners are the folders of src/commands: the generator refuses a list that
names any other owner, or a folder there that serves no command, and writes one declaration
header per folder."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GENERATOR = os.path.join(ROOT, "tools", "gen_command_table.py")
LIST = os.path.join(ROOT, "src", "app_shell", "commands.list")
COMMANDS = os.path.join(ROOT, "src", "commands")


def owners_of(text):
    owners = set()
    for line in text.splitlines():
        if line.strip() and not line.startswith("#"):
            owners.add(line.split()[2])
    return owners


class CommandList(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="command-list-")
        self.addCleanup(shutil.rmtree, self.dir)
        with open(LIST, encoding="utf-8") as f:
            self.text = f.read()

    def generate(self, text, folders):
        """(exit code, stderr, out dir) of the generator on `text` with these owner folders."""
        commands = os.path.join(self.dir, "commands")
        shutil.rmtree(commands, ignore_errors=True)
        for folder in folders:
            os.makedirs(os.path.join(commands, folder))
        listing = os.path.join(self.dir, "commands.list")
        with open(listing, "w", encoding="utf-8") as f:
            f.write(text)
        out = os.path.join(self.dir, "out")
        run = subprocess.run([sys.executable, GENERATOR, listing, out, "--commands-dir", commands],
                             capture_output=True, text=True)
        return run.returncode, run.stderr, out

    def test_the_owners_are_exactly_the_folders_of_src_commands(self):
        folders = sorted(d for d in os.listdir(COMMANDS) if os.path.isdir(os.path.join(COMMANDS, d)))
        self.assertEqual(sorted(owners_of(self.text)), folders)
        self.assertFalse([o for o in owners_of(self.text) if "/" in o])

    def test_one_header_per_folder_and_the_table_includes_each(self):
        code, err, out = self.generate(self.text, owners_of(self.text))
        self.assertEqual(code, 0, err)
        self.assertEqual(sorted(os.listdir(os.path.join(out, "ipc"))), sorted(f"{o}.h" for o in owners_of(self.text)))
        with open(os.path.join(out, "command_table.cpp"), encoding="utf-8") as f:
            table = f.read()
        for owner in owners_of(self.text):
            self.assertIn(f'#include "ipc/{owner}.h"', table)

    def test_a_refusing_command_is_asked_before_its_arguments_are_read(self):
        code, err, out = self.generate(self.text, owners_of(self.text))
        self.assertEqual(code, 0, err)
        with open(os.path.join(out, "ipc", "app_shell.h"), encoding="utf-8") as f:
            header = f.read()
        with open(os.path.join(out, "command_table.cpp"), encoding="utf-8") as f:
            table = f.read()
        self.assertIn("std::optional<std::string> benchmark_write_report_refusal(const framework::IpcInvocation& inv);",
                      header)
        self.assertIn("&framework::typed_sync_refusing<&ipc::benchmark_write_report, "
                      "&ipc::benchmark_write_report_refusal>", table)
        self.assertIn("&framework::typed_task_refusing<&ipc::benchmark_native_scroll, "
                      "&ipc::benchmark_native_scroll_refusal>", table)
        self.assertNotIn("benchmark_finish_refusal", header)

    def test_refusals(self):
        owners = owners_of(self.text)
        line = next(l for l in self.text.splitlines() if l.startswith("doc_runtime_install "))
        preview = next(l for l in self.text.splitlines() if l.startswith("code_gh_link_preview "))
        finish = next(l for l in self.text.splitlines() if l.startswith("benchmark_finish "))
        cases = [
            # (list text, owner folders, the text the refusal carries)
            (self.text, owners | {"spare"}, "src/commands/spare serves no command of the list"),
            (self.text, owners - {"voice"}, "owner 'voice' is not a folder of src/commands"),
            (self.text.replace(line, line.replace(" doc_runtime ", " doc_runtime/install ", 1)), owners,
             "owner 'doc_runtime/install' is not a folder of src/commands"),
            (self.text.replace(preview, preview.replace("number:u64", "number:int")), owners, "bad key 'number:int'"),
            (self.text.replace(preview, preview.replace("number:u64", "number?:u16")), owners,
             "key number: a u16 key cannot be optional"),
            (self.text.replace(preview, preview.replace("number:u64", "where:scope")), owners,
             "the scope is read from the key scope, not where"),
            (self.text.replace(preview, preview.replace("number:u64", "number:variant")), owners,
             "key number: a variant key names its values, variant(a|b), and no other"),
            (self.text.replace(preview, preview.replace("number:u64", "number:u64(a|b)")), owners,
             "key number: a variant key names its values, variant(a|b), and no other"),
            (self.text.replace(preview, preview.replace("number:u64", "number?:bytes")), owners,
             "key number: a bytes key cannot be optional"),
            (self.text.replace(finish, finish.replace("[impl]", "[impl,refuses]")), owners,
             "benchmark_finish: only an adapter that takes typed arguments can refuse before they are read"),
        ]
        for text, folders, expected in cases:
            with self.subTest(expected=expected):
                code, err, _ = self.generate(text, folders)
                self.assertNotEqual(code, 0)
                self.assertIn(expected, err)


if __name__ == "__main__":
    unittest.main()
