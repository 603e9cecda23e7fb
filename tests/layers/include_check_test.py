#!/usr/bin/python3
"""The layer check on small source trees: each case plants one include and names the verdict."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import include_check  # noqa: E402

FOLDERS = [folder for _, folders in include_check.LAYERS for folder in folders if "/" not in folder]

# (file under src, include line, the text the problem must carry; None when allowed)
CASES = [
    ("platform/dialogs/x.cpp", '#include "app_shell/startup.h"', "an include never runs to a higher layer"),
    ("base/x.h", '#include "framework/app.h"', "an include never runs to a higher layer"),
    ("framework/gtk/x.cpp", '#include "workspace_access/scope.h"', "an include never runs to a higher layer"),
    ("workspace_access/x.cpp", '#include "terminals/pty.h"', "uses only those declared before it"),
    ("workspace_core/x.h", '#include "ipc/os_services.h"', "uses only those declared before it"),
    ("terminals/x.cpp", '#include "nowhere/thing.h"', "nowhere is not in the layer table"),
    ("terminals/x.cpp", '#include "workspace_access/scope.h"', None),
    ("terminals/x.cpp", '#include "ipc/terminals.h"', None),
    ("app_shell/x.cpp", '#include "ipc/doc_runtime_sessions.h"', None),
    ("app_shell/x.cpp", '#include "terminals/pty.h"', None),
    ("framework/plugins/x.cpp", '#include "platform/dialogs/dialogs.h"', None),
    ("framework/plugins/x.cpp", '#include "internal.h"', None),
    ("platform/x.cpp", '#include "platform/process/spawn.h"', None),
    # A folder split in parts: each part sits at its own height.
    ("agent_hooks/x.cpp", '#include "agent_config/settings_files.h"', None),
    ("agent_hooks/x.cpp", '#include "agent_config/global_config.h"', "uses only those declared before it"),
    ("agent_hooks/x.cpp", '#include "agent_hooks/hook_runs.h"', "uses only those declared before it"),
    ("agent_hooks/hook_runs.cpp", '#include "terminals/command_runs.h"', None),
    ("agent_hooks/hook_runs.cpp", '#include "agent_hooks/tool_output.h"', None),
    ("agent_config/settings_files.cpp", '#include "workspace_access/access_state.h"', "uses only those declared before it"),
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

    def test_a_folder_missing_from_the_table_is_named(self):
        root = self.tree()
        os.makedirs(os.path.join(root, "new_subsystem"))
        problems = include_check.check(root)
        self.assertEqual(len(problems), 1, problems)
        self.assertIn("new_subsystem is not in the layer table", problems[0])


if __name__ == "__main__":
    unittest.main()
