#!/usr/bin/env python3
"""Opening a folder in another program, with recording fakes on PATH: which program runs, with
which arguments and in which folder."""

import unittest

from tabs_program import Program, headless

RECORDER = """#!/bin/sh
printf '%s|%s|%s\\n' "$(basename "$0")" "$*" "$(pwd)" >> "{log}"
"""


class OpenFolderTest(unittest.TestCase):
    def setUp(self):
        self.home = headless.Home()
        self.g = self.home.root / "work"
        self.g.mkdir()
        self.log = self.home.root / "launches"

    def tearDown(self):
        self.home.cleanup()

    def program(self, fakes):
        folder = self.home.root / ("fakes-" + "-".join(fakes))
        folder.mkdir()
        for name in fakes:
            f = folder / name
            f.write_text(RECORDER.format(log=self.log))
            f.chmod(0o755)
        # Only the fakes and the basic tools: no real editor, opener or terminal is reachable.
        # The program takes its PATH from the login shell first, so the profile puts the fakes
        # first there too, as a user's own profile would.
        (self.home.home / ".profile").write_text(f'PATH="{folder}:$PATH"\n')
        return Program(self.home, grant=[self.g], extra_env={"PATH": f"{folder}:/bin"})

    def launches(self, count):
        """The launches logged, once there are `count`; with none expected, after a short while
        for a wrong launch to show (a launched program reaches no descriptor of the test)."""
        def lines():
            return self.log.read_text().splitlines() if self.log.exists() else []
        headless.wait_until(lambda: self.log.exists() and len(lines()) >= count, 10 if count else 0.5)
        return lines()

    def open(self, p, target, path=None):
        return p.call("code_open_folder_in", {"scope": "code", "path": str(path or self.g), "target": target})

    def test_editor_falls_back_to_cursor(self):
        with self.program(["cursor", "xdg-open"]) as p:
            self.assertEqual(self.open(p, "editor")["ok"], None)
            self.assertEqual(self.launches(1), [f"cursor|{self.g}|{self.g}"])
            p.close()

    def test_editor_without_editors_opens_the_file_manager(self):
        with self.program(["xdg-open", "x-terminal-emulator"]) as p:
            self.assertEqual(self.open(p, "editor")["ok"], None)
            self.assertEqual(self.open(p, "terminal")["ok"], None)
            self.assertEqual(sorted(self.launches(2)), [f"x-terminal-emulator||{self.g}", f"xdg-open|{self.g}|{self.g}"])
            p.close()

    def test_refusals(self):
        (self.g / "file.txt").write_text("x")
        with self.program(["xdg-open"]) as p:
            self.assertEqual(self.open(p, "Terminal")["err"], "Unbekanntes Ziel.")
            self.assertEqual(self.open(p, "files", self.g / "file.txt")["err"], "Der Ordner existiert nicht mehr.")
            self.assertIn("außerhalb der freigegebenen Ordner", self.open(p, "files", self.home.root)["err"])
            # Not on PATH: the start fails with the lookup's own hint naming the program.
            self.assertIn("x-terminal-emulator", self.open(p, "terminal")["err"])
            p.close()
        self.assertEqual(self.launches(0), [])


if __name__ == "__main__":
    unittest.main()
