#!/usr/bin/python3
"""The namespace check on small source trees: each case plants one file and names the verdict."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import namespace_check  # noqa: E402

WRONG = "a folder is a namespace"

# (file under src, its text, the text the problem must carry; None when allowed)
CASES = [
    ("voice/x.h", "namespace voice {\nint f();\n}\n", None),
    ("voice/x.h", "namespace mic_capture {\nint f();\n}\n", WRONG),
    ("voice/x.cpp", "namespace voice::internal {\nint f() { return 1; }\n}\n", None),
    ("voice/x.cpp", "namespace voices {\nint f();\n}\n", WRONG),
    ("platform/process/x.h", "namespace platform::process {\nstruct Child {};\n}\n", None),
    ("platform/process/x.h", "namespace process {\nstruct Child {};\n}\n", WRONG),
    ("voice/x.cpp", "namespace {\nint f() { return 1; }\n}\n", None),
    ("voice/x.cpp", "namespace voice {\nnamespace {\nint f() { return 1; }\n}\n}\n", None),
    # The adapters keep ipc:: in the commands folder, and only there.
    ("commands/voice/x.cpp", "namespace ipc {\nvoid voice_start();\n}\n", None),
    ("commands/app_shell/x.h", "namespace commands::benchmark {\nbool on();\n}\n", None),
    ("commands/voice/x.cpp", "namespace voice {\nvoid f();\n}\n", WRONG),
    ("voice/x.cpp", "namespace ipc {\nvoid voice_start();\n}\n", WRONG),
    # Forward declarations of another folder's types define nothing.
    ("voice/x.h", "namespace framework {\nclass App;\nstruct Task;\n}\n", None),
    ("voice/x.h", "namespace framework {\nclass App;\nnamespace net {\nclass Exchange;\n}\n}\n", None),
    ("voice/x.h", "namespace platform::audio {\nenum class Rate : int;\n}\n", None),
    ("voice/x.h", "namespace framework {\nclass App;\nint f();\n}\n", WRONG),
    ("voice/x.h", "namespace framework {\nclass App { int x; };\n}\n", WRONG),
    # Braces and names in comments, strings and preprocessor lines are no code.
    ("voice/x.cpp", 'namespace voice {\nconst char* s = "}namespace x {";\n// namespace y {\n}\n', None),
    ("voice/x.cpp", 'namespace voice {\nconst char* s = R"(} namespace z {)";\nchar c = \'}\';\n}\n', None),
    ("voice/x.cpp", "namespace voice {\nint n = 1'000;\n}\nnamespace other {\nint g();\n}\n", WRONG),
    ("voice/x.cpp", "#define OPEN namespace other {\nnamespace voice {\nint g();\n}\n", None),
    # Nested blocks are not top level.
    ("voice/x.cpp", "namespace voice {\nnamespace detail {\nint g();\n}\n}\n", None),
]


class NamespaceCheck(unittest.TestCase):
    def tree(self, path, text):
        root = tempfile.mkdtemp(prefix="namespaces-")
        self.addCleanup(shutil.rmtree, root)
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as handle:
            handle.write(text)
        return root

    def test_each_case(self):
        for path, text, expected in CASES:
            with self.subTest(path=path, text=text):
                found = namespace_check.problems(self.tree(path, text), exceptions={})
                if expected is None:
                    self.assertEqual(found, [])
                else:
                    self.assertEqual(len(found), 1, found)
                    self.assertIn(expected, found[0])
                    self.assertIn(f"src/{path}:", found[0])

    def test_an_exception_allows_its_namespace_only(self):
        root = self.tree("voice/x.h", "namespace mic_capture {\nint f();\n}\nnamespace meetings {\nint g();\n}\n")
        found = namespace_check.problems(root, exceptions={("voice", "mic_capture"): "why"})
        self.assertEqual(len(found), 1, found)
        self.assertIn("namespace meetings", found[0])

    def test_an_exception_no_longer_needed_fails(self):
        root = self.tree("voice/x.h", "namespace voice {\nint f();\n}\n")
        found = namespace_check.problems(root, exceptions={("voice", "mic_capture"): "why"})
        self.assertEqual(len(found), 1, found)
        self.assertIn("take it off the exceptions list", found[0])


if __name__ == "__main__":
    unittest.main()
