"""The file tools' e2e base: one headless program per test class, with a folder G granted in
code scope through the headless folder dialog."""

import os
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "e2e"))
import headless  # noqa: E402


class GrantedFolderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = headless.Home()
        cls.g = cls.home.root / "G"
        cls.s = headless.granted_session(cls.home, cls.g)

    @classmethod
    def tearDownClass(cls):
        cls.s.close()
        cls.home.cleanup()

    def file(self, name, data):
        """`data` (bytes or text) as the file `name` below G; its path."""
        p = self.g / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data if isinstance(data, bytes) else data.encode())
        return str(p)

    def call(self, cmd, **args):
        return self.s.call(cmd, dict({"scope": "code"}, **args), timeout=120)

    def ok(self, cmd, **args):
        return self.s.ok(cmd, dict({"scope": "code"}, **args), timeout=120)

    def err(self, cmd, **args):
        return self.s.err(cmd, dict({"scope": "code"}, **args), timeout=120)
