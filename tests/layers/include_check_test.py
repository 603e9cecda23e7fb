#!/usr/bin/python3
"""The layer check on small source trees: each case plants one include and names the verdict."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import include_check  # noqa: E402

FOLDERS = [folder for _, folders in include_check.LAYERS for folder in folders]

# (file under src, include line, the text the problem must carry; None when allowed)
CASES = [
    ("platform/dialogs/x.cpp", '#include "app_shell/startup.h"', "an include never runs to a higher layer"),
    ("base/x.h", '#include "framework/app.h"', "an include never runs to a higher layer"),
    ("framework/gtk/x.cpp", '#include "workspace_access/scope.h"', "an include never runs to a higher layer"),
    ("workspace_access/x.cpp", '#include "terminals/pty.h"', "uses only those declared before it"),
    ("workspace_core/x.h", '#include "ipc/os_services.h"', "a subsystem's core never includes another folder's adapters"),
    ("terminals/x.cpp", '#include "nowhere/thing.h"', "nowhere is not in the layer table"),
    ("terminals/x.cpp", '#include "workspace_access/scope.h"', None),
    ("terminals/x.cpp", '#include "ipc/terminals.h"', None),
    ("app_shell/x.cpp", '#include "ipc/doc_runtime_sessions.h"', None),
    ("app_shell/x.cpp", '#include "terminals/pty.h"', None),
    ("framework/plugins/x.cpp", '#include "platform/dialogs/dialogs.h"', None),
    ("framework/plugins/x.cpp", '#include "internal.h"', None),
    ("platform/x.cpp", '#include "platform/process/spawn.h"', None),
    # The commands layer: adapters above every subsystem, cores never reaching into another's.
    ("agent_hooks/hook_adapters.cpp", '#include "terminals/command_runs.h"', None),
    ("workspace_core/x_adapters.cpp", '#include "agent_config/global_config.h"', None),
    ("agent_config/settings_adapters.cpp", '#include "ipc/agent_config.h"', None),
    ("terminals/x.cpp", '#include "ipc/git.h"', "a subsystem's core never includes another folder's adapters"),
    ("agent_config/x.cpp", '#include "ipc/workspace_core.h"', "a subsystem's core never includes another folder's adapters"),
    ("agent_config/x.h", '#include "terminals/command_adapters.cpp"',
     "a subsystem's core never includes another folder's adapters"),
    ("framework/x.cpp", '#include "ipc/terminals.h"', "an include never runs to a higher layer"),
    ("terminals/x_adapters.cpp", '#include "app_shell/startup.h"', "an include never runs to a higher layer"),
    ("app_shell/builtin_adapters.cpp", '#include "ipc/app_shell.h"', None),
    # Only whole folders are placed: an included part of one sits where its folder sits.
    ("agent_hooks/x.cpp", '#include "agent_settings/settings_files.h"', None),
    ("agent_hooks/x.cpp", '#include "agent_config/global_config.h"', "uses only those declared before it"),
    ("agent_hooks/hook_runs.cpp", '#include "terminals/command_runs.h"', "uses only those declared before it"),
    ("agent_hooks/hook_runs.cpp", '#include "processes/code_process.h"', None),
    ("agent_settings/settings_files.cpp", '#include "workspace_access/access_state.h"', "uses only those declared before it"),
]


class IncludeCheck(unittest.TestCase):
    def tree(self):
        root = tempfile.mkdtemp(prefix="layers-")
        self.addCleanup(shutil.rmtree, root)
        for folder in FOLDERS:
            os.makedirs(os.path.join(root, folder))
        return root

    def test_each_case(self):
        for path, line, expected in CASES:
            with self.subTest(path=path, line=line):
                root = self.tree()
                full = os.path.join(root, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w") as f:
                    f.write("#pragma once\n\n" + line + "\n")
                problems = include_check.check(root)
                if expected is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertIn(f"{full}:3:", problems[0])
                    self.assertIn(expected, problems[0])

    def plant(self, root, path, line):
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write("#pragma once\n\n" + line + "\n")
        return full

    def test_two_folders_using_each_other_fail_whichever_comes_first(self):
        table, _ = include_check.folder_table()
        for one, other in [("workspace_access", "checkpoints"), ("agent_hooks", "terminals"),
                           ("agent_config", "agent_hooks")]:
            with self.subTest(one=one, other=other):
                root = self.tree()
                from_one = self.plant(root, f"{one}/x.cpp", f'#include "{other}/y.h"')
                from_other = self.plant(root, f"{other}/y.cpp", f'#include "{one}/x.h"')
                problems = include_check.check(root)
                self.assertEqual(len(problems), 1, problems)
                upward = from_one if table[one][2] < table[other][2] else from_other
                self.assertIn(f"{upward}:3:", problems[0])
                self.assertIn("uses only those declared before it", problems[0])

    def test_an_entry_for_part_of_a_folder_is_refused(self):
        root = self.tree()
        layers = [(layer, list(folders)) for layer, folders in include_check.LAYERS]
        subsystems = next(folders for layer, folders in layers if layer == "subsystems")
        subsystems.insert(0, "agent_hooks/hook_runs")
        problems = include_check.check(root, layers)
        self.assertEqual(len(problems), 1, problems)
        self.assertIn("agent_hooks/hook_runs names part of a folder", problems[0])

    def test_a_folder_named_twice_is_refused(self):
        root = self.tree()
        layers = [(layer, list(folders)) for layer, folders in include_check.LAYERS]
        next(folders for layer, folders in layers if layer == "subsystems").append("terminals")
        problems = include_check.check(root, layers)
        self.assertEqual(problems, ["the layer table names the folder terminals twice"])

    def test_a_folder_missing_from_the_table_is_named(self):
        root = self.tree()
        os.makedirs(os.path.join(root, "new_subsystem"))
        problems = include_check.check(root)
        self.assertEqual(len(problems), 1, problems)
        self.assertIn("new_subsystem is not in the layer table", problems[0])


if __name__ == "__main__":
    unittest.main()
