#!/usr/bin/python3
"""The agent-configuration commands through the real program: personal skills replaced whole,
the read-only skill cache, the instruction files above a granted folder, rule folders, and the
decisions on instruction files imported from outside a project."""

import hashlib
import json
import os
import stat
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "e2e"))
import headless  # noqa: E402

NOBODY = 65534
AS_NOBODY = ("setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups")


def chown_tree(root, uid):
    os.chown(root, uid, uid)
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            os.lchown(os.path.join(dirpath, name), uid, uid)


class ConfigCommands(unittest.TestCase):
    def setUp(self):
        self.home = headless.Home()
        self.addCleanup(self.home.cleanup)
        self.h = self.home.home

    def calls(self, calls, grant=(), prefix=()):
        """Runs the calls one after the other in one program; the answers in order."""
        env = {"AMBREL_HEADLESS_DIALOGS": json.dumps([str(g) for g in grant])}
        lines = [{"id": 1000 + i, "cmd": "zorivu_pick_folder", "args": {"scope": "code"}} for i in range(len(grant))]
        lines += [{"id": i + 1, "cmd": c, "args": a} for i, (c, a) in enumerate(calls)]
        # One at a time: a later call may depend on what an earlier one wrote.
        answers = []
        with headless.Session(home=self.home, extra_env=env) if not prefix else _Prefixed(self.home, env, prefix) as s:
            for line in lines:
                got = s.call(line["cmd"], line["args"], timeout=60)
                if line["id"] >= 1000:
                    self.assertIn("ok", got, got)
                else:
                    answers.append(got)
        return answers

    def test_overwriting_a_skill_replaces_it_whole_and_leaves_no_staging(self):
        first = {"name": "my-skill", "content": "v1", "files": [{"path": "docs/a.md", "content": "a"},
                                                               {"path": "b.md", "content": "b"}]}
        a = self.calls([
            ("global_config_write_skill", first),
            ("global_config_write_skill", {"name": "my-skill", "content": "v2", "overwrite": True,
                                           "files": [{"path": " docs / c.md ", "content": "c"}]}),
            ("global_config_skill_files", {"folder": "my-skill"}),
            ("global_config_skill_read", {"folder": "my-skill", "path": "SKILL.md"}),
            ("global_config_write_skill", {"name": "my-skill", "content": "v3"}),
        ])
        skills = self.h / ".ambrel" / "skills"
        self.assertEqual(a[0]["ok"], {"path": str(skills / "my-skill" / "SKILL.md"), "overwritten": False})
        self.assertEqual(a[1]["ok"], {"path": str(skills / "my-skill" / "SKILL.md"), "overwritten": True})
        self.assertEqual(a[2]["ok"], [{"path": "SKILL.md", "size": 2}, {"path": "docs/c.md", "size": 1}])
        self.assertEqual(a[3]["ok"], "v2")
        self.assertEqual(a[4]["err"], "Es gibt schon einen persönlichen Skill namens my-skill.")
        self.assertEqual(sorted(os.listdir(skills)), ["my-skill"])

    def test_a_symlinked_skills_folder_is_not_written_through(self):
        elsewhere = self.home.root / "elsewhere"
        elsewhere.mkdir()
        (self.h / ".ambrel").mkdir()
        (self.h / ".ambrel" / "skills").symlink_to(elsewhere)
        a = self.calls([("global_config_write_skill", {"name": "ab", "content": "x"})])
        self.assertEqual(a[0]["err"],
                         f"{self.h / '.ambrel' / 'skills'} ist ein symbolischer Link, dorthin wird nicht geschrieben.")
        self.assertEqual(os.listdir(elsewhere), [])

    def test_the_skill_cache_stores_once_read_only_and_even_its_owner_cannot_write(self):
        chown_tree(self.home.root, NOBODY)
        files = [{"path": "SKILL.md", "content": "s"}, {"path": "ref/deep.md", "content": "d"}]
        a = self.calls([
            ("skill_cache_store", {"name": "pdf.tools", "version": "1.0", "files": files}),
        ], prefix=AS_NOBODY)
        skill = self.home.data / "dev.ambrel.desktop" / "skill-cache" / "pdf.tools"
        self.assertEqual(a[0]["ok"], str(skill))
        modes = {p: oct(stat.S_IMODE(os.lstat(skill / p).st_mode)) for p in ("", "ref", "SKILL.md", "ref/deep.md")}
        self.assertEqual(modes, {"": "0o500", "ref": "0o500", "SKILL.md": "0o400", "ref/deep.md": "0o400"})
        marker = skill.parent / "pdf.tools.version"
        self.assertEqual(marker.read_bytes(), b"1.0")
        write = subprocess.run([*AS_NOBODY, "sh", "-c", f"echo x > '{skill}/new.md'"], capture_output=True)
        self.assertNotEqual(write.returncode, 0, "the owner could write into the read-only copy")

        changed = [{"path": "SKILL.md", "content": "other"}]
        a = self.calls([
            ("skill_cache_store", {"name": "pdf.tools", "version": "1.0", "files": changed}),
            ("skill_cache_store", {"name": "pdf.tools", "version": "2.0", "files": changed}),
            ("skill_cache_store", {"name": "x", "version": "1", "files": [{"path": "a", "content": ""}, {"path": 5}]}),
        ], prefix=AS_NOBODY)
        self.assertEqual(a[0]["ok"], str(skill))
        self.assertEqual(a[1]["ok"], str(skill))
        self.assertEqual(sorted(os.listdir(skill)), ["SKILL.md"])
        self.assertEqual((skill / "SKILL.md").read_text(), "other")
        self.assertEqual(marker.read_bytes(), b"2.0")
        self.assertEqual(a[2]["err"], "invalid args `files` for command `skill_cache_store`: "
                                      "invalid type: integer `5`, expected a string")

    def test_storing_the_same_version_again_keeps_every_file_untouched(self):
        files = [{"path": "SKILL.md", "content": "s"}]
        a = self.calls([("skill_cache_store", {"name": "k", "version": "7", "files": files})])
        skill = Path(a[0]["ok"])
        before = {p: os.lstat(skill / p).st_mtime_ns for p in ("", "SKILL.md")}
        before["marker"] = os.lstat(skill.parent / "k.version").st_mtime_ns
        a = self.calls([("skill_cache_store", {"name": "k", "version": "7", "files": [{"path": "o.md",
                                                                                         "content": "o"}]})])
        self.assertEqual(a[0]["ok"], str(skill))
        after = {p: os.lstat(skill / p).st_mtime_ns for p in ("", "SKILL.md")}
        after["marker"] = os.lstat(skill.parent / "k.version").st_mtime_ns
        self.assertEqual(after, before)
        self.assertEqual(os.listdir(skill), ["SKILL.md"])

    def test_ancestor_instruction_files_and_rule_depth(self):
        app = self.h / "work" / "app"
        (app / ".ambrel" / "rules" / "a" / "b" / "c" / "d" / "e").mkdir(parents=True)
        (self.h / "AMBREL.md").write_text("home rules")
        (self.h / "work" / "agents.md").write_text("team")
        (app / "AMBREL.md").write_text("the folder itself is not an ancestor")
        rules = app / ".ambrel" / "rules"
        (rules / "a" / "b" / "c" / "d" / "five.md").write_text("5")
        (rules / "a" / "b" / "c" / "d" / "e" / "six.md").write_text("6")
        (rules / "top.MD").write_text("t")
        a = self.calls([
            ("instructions_read_ancestors", {"scope": "code", "folder": str(app)}),
            ("instruction_rules_list", {"scope": "code", "folder": str(app)}),
            ("instructions_read_ancestors", {"scope": "zorivu", "folder": "/nowhere"}),
            ("instructions_read_ancestors", {"scope": "code", "folder": str(self.home.root)}),
        ], grant=[app])
        self.assertEqual([(r["dir"], r["name"], r["path"], r["kind"], r["content"]) for r in a[0]["ok"]], [
            (str(self.h), "AMBREL.md", str(self.h / "AMBREL.md"), "project", "home rules"),
            (str(self.h / "work"), "AGENTS.md", str(self.h / "work" / "agents.md"), "project", "team"),
        ])
        self.assertEqual([(r["relative"], r["origin"], r["content"], r["tooLarge"]) for r in a[1]["ok"]], [
            ("a/b/c/d/five.md", "zorv", "5", False),
            ("top.MD", "zorv", "t", False),
        ])
        self.assertEqual(a[1]["ok"][0]["path"], str(rules / "a" / "b" / "c" / "d" / "five.md"))
        self.assertEqual(a[2], {"id": a[2]["id"], "ok": []})
        self.assertEqual(a[3]["err"], "Zugriff außerhalb der freigegebenen Ordner: der angeforderte Pfad liegt "
                                      "nicht in einem freigegebenen Ordner.")

    def test_external_imports_follow_the_file_and_refuse_links_and_protected_places(self):
        notes = self.h / "notes"
        notes.mkdir()
        team = notes / "team.MD"
        team.write_text("be kind")
        (self.home.root / "real").mkdir()
        (self.home.root / "real" / "x.md").write_text("x")
        (self.h / "linked").symlink_to(self.home.root / "real")
        (self.h / ".ssh").mkdir()
        (self.h / ".ssh" / "x.md").write_text("secret")
        key = {"projectKey": "proj"}
        imports = [{"path": "~/notes/team.MD"}, ["~/linked/x.md"], {"path": "~/.ssh/x.md"}, {"path": "rel.md"}]
        a = self.calls([
            ("instructions_external_import_read", {**key, "path": "~/notes/team.MD"}),
            ("instructions_external_imports_decide", {**key, "imports": imports, "allow": True}),
            ("instructions_external_import_read", {**key, "path": "~/notes/team.MD"}),
            ("instructions_external_import_read", {**key, "path": "~/linked/x.md"}),
            ("instructions_external_import_read", {**key, "path": "~/.ssh/x.md"}),
            ("instructions_external_import_read", {**key, "path": "rel.md"}),
            ("instructions_external_imports_decide", {**key, "imports": [["a", "b"]], "allow": True}),
            ("instructions_external_import_read", {"projectKey": "", "path": "~/notes/team.MD"}),
        ])
        self.assertEqual(a[0]["ok"], {"path": str(team), "status": "pending", "hash": "unread", "content": None})
        self.assertEqual(a[1]["ok"], None)
        got = a[2]["ok"]
        self.assertEqual((got["status"], got["content"]), ("allowed", "be kind"))
        self.assertEqual(got["hash"], hashlib.sha256(b"be kind").hexdigest())
        self.assertEqual(a[3]["ok"], {"path": str(self.h / "linked/x.md"), "status": "refused", "hash": None,
                                      "content": None})
        self.assertEqual(a[4]["ok"]["status"], "refused")
        self.assertEqual(a[5]["ok"], {"path": "rel.md", "status": "refused", "hash": None, "content": None})
        self.assertEqual(a[6]["err"], "invalid args `imports` for command `instructions_external_imports_decide`: "
                                      "invalid length 2, expected struct ImportDecisionInput with 1 element")
        self.assertEqual(a[7]["err"], "Invalid project key.")
        store = json.loads((self.home.data / "dev.ambrel.desktop" / "instruction-imports.json").read_text())
        self.assertEqual(sorted(store["projects"]["proj"]), [str(self.h / "linked/x.md"), str(team)])
        self.assertEqual(store["projects"]["proj"][str(team)], {"hash": got["hash"], "allowed": True})

        team.write_text("be kinD")
        a = self.calls([("instructions_external_import_read", {**key, "path": "~/notes/team.MD"})])
        self.assertEqual(a[0]["ok"]["status"], "pending")
        self.assertNotEqual(a[0]["ok"]["hash"], got["hash"])

    def test_a_damaged_decision_store_is_kept_aside_before_the_next_write(self):
        data = self.home.data / "dev.ambrel.desktop"
        data.mkdir(parents=True)
        (data / "instruction-imports.json").write_text('{"projects": {"p": {"/x.md": {"hash": ""}}}}')
        a = self.calls([
            ("instructions_external_import_read", {"projectKey": "p", "path": "/x.md"}),
            ("instructions_external_imports_decide", {"projectKey": "p", "imports": [], "allow": False}),
        ])
        self.assertEqual(a[0]["ok"]["status"], "pending")
        self.assertEqual((data / "instruction-imports.json.damaged").read_text(),
                         '{"projects": {"p": {"/x.md": {"hash": ""}}}}')
        self.assertEqual((data / "instruction-imports.json").read_text(),
                         '{\n  "schemaVersion": 1,\n  "projects": {\n    "p": {}\n  }\n}')
        self.assertEqual(stat.S_IMODE(os.stat(data / "instruction-imports.json").st_mode), 0o600)


class _Prefixed:
    """A session of the program started under `prefix` (another user)."""

    def __init__(self, home, env, prefix):
        self.home, self.env, self.prefix = home, env, prefix

    def __enter__(self):
        return self

    def call(self, cmd, args, timeout=60):
        result = headless.run([{"id": 1, "cmd": cmd, "args": args}], home=self.home, extra_env=self.env,
                              prefix=self.prefix, timeout=timeout)
        return json.loads(result.answer(1))

    def __exit__(self, *exc):
        return False


if __name__ == "__main__":
    headless.unittest_main()
