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
    ("workspace_core/x.h", '#include "ipc/os_services.h"', "an include never runs to a higher layer"),
    ("terminals/x.cpp", '#include "nowhere/thing.h"', "nowhere is not in the layer table"),
    ("terminals/x.cpp", '#include "workspace_access/scope.h"', None),
    ("app_shell/x.cpp", '#include "ipc/doc_runtime.h"', None),
    ("app_shell/x.cpp", '#include "terminals/pty.h"', None),
    ("app_shell/x.cpp", '#include "commands/app_shell/render_path.h"', None),
    ("framework/plugins/x.cpp", '#include "platform/dialogs/dialogs.h"', None),
    ("framework/plugins/x.cpp", '#include "internal.h"', None),
    ("platform/x.cpp", '#include "platform/process/spawn.h"', None),
    # The commands folder: adapters above every subsystem, no subsystem reaching into them.
    ("commands/agent_hooks/hook_adapters.cpp", '#include "terminals/command_runs.h"', None),
    ("commands/agent_config/settings_adapters.cpp", '#include "ipc/agent_config.h"', None),
    ("commands/app_shell/builtin_adapters.cpp", '#include "ipc/update_and_reporting.h"', None),
    ("terminals/x.cpp", '#include "ipc/terminals.h"', "an include never runs to a higher layer"),
    ("terminals/x.cpp", '#include "commands/terminals/x.h"', "an include never runs to a higher layer"),
    # A file is placed by its folder, never by its name.
    ("terminals/x_adapters.cpp", '#include "ipc/terminals.h"', "an include never runs to a higher layer"),
    ("agent_config/x.h", '#include "commands/terminals/command_adapters.cpp"', "an include never runs to a higher layer"),
    ("framework/x.cpp", '#include "ipc/terminals.h"', "an include never runs to a higher layer"),
    ("commands/terminals/x.cpp", '#include "app_shell/startup.h"', "an include never runs to a higher layer"),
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
        table = include_check.folder_table()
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


class FolderCycles(unittest.TestCase):
    """The folder graph counts every include of every file, whatever the layer table says."""

    def tree(self, files):
        root = tempfile.mkdtemp(prefix="cycles-")
        self.addCleanup(shutil.rmtree, root)
        for path, lines in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write("#pragma once\n\n" + "".join(f'#include "{line}"\n' for line in lines))
        return root

    # (files, the folders of each circle found)
    CASES = [
        # Two folders, one include each way.
        ({"a/x.cpp": ["b/y.h"], "b/y.cpp": ["a/x.h"]}, [["a", "b"]]),
        # Three folders round, closed by a file in a subfolder.
        ({"a/x.cpp": ["b/y.h"], "b/y.cpp": ["c/z.h"], "c/deep/z.cpp": ["a/x.h"]}, [["a", "b", "c"]]),
        # A chain is no circle, nor is a folder's include of itself or of a file beside it.
        ({"a/x.cpp": ["b/y.h", "a/x.h", "x.h"], "b/y.cpp": ["c/z.h"], "a/x.h": []}, []),
        # An owner's adapters against its subsystem, through the generated declarations.
        ({"commands/git/ipc_adapters.cpp": ["git/repo.h"], "git/repo.cpp": ["ipc/git.h"]}, [["commands/git", "git"]]),
        # Owners' folders are nodes of their own: one owner's adapters may call another's.
        ({"commands/app_shell/x.cpp": ["ipc/agent_hooks.h", "agent_hooks/runs.h"],
          "commands/agent_hooks/y.cpp": ["agent_hooks/runs.h"]}, []),
        # Two circles apart are each named.
        ({"a/x.cpp": ["b/y.h"], "b/y.cpp": ["a/x.h"], "c/x.cpp": ["d/y.h"], "d/y.cpp": ["c/x.h"]},
         [["a", "b"], ["c", "d"]]),
    ]

    def test_each_case(self):
        for files, circles in self.CASES:
            with self.subTest(files=files):
                problems = include_check.folder_cycles(self.tree(files))
                self.assertEqual(len(problems), len(circles), problems)
                for problem, circle in zip(problems, circles):
                    self.assertIn(f"the folders {', '.join(circle)} use each other in a circle", problem)

    def test_each_edge_of_a_circle_names_its_include(self):
        root = self.tree({"a/x.cpp": ["b/y.h"], "b/deep/y.cpp": ["a/x.h"]})
        problems = include_check.folder_cycles(root)
        self.assertEqual(len(problems), 1, problems)
        self.assertIn(f'a -> b: {os.path.join(root, "a/x.cpp")}:3: #include "b/y.h"', problems[0])
        self.assertIn(f'b -> a: {os.path.join(root, "b/deep/y.cpp")}:3: #include "a/x.h"', problems[0])


if __name__ == "__main__":
    unittest.main()
