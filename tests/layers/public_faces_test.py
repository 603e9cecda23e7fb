#!/usr/bin/python3
"""The public-face check on small source trees: each case plants a README and one include and
names the verdict."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import public_faces  # noqa: E402

# Every case's tree: git with a face of two headers (one in a subfolder README), and internals.
TREE = {
    "git/README.md": "# git\n\nWhat it is.\n\n## Public headers\n\n- `status.h`: the status.\n"
                     "  More about it, with `runner.h` named in passing.\n\n## Layout\n\n- `runner.h`: not a face.\n",
    "git/status.h": "",
    "git/runner.h": "",
    "git/internal/parse.h": "",
    "platform/audio/README.md": "## Public headers\n- `audio.h`: capture and playback.\n",
    "platform/audio/audio.h": "",
    "platform/audio/internal/pulse.h": "",
    "checkpoints/x.cpp": "",
}

# (file under src, include line, the text the problem must carry; None when allowed)
CASES = [
    ("checkpoints/x.cpp", '#include "git/status.h"', None),
    ("checkpoints/x.cpp", '#include "git/runner.h"', "not a public header of git"),
    ("checkpoints/x.cpp", '#include "git/internal/parse.h"', "may not reach into git's internal/"),
    ("checkpoints/x.cpp", '#include "platform/audio/audio.h"', None),
    ("checkpoints/x.cpp", '#include "platform/audio/internal/pulse.h"', "may not reach into platform's internal/"),
    ("checkpoints/x.cpp", '#include "platform/audio/pulse.h"', "not a public header of platform"),
    # A folder without a README has no face at all.
    ("git/x.cpp", '#include "checkpoints/x.h"', "not a public header of checkpoints"),
    # Its own folder, internals included, a file beside it and generated declarations are free.
    ("git/x.cpp", '#include "git/internal/parse.h"', None),
    ("git/x.cpp", '#include "git/runner.h"', None),
    ("platform/x.cpp", '#include "platform/audio/internal/pulse.h"', None),
    ("git/x.cpp", '#include "parse.h"', None),
    ("git/x.cpp", '#include "ipc/git.h"', None),
]


class PublicFaces(unittest.TestCase):
    def tree(self, files):
        root = tempfile.mkdtemp(prefix="faces-")
        self.addCleanup(shutil.rmtree, root)
        os.makedirs(os.path.join(root, "base"))
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        return root

    def test_each_case(self):
        for path, line, expected in CASES:
            with self.subTest(path=path, line=line):
                root = self.tree(dict(TREE, **{path: "#pragma once\n\n" + line + "\n"}))
                problems = public_faces.check(root)
                if expected is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertIn(f"{os.path.join(root, path)}:3:", problems[0])
                    self.assertIn(expected, problems[0])

    # (README text of git, the text the one problem must carry)
    LISTS = [
        ("## Public headers\n- `gone.h`: was here.\n", "gone.h: the listed public header does not exist"),
        ("## Public headers\n- `internal/parse.h`: hidden.\n", "a public header never lives under internal/"),
        ("## Public headers\n- `../checkpoints/x.cpp`: a neighbour's.\n", "only headers of its own folder"),
    ]

    def test_a_face_lists_only_headers_that_are_there(self):
        for readme, expected in self.LISTS:
            with self.subTest(readme=readme):
                root = self.tree(dict(TREE, **{"git/README.md": readme}))
                problems = public_faces.check(root)
                self.assertEqual(len(problems), 1, problems)
                self.assertIn(os.path.join(root, "git/README.md") + ":2:", problems[0])
                self.assertIn(expected, problems[0])

    def test_the_list_ends_at_the_next_heading(self):
        root = self.tree(TREE)
        face, problems = public_faces.faces(root)
        self.assertEqual(problems, [])
        self.assertEqual(face["git"], {"git/status.h"})
        self.assertEqual(face["platform"], {"platform/audio/audio.h"})


if __name__ == "__main__":
    unittest.main()
