#!/usr/bin/python3
"""Document sessions through the real program: ensure, the folder modes under umask 022, the
argument forms, adopt, delete with read-only skill copies, the skills store with its rewritten
local copies, and the sweep at start-up."""

import json
import os
import stat
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import headless  # noqa: E402

WEEK = 604_800


def mode(p: Path) -> int:
    return stat.S_IMODE(os.lstat(p).st_mode)


class DocSessions(unittest.TestCase):
    def setUp(self):
        self.old_umask = os.umask(0o022)
        self.home = headless.Home()
        self.root = self.home.data / "dev.ambrel.desktop" / "doc-runtime"
        self.sessions = self.root / "sessions"

    def tearDown(self):
        os.umask(self.old_umask)
        self.home.cleanup()

    def session(self):
        return headless.Session(home=self.home)

    def test_ensure_modes_and_argument_forms(self):
        with self.session() as s:
            vm = s.ok("doc_runtime_session_ensure", {"conversationId": "conv-1", "runtime": "vm"})
            self.assertEqual(list(vm), ["runtime", "root", "uploads", "outputs", "tmp", "skills", "modelPaths"])
            self.assertEqual(vm["modelPaths"], {"skills": "/mnt/skills", "uploads": "/mnt/user-data/uploads",
                                                "outputs": "/mnt/user-data/outputs", "tmp": "/tmp"})
            self.assertEqual(list(vm["modelPaths"]), ["skills", "uploads", "outputs", "tmp"])
            session_dir = self.sessions / "conv-1"
            self.assertEqual(vm["root"], str(session_dir))
            self.assertEqual(vm["skills"], str(self.root / "skills"))
            self.assertFalse((session_dir / "skills").exists())

            as_object = s.ok("doc_runtime_session_ensure", {"conversationId": "conv-1", "runtime": {"vm": None}})
            self.assertEqual(as_object, vm)

            local = s.ok("doc_runtime_session_ensure", {"conversationId": "conv-2", "runtime": "local"})
            self.assertEqual(local["runtime"], "local")
            self.assertEqual(local["skills"], str(self.sessions / "conv-2" / "skills"))
            self.assertEqual(local["modelPaths"], {k: local[k] for k in ("skills", "uploads", "outputs", "tmp")})

            upper = s.call("doc_runtime_session_ensure", {"conversationId": "conv-3", "runtime": "VM"})
            self.assertIsInstance(upper["err"], str)
            self.assertIn("unknown variant `VM`", upper["err"])
            self.assertFalse((self.sessions / "conv-3").exists())

            bad = s.call("doc_runtime_session_ensure", {"conversationId": "a/b", "runtime": "local"})
            self.assertEqual(bad["err"], {"code": "session_invalid",
                                          "message": "Ungültige Dialog-ID für die Dokumentumgebung."})
            self.assertEqual(list(bad["err"]), ["code", "message"])

            self.assertEqual(mode(self.root), 0o700)
            self.assertEqual(mode(self.root / "host-tmp"), 0o700)
            self.assertEqual(mode(self.sessions), 0o711)
            self.assertEqual(mode(session_dir), 0o711)
            for sub in ("uploads", "outputs", "tmp"):
                self.assertEqual(mode(session_dir / sub), 0o700, sub)
            self.assertRegex((self.sessions / "conv-1.last-used").read_text(), r"^[0-9]+$")

            os.chmod(self.root, 0o755)
            s.ok("doc_runtime_session_ensure", {"conversationId": "conv-1", "runtime": "vm"})
            self.assertEqual(mode(self.root), 0o700)

    def test_adopt_and_delete(self):
        with self.session() as s:
            s.ok("doc_runtime_session_ensure", {"conversationId": "A", "runtime": "vm"})
            (self.sessions / "A" / "outputs" / "r.md").write_text("report")
            (self.root / "qa").mkdir()
            (self.root / "qa" / "A.json").write_text("{}")
            self.assertIsNone(s.ok("doc_runtime_session_adopt", {"from": "A", "to": "B"}))
            self.assertEqual((self.sessions / "B" / "outputs" / "r.md").read_text(), "report")
            self.assertFalse((self.sessions / "A").exists())
            self.assertFalse((self.sessions / "A.last-used").exists())
            self.assertTrue((self.sessions / "B.last-used").exists())
            self.assertEqual((self.root / "qa" / "B.json").read_text(), "{}")

            stored = s.ok("doc_runtime_skills_store", {"skillScope": "system", "name": "docx", "version": "1",
                                                       "files": [["SKILL.md", "out: /mnt/user-data/outputs/x"]]})
            self.assertEqual(stored, str(self.root / "skills" / "system" / "docx"))
            s.ok("doc_runtime_session_ensure", {"conversationId": "B", "runtime": "local"})
            copy = self.sessions / "B" / "skills" / "system" / "docx" / "SKILL.md"
            self.assertEqual(copy.read_text(), f"out: {self.sessions / 'B' / 'outputs'}/x")
            self.assertEqual(mode(copy.parent), 0o500)
            self.assertIsNone(s.ok("doc_runtime_session_delete", {"conversationId": "B"}))
            self.assertFalse((self.sessions / "B").exists())
            self.assertFalse((self.sessions / "B.last-used").exists())
            self.assertFalse((self.root / "qa" / "B.json").exists())
            self.assertIsNone(s.ok("doc_runtime_session_delete", {"conversationId": "never"}))
            missing = s.call("doc_runtime_session_delete", {})
            self.assertIsInstance(missing["err"], str)

    def test_skills_store_refusals(self):
        with self.session() as s:
            deep = s.call("doc_runtime_skills_store", {"skillScope": {"custom": None}, "name": "t", "version": "1",
                                                       "files": [{"path": "a/b/c/d/e/f/g", "content": ""}]})
            self.assertEqual(deep["err"], {"code": "path_outside_session",
                                           "message": "Ungültiger Pfad im Skill: a/b/c/d/e/f/g"})
            many = s.call("doc_runtime_skills_store", {"skillScope": "custom", "name": "t", "version": "1",
                                                       "files": [[f"f{i}", ""] for i in range(301)]})
            self.assertEqual(many["err"]["code"], "file_too_large")
            two_keys = s.call("doc_runtime_skills_store", {"skillScope": {"custom": None, "system": None}, "name": "t",
                                                           "version": "1", "files": []})
            self.assertIsInstance(two_keys["err"], str)
            self.assertFalse((self.root / "skills" / "custom" / "t").exists())

    def test_start_up_sweep(self):
        now = time.time()
        self.sessions.mkdir(parents=True)
        for name, age in (("recent", 10), ("stale", WEEK + 3600)):
            (self.sessions / name / "outputs").mkdir(parents=True)
            marker = self.sessions / f"{name}.last-used"
            marker.write_text("0")
            for p in (self.sessions / name, marker):
                os.utime(p, (now - age, now - age), follow_symlinks=False)
        (self.root / "qa").mkdir()
        (self.root / "qa" / "stale.json").write_text("{}")
        (self.sessions / "lone.last-used").write_text("0")
        (self.sessions / "not an id").mkdir()
        os.utime(self.sessions / "not an id", (0, 0))
        with self.session() as s:
            headless.wait_until(lambda: not (self.sessions / "stale").exists(), 20)
            headless.wait_until(lambda: not (self.sessions / "lone.last-used").exists(), 20)
            self.assertTrue((self.sessions / "recent" / "outputs").is_dir())
            self.assertTrue((self.sessions / "recent.last-used").exists())
            self.assertFalse((self.sessions / "stale.last-used").exists())
            self.assertFalse((self.root / "qa" / "stale.json").exists())
            self.assertTrue((self.sessions / "not an id").is_dir())
            s.close()


if __name__ == "__main__":
    unittest.main()
