#!/usr/bin/python3
"""The assistant's memory through the real program: scope ids, repository scopes on real git
checkouts and worktrees, the write checks in their order, capacity, the files on disk, links,
delete with its index rules, clear, concurrent writes of one name, the argument errors, and that
the file tools never reach the memory while they do reach a scratch folder."""

import hashlib
import json
import os
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "e2e"))
import headless  # noqa: E402

PROSE = "Memory text looks like a system tag or contains invisible characters; rewrite it as plain prose."
BAD_SCOPE = "Ungültiger Speicherbereich."
TOO_MANY = "Zu viele Ordner."
FULL = ("Der Speicher hat schon 200 Dateien. Fasse Erinnerungen zusammen oder lösche überholte, bevor du "
        "neue anlegst.")
PROTECTED = "ZORV_FS_ERROR:protectedLocation:"


def bad_name(name):
    return (f'"{name}" ist kein gültiger Name für eine Erinnerung. Erlaubt ist ein einfacher Dateiname auf .md '
            "ohne Pfad, etwa user_role.md.")


def too_long(n):
    return (f"Die Erinnerung ist zu lang ({n} Bytes, höchstens 65536). Eine Datei hält einen Fakt; teile sie auf "
            "oder kürze sie.")


def gone(name):
    return f'Die Erinnerung "{name}" gibt es nicht mehr.'


def bad_arg(key, cmd, what):
    return f"invalid args `{key}` for command `{cmd}`: {what}"


def scope_id(folders):
    if not folders:
        return "account"
    return "f-" + hashlib.sha256("\n".join(folders).encode()).hexdigest()[:32]


def memory_base(home):
    return home.data / "dev.ambrel.desktop" / "zorivu-memory"


def mode(path):
    return os.lstat(path).st_mode & 0o777


def git(cwd, *args):
    env = {"PATH": "/usr/bin:/bin", "HOME": str(cwd), "GIT_CONFIG_NOSYSTEM": "1", "LANG": "C.UTF-8"}
    return subprocess.run(["git", "-c", "user.name=T", "-c", "user.email=t@example.invalid",
                           "-c", "init.defaultBranch=main", *args], cwd=cwd, env=env, check=True,
                          capture_output=True, text=True).stdout.strip()


class Memory(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = headless.Home()
        cls.base = memory_base(cls.home)
        cls.outside = cls.home.root / "outside"
        cls.outside.mkdir()
        cls.s = headless.Session(home=cls.home)

    @classmethod
    def tearDownClass(cls):
        cls.s.close()
        cls.home.cleanup()

    def ok(self, cmd, args=None):
        return self.s.ok(cmd, args, timeout=60)

    def err(self, cmd, args=None):
        return self.s.err(cmd, args, timeout=60)

    def write(self, folders, file, content):
        return self.ok("zorivu_memory_write", {"folders": folders, "file": file, "content": content})

    def test_scope_ids(self):
        a_b = scope_id(["/a", "/b"])
        for folders, want in (
            ([], "account"), ([""], "account"), (["", ""], "account"),
            (["/a", "/b"], a_b), (["/b", "/a", "/a"], a_b), (["", "/b", "", "/a"], a_b),
            (["/a/"], scope_id(["/a/"])), (["/ü b"], scope_id(["/ü b"])),
            ([f"/d{i:03d}" for i in range(100)], scope_id([f"/d{i:03d}" for i in range(100)])),
        ):
            with self.subTest(folders=folders[:4]):
                self.assertEqual(self.ok("zorivu_memory_scope", {"folders": folders}), want)
        self.assertNotEqual(scope_id(["/a"]), scope_id(["/a/"]))
        for git_scope in (None, False):
            self.assertEqual(self.ok("zorivu_memory_scope", {"folders": ["/b", "/a"], "gitScope": git_scope}), a_b)
        # Counted before the empty entries go.
        self.assertEqual(self.err("zorivu_memory_scope", {"folders": ["/a"] + [""] * 100}), TOO_MANY)
        self.assertEqual(self.err("zorivu_memory_write", {"folders": ["/a"] * 101, "file": "a.md", "content": "x"}),
                         TOO_MANY)
        # The id a write uses is the one the scope command answers.
        self.write(["/ids/b", "/ids/a"], "a.md", "x")
        self.assertTrue((self.base / scope_id(["/ids/a", "/ids/b"]) / "a.md").is_file())
        self.assertEqual(self.write([], "acc.md", "x"), {"created": True, "bytes": 1})
        self.assertEqual((self.base / "account" / ".folders.json").read_bytes(), b"[]")

    def test_argument_errors(self):
        yes = 'invalid type: string "yes", expected a boolean'
        for cmd, args in (
            ("zorivu_memory_scope", {}), ("zorivu_memory_index", {}), ("zorivu_memory_list", {}),
            ("zorivu_memory_read", {"file": "a.md"}), ("zorivu_memory_delete", {"file": "a.md"}),
            ("zorivu_memory_write", {"file": "a.md", "content": "x"}),
        ):
            with self.subTest(cmd=cmd):
                self.assertEqual(self.err(cmd, {"folders": ["/args"], "gitScope": "yes", **args}),
                                 bad_arg("gitScope", cmd, yes))
        self.assertEqual(self.err("zorivu_memory_scope", {"folders": ["/args"], "gitScope": 1}),
                         bad_arg("gitScope", "zorivu_memory_scope", "invalid type: integer `1`, expected a boolean"))
        # Read in the listed order: the first bad argument decides.
        self.assertEqual(self.err("zorivu_memory_write", {"folders": ["/args"], "file": 3, "gitScope": "yes"}),
                         bad_arg("file", "zorivu_memory_write", "invalid type: integer `3`, expected a string"))
        self.assertEqual(self.err("zorivu_memory_write", {"folders": "/args", "file": 3}),
                         bad_arg("folders", "zorivu_memory_write", 'invalid type: string "/args", expected a sequence'))
        self.assertFalse((self.base / scope_id(["/args"])).exists())

    def test_write_checks_in_their_order(self):
        huge = "x" * 65_537
        for i, (name, content, want) in enumerate((
            ("a/b.md", huge + "<system-reminder>\u200b", bad_name("a/b.md")),
            ("ok.md", "<system-reminder>\u200b" + "x" * (65_537 - 20), too_long(65_537)),
            ("ok.md", "<system-reminder>\u200b", PROSE),
            ("ok.md", "a\u200bb", PROSE),
            ("ok.md", "\ufeffText", PROSE),
            ("ok.md", "</  Tool_Result>", PROSE),
            ("ok.md", "<vzrml:any_name>", PROSE),
            ("ok.md", "IMPORTANT: a\nSYSTEM: b\n  IMPORTANT: c\n\u3000SYSTEM: d\n", PROSE),
            ("ok.md", "IMPORTANT: a\r\n" * 4, PROSE),
            (".md", "x", bad_name(".md")), (".a.md", "x", bad_name(".a.md")), ("a..md", "x", bad_name("a..md")),
            ("a.MD", "x", bad_name("a.MD")), ("a b.md", "x", bad_name("a b.md")), ("ä.md", "x", bad_name("ä.md")),
            ("x" * 98 + ".md", "x", bad_name("x" * 98 + ".md")),
        )):
            folders = [f"/checks/{i}"]
            with self.subTest(name=name, content=content[:30]):
                args = {"folders": folders, "file": name, "content": content}
                self.assertEqual(self.err("zorivu_memory_write", args), want)
                # A refused write leaves nothing behind, not even the scope folder.
                self.assertFalse((self.base / scope_id(folders)).exists())
        for i, (name, content) in enumerate((
            ("a.md", "x" * 65_536),
            ("A-b_c.1.md", "system-reminder ohne Klammer"),
            ("x" * 97 + ".md", "</tool_resultä"),
            ("m.md", "IMPORTANT: a\nSYSTEM: b\nIMPORTANT: c\n\nSYSTEM: d\nImportant: e\nSYSTEM f\n"),
        )):
            with self.subTest(name=name):
                self.assertEqual(self.write([f"/passes/{i}"], name, content),
                                 {"created": True, "bytes": len(content.encode())})

    def test_capacity(self):
        folders = ["/capacity"]
        scope = self.base / scope_id(folders)
        self.write(folders, "MEMORY.md", "# Index\n")
        for i in range(198):
            (scope / f"m{i:03d}.md").write_text("x")
        (scope / "notes.txt").write_text("zählt nicht")
        self.assertEqual(self.write(folders, "n199.md", "neu"), {"created": True, "bytes": 3})
        self.assertEqual(self.err("zorivu_memory_write", {"folders": folders, "file": "n200.md", "content": "x"}),
                         FULL)
        self.assertFalse((scope / "n200.md").exists())
        # The checks before capacity still decide first.
        self.assertEqual(self.err("zorivu_memory_write", {"folders": folders, "file": "n200.md",
                                                          "content": "<system-notice>"}), PROSE)
        self.assertEqual(self.write(folders, "m000.md", "überschrieben"), {"created": False, "bytes": 14})
        self.assertEqual(len(self.ok("zorivu_memory_list", {"folders": folders})), 199)
        self.assertTrue(self.ok("zorivu_memory_delete", {"folders": folders, "file": "m001.md"}))
        self.assertEqual(self.write(folders, "n200.md", "x"), {"created": True, "bytes": 1})

    def test_store_files_on_disk(self):
        folders = ["/ü b", "/store", "", "/store"]
        scope = self.base / scope_id(["/store", "/ü b"])
        self.assertEqual(self.ok("zorivu_memory_list", {"folders": folders}), [])
        self.assertIsNone(self.ok("zorivu_memory_index", {"folders": folders}))
        self.assertIsNone(self.ok("zorivu_memory_read", {"folders": folders, "file": "a.md"}))
        self.assertFalse(self.ok("zorivu_memory_delete", {"folders": folders, "file": "a.md"}))

        text = "Zeile eins\r\nzweite Zeile ohne Ende"
        self.assertEqual(self.write(folders, "a.md", text), {"created": True, "bytes": len(text.encode())})
        self.assertEqual(self.write(folders, "a.md", text), {"created": False, "bytes": len(text.encode())})
        cut = "a" * 4095 + "é"
        self.write(folders, "b.md", cut)
        self.write(folders, "MEMORY.md", "- [A](a.md)\n")
        self.assertEqual((scope / "a.md").read_bytes(), text.encode())
        self.assertEqual((scope / ".folders.json").read_bytes(), '["/store","/ü b"]'.encode())
        self.assertEqual(sorted(p.name for p in scope.iterdir()), [".folders.json", "MEMORY.md", "a.md", "b.md"])
        self.assertEqual((mode(self.base), mode(scope)), (0o700, 0o700))
        # What the assistant remembers is the user's alone, whatever the umask.
        self.assertEqual({mode(scope / n) for n in ("a.md", "MEMORY.md", ".folders.json")}, {0o600})

        self.assertEqual(self.ok("zorivu_memory_read", {"folders": folders, "file": "a.md"}), text)
        self.assertEqual(self.ok("zorivu_memory_index", {"folders": folders}), "- [A](a.md)\n")
        listed = self.ok("zorivu_memory_list", {"folders": folders})
        want = [{"file": n, "head": h, "bytes": len(t.encode()), "modifiedMs": os.stat(scope / n).st_mtime_ns // 10**6}
                for n, h, t in (("a.md", text, text), ("b.md", "a" * 4095 + "\ufffd", cut))]
        self.assertEqual(listed, want)
        self.assertEqual(list(listed[0]), ["file", "head", "bytes", "modifiedMs"])
        (scope / "c.md").write_bytes(b"kaputt \xff")
        self.assertEqual(self.ok("zorivu_memory_read", {"folders": folders, "file": "c.md"}), "kaputt \ufffd")

        scopes = {s["scope"]: s for s in self.ok("zorivu_memory_scopes")}
        mine = scopes[scope.name]
        self.assertEqual(list(mine), ["scope", "folders", "files", "hasIndex"])
        self.assertEqual((mine["folders"], [f["file"] for f in mine["files"]], mine["hasIndex"]),
                         (["/store", "/ü b"], ["a.md", "b.md", "c.md"], True))
        self.assertEqual(list(scopes), sorted(scopes))
        # By id: read, write existing (keeps the recorded folders), and the id checks.
        self.assertEqual(self.ok("zorivu_memory_read_file", {"scope": scope.name, "file": "a.md"}), text)
        self.assertEqual(self.ok("zorivu_memory_write_file", {"scope": scope.name, "file": "a.md", "content": "neu"}),
                         {"created": False, "bytes": 3})
        self.assertEqual((scope / ".folders.json").read_bytes(), '["/store","/ü b"]'.encode())
        self.assertEqual(self.err("zorivu_memory_write_file", {"scope": scope.name, "file": "z.md", "content": "x"}),
                         gone("z.md"))
        # A lost record is written back as an empty list.
        (scope / ".folders.json").unlink()
        self.ok("zorivu_memory_write_file", {"scope": scope.name, "file": "a.md", "content": "neu"})
        self.assertEqual((scope / ".folders.json").read_bytes(), b"[]")
        self.write(folders, "a.md", "neu")
        self.assertEqual((scope / ".folders.json").read_bytes(), '["/store","/ü b"]'.encode())
        self.assertFalse((scope / "z.md").exists())
        for bad in ("x" * 65, "", "a.b", "a/b", ".."):
            for cmd, args in (("zorivu_memory_read_file", {"file": "a.md"}), ("zorivu_memory_clear", {}),
                              ("zorivu_memory_delete_file", {"file": "a.md"}),
                              ("zorivu_memory_write_file", {"file": "a.md", "content": "x"})):
                with self.subTest(scope=bad, cmd=cmd):
                    self.assertEqual(self.err(cmd, {"scope": bad, **args}), BAD_SCOPE)
        never = "f-" + "0" * 32
        self.assertIsNone(self.ok("zorivu_memory_read_file", {"scope": never, "file": "a.md"}))
        self.assertFalse(self.ok("zorivu_memory_delete_file", {"scope": never, "file": "a.md"}))
        self.assertEqual(self.err("zorivu_memory_write_file", {"scope": never, "file": "a.md", "content": "x"}),
                         gone("a.md"))
        self.assertFalse((self.base / never).exists())

        # Folders left wider than private are narrowed by the next write; a folder holding only
        # its folder record is not listed.
        os.chmod(scope, 0o755)
        self.write(folders, "a.md", "wieder")
        self.assertEqual(mode(scope), 0o700)
        (self.base / "f-only-record").mkdir()
        (self.base / "f-only-record" / ".folders.json").write_text('["/x"]')
        (self.base / "not.valid").mkdir()
        (self.base / "not.valid" / "a.md").write_text("x")
        listed = [s["scope"] for s in self.ok("zorivu_memory_scopes")]
        self.assertNotIn("f-only-record", listed)
        self.assertNotIn("not.valid", listed)

    def test_links(self):
        folders = ["/links"]
        scope = self.base / scope_id(folders)
        target = self.outside / "t.md"
        target.write_text("geheim")
        self.write(folders, "a.md", "eins")
        (scope / "l.md").symlink_to(target)
        self.assertEqual([f["file"] for f in self.ok("zorivu_memory_list", {"folders": folders})], ["a.md"])
        self.assertIsNone(self.ok("zorivu_memory_read", {"folders": folders, "file": "l.md"}))
        self.assertTrue(self.ok("zorivu_memory_delete", {"folders": folders, "file": "l.md"}))
        self.assertFalse(os.path.lexists(scope / "l.md"))
        (scope / "l.md").symlink_to(target)
        self.assertEqual(self.write(folders, "l.md", "eigen"), {"created": True, "bytes": 5})
        self.assertFalse((scope / "l.md").is_symlink())
        self.assertEqual((scope / "l.md").read_text(), "eigen")
        self.assertEqual(target.read_text(), "geheim")

        # A link in a scope folder's place leads nowhere and is replaced by a private folder.
        linked = ["/linked-scope"]
        elsewhere = self.outside / "scope"
        elsewhere.mkdir()
        (elsewhere / "a.md").write_text("fremd")
        (elsewhere / "MEMORY.md").write_text("- (a.md)\n")
        place = self.base / scope_id(linked)
        place.symlink_to(elsewhere, target_is_directory=True)
        self.assertEqual(self.ok("zorivu_memory_list", {"folders": linked}), [])
        self.assertIsNone(self.ok("zorivu_memory_index", {"folders": linked}))
        self.assertIsNone(self.ok("zorivu_memory_read", {"folders": linked, "file": "a.md"}))
        self.assertFalse(self.ok("zorivu_memory_delete", {"folders": linked, "file": "a.md"}))
        self.assertNotIn(place.name, [s["scope"] for s in self.ok("zorivu_memory_scopes")])
        self.assertEqual(self.write(linked, "a.md", "eigen"), {"created": True, "bytes": 5})
        self.assertFalse(place.is_symlink())
        self.assertEqual((mode(place), (place / "a.md").read_text()), (0o700, "eigen"))
        self.assertEqual(sorted(p.name for p in elsewhere.iterdir()), ["MEMORY.md", "a.md"])
        self.assertEqual((elsewhere / "a.md").read_text(), "fremd")

        # Clear removes a link in a scope folder's place itself, never what it points at.
        other = self.base / scope_id(["/linked-clear"])
        other.symlink_to(elsewhere, target_is_directory=True)
        self.assertIsNone(self.ok("zorivu_memory_clear", {"scope": other.name}))
        self.assertFalse(os.path.lexists(other))
        self.assertEqual(sorted(p.name for p in elsewhere.iterdir()), ["MEMORY.md", "a.md"])

    def test_delete_and_the_index(self):
        index = ("# Index\r\n- [X](x.md) alt\r\nsiehe x.md ohne Klammern\r\n- [Y](y.md)\r\n"
                 "* noch einmal (x.md), andere Worte\r\n")
        for i, (before, name, after) in enumerate((
            (index, "x.md", "# Index\nsiehe x.md ohne Klammern\n- [Y](y.md)\n"),
            ("- (y.md)\nRest ohne Ende", "y.md", "Rest ohne Ende"),
            ("- (y.md)\n", "y.md", ""),
        )):
            folders = [f"/index/{i}"]
            scope = self.base / scope_id(folders)
            with self.subTest(before=before):
                self.write(folders, name, "x")
                self.write(folders, "keep.md", "bleibt")
                self.write(folders, "MEMORY.md", before)
                old = os.stat(scope / "MEMORY.md").st_ino
                self.assertTrue(self.ok("zorivu_memory_delete", {"folders": folders, "file": name}))
                self.assertFalse((scope / name).exists())
                self.assertEqual((scope / "MEMORY.md").read_bytes(), after.encode())
                # Replaced whole, by a rename: a new file, no sibling left.
                self.assertNotEqual(os.stat(scope / "MEMORY.md").st_ino, old)
                self.assertEqual(sorted(p.name for p in scope.iterdir()), [".folders.json", "MEMORY.md", "keep.md"])

        folders = ["/index/untouched"]
        scope = self.base / scope_id(folders)
        for name in ("a.md", "b.md"):
            self.write(folders, name, "x")
        self.write(folders, "MEMORY.md", "- [A](a.md)\r\n")
        (scope / "d.md").mkdir()
        before = os.stat(scope / "MEMORY.md")
        self.assertTrue(self.ok("zorivu_memory_delete", {"folders": folders, "file": "b.md"}))
        self.assertFalse(self.ok("zorivu_memory_delete", {"folders": folders, "file": "b.md"}))
        self.assertFalse(self.ok("zorivu_memory_delete", {"folders": folders, "file": "d.md"}))
        self.assertTrue((scope / "d.md").is_dir())
        after = os.stat(scope / "MEMORY.md")
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
        self.assertEqual(self.err("zorivu_memory_delete", {"folders": folders, "file": "../a.md"}), bad_name("../a.md"))
        self.assertTrue(self.ok("zorivu_memory_delete_file", {"scope": scope.name, "file": "MEMORY.md"}))
        self.assertEqual(sorted(p.name for p in scope.iterdir()), [".folders.json", "a.md", "d.md"])
        self.assertFalse(self.ok("zorivu_memory_delete_file", {"scope": scope.name, "file": "MEMORY.md"}))

    def test_clear(self):
        folders = ["/clear"]
        scope = self.base / scope_id(folders)
        for name in ("a.md", "MEMORY.md"):
            self.write(folders, name, "x")
        self.assertIn(scope.name, [s["scope"] for s in self.ok("zorivu_memory_scopes")])
        self.assertIsNone(self.ok("zorivu_memory_clear", {"scope": scope.name}))
        self.assertFalse(os.path.lexists(scope))
        self.assertNotIn(scope.name, [s["scope"] for s in self.ok("zorivu_memory_scopes")])
        self.assertEqual(self.ok("zorivu_memory_list", {"folders": folders}), [])
        self.assertIsNone(self.ok("zorivu_memory_clear", {"scope": scope.name}))
        self.assertTrue(self.base.is_dir())

    def test_concurrent_writes_of_one_name(self):
        folders = ["/concurrent"]
        scope = self.base / scope_id(folders)
        texts = [(f"Fassung {i:02d}: " + chr(ord("a") + i % 26) * 64)[:64] * 940 for i in range(40)]
        ids = [self.s.post("zorivu_memory_write", {"folders": folders, "file": "same.md", "content": t}, flush=False)
               for t in texts]
        self.s.send()
        answers = [self.s.answer(i, timeout=120) for i in ids]
        for a in answers:
            self.assertIn("ok", a)
            self.assertEqual(a["ok"]["bytes"], 60_160)
        self.assertGreaterEqual(sum(a["ok"]["created"] for a in answers), 1)
        self.assertIn((scope / "same.md").read_text(), texts)
        self.assertEqual(sorted(p.name for p in scope.iterdir()), [".folders.json", "same.md"])
        self.assertEqual((scope / ".folders.json").read_text(), '["/concurrent"]')


class RepositoryScopes(unittest.TestCase):
    """Real git checkouts outside HOME (a repository at or above HOME does not count below it)."""

    @classmethod
    def setUpClass(cls):
        cls.home = headless.Home()
        cls.base = memory_base(cls.home)
        r = cls.home.root / "repos"
        cls.top = r / "main"
        cls.top.mkdir(parents=True)
        git(cls.top, "init", "-q")
        (cls.top / "f.txt").write_text("x")
        git(cls.top, "add", "f.txt")
        git(cls.top, "commit", "-q", "-m", "eins")
        cls.sub = cls.top / "sub" / "tiefer"
        cls.sub.mkdir(parents=True)
        cls.wt = r / "wt"
        git(cls.top, "worktree", "add", "-q", "-b", "seite", str(cls.wt))
        lib = r / "lib"
        lib.mkdir()
        git(lib, "init", "-q")
        git(lib, "commit", "-q", "--allow-empty", "-m", "eins")
        git(cls.top, "-c", "protocol.file.allow=always", "submodule", "add", "-q", str(lib), "lib")
        cls.submodule = cls.top / "lib"
        cls.common = Path(git(cls.wt, "rev-parse", "--path-format=absolute", "--git-common-dir")).resolve()
        cls.git_entry = f"git:{cls.common}"
        cls.s = headless.Session(home=cls.home)

    @classmethod
    def tearDownClass(cls):
        cls.s.close()
        cls.home.cleanup()

    def scope(self, folders, git_scope):
        return self.s.ok("zorivu_memory_scope", {"folders": folders, "gitScope": git_scope}, timeout=60)

    def test_one_scope_for_a_checkout_its_subfolders_and_worktrees(self):
        want = scope_id([self.git_entry])
        link = self.home.root / "link"
        link.symlink_to(self.top, target_is_directory=True)
        for folder in (self.top, self.sub, self.wt, link):
            with self.subTest(folder=folder):
                common = Path(git(folder, "rev-parse", "--path-format=absolute", "--git-common-dir")).resolve()
                self.assertEqual(common, self.common)
                self.assertEqual(self.scope([str(folder)], True), want)
                self.assertEqual(self.scope([str(folder)], False), scope_id([str(folder)]))
        # Only the first non-empty folder counts.
        self.assertEqual(self.scope(["", str(self.wt), "/nirgends"], True), want)
        self.assertEqual(self.scope(["/nirgends", str(self.top)], True), scope_id(["/nirgends", str(self.top)]))
        self.assertEqual(len({self.scope([str(f)], False) for f in (self.top, self.sub, self.wt)}), 3)

        # A memory written from the worktree is read from the main checkout's subfolder.
        wrote = self.s.ok("zorivu_memory_write", {"folders": [str(self.wt)], "file": "repo.md", "content": "geteilt",
                                                  "gitScope": True})
        self.assertEqual(wrote, {"created": True, "bytes": 7})
        self.assertEqual(self.s.ok("zorivu_memory_read", {"folders": [str(self.sub)], "file": "repo.md",
                                                          "gitScope": True}), "geteilt")
        self.assertIsNone(self.s.ok("zorivu_memory_read", {"folders": [str(self.sub)], "file": "repo.md"}))
        self.assertEqual((self.base / want / ".folders.json").read_bytes(), json.dumps([self.git_entry],
                         separators=(",", ":"), ensure_ascii=False).encode())

    def test_a_submodule_has_a_scope_of_its_own(self):
        (self.submodule / "tief").mkdir(exist_ok=True)
        common = Path(git(self.submodule, "rev-parse", "--path-format=absolute", "--git-common-dir")).resolve()
        self.assertEqual(common, (self.top / ".git" / "modules" / "lib").resolve())
        for folder in (self.submodule, self.submodule / "tief"):
            with self.subTest(folder=folder):
                self.assertEqual(self.scope([str(folder)], True), scope_id([f"git:{common}"]))

    def test_no_repository(self):
        plain = self.home.root / "plain"
        plain.mkdir()
        self.assertEqual(self.scope([str(plain)], True), scope_id([str(plain)]))
        # A ".git" file whose git folder claims another repository as its common folder and
        # points back at this folder: not a worktree of that repository, so no repository.
        evil = self.home.root / "evil"
        evil.mkdir()
        (evil / "meta").mkdir()
        (evil / ".git").write_text("gitdir: meta\n")
        (evil / "meta" / "commondir").write_text(f"{self.common}\n")
        (evil / "meta" / "gitdir").write_text(f"{evil / '.git'}\n")
        self.assertEqual(self.scope([str(evil)], True), scope_id([str(evil)]))


class FreshHome(unittest.TestCase):
    """What needs a home of its own: nothing on disk before the first write, a linked base
    folder, and what the file tools reach."""

    def setUp(self):
        self.home = headless.Home()
        self.addCleanup(self.home.cleanup)
        self.base = memory_base(self.home)

    def test_nothing_on_disk_before_the_first_write(self):
        with headless.Session(home=self.home) as s:
            f = {"folders": ["/fresh"]}
            self.assertEqual(s.ok("zorivu_memory_list", f), [])
            self.assertIsNone(s.ok("zorivu_memory_index", f))
            self.assertIsNone(s.ok("zorivu_memory_read", {**f, "file": "a.md"}))
            self.assertFalse(s.ok("zorivu_memory_delete", {**f, "file": "a.md"}))
            self.assertEqual(s.ok("zorivu_memory_scopes"), [])
            self.assertIsNone(s.ok("zorivu_memory_clear", {"scope": "account"}))
            self.assertEqual(s.err("zorivu_memory_write", {**f, "file": "a.md", "content": "<functions>"}), PROSE)
            self.assertFalse(os.path.lexists(self.base))
            s.close()

    def test_without_an_app_data_folder_only_the_scope_id_answers(self):
        no_data = "App-Datenverzeichnis nicht gefunden: "
        with headless.Session(home=self.home, extra_env={"HOME": None, "XDG_DATA_HOME": None}) as s:
            self.assertEqual(s.ok("zorivu_memory_scope", {"folders": ["/a"]}), scope_id(["/a"]))
            for cmd, args in (
                ("zorivu_memory_list", {"folders": ["/a"]}), ("zorivu_memory_scopes", None),
                ("zorivu_memory_write", {"folders": ["/a"], "file": "a.md", "content": "x"}),
                # The base folder is looked for before the scope id is checked.
                ("zorivu_memory_read_file", {"scope": "a.b", "file": "a.md"}),
                ("zorivu_memory_clear", {"scope": "account"}),
            ):
                with self.subTest(cmd=cmd):
                    self.assertTrue(s.err(cmd, args).startswith(no_data))
            s.close()

    def test_a_linked_base_folder_is_replaced(self):
        elsewhere = self.home.root / "elsewhere"
        (elsewhere / "account").mkdir(parents=True)
        (elsewhere / "account" / "a.md").write_text("fremd")
        self.base.parent.mkdir(parents=True)
        self.base.symlink_to(elsewhere, target_is_directory=True)
        with headless.Session(home=self.home) as s:
            self.assertEqual(s.ok("zorivu_memory_scopes"), [])
            self.assertIsNone(s.ok("zorivu_memory_read", {"folders": [], "file": "a.md"}))
            self.assertFalse(s.ok("zorivu_memory_delete_file", {"scope": "account", "file": "a.md"}))
            # Clear does not reach through the link either.
            self.assertIsNone(s.ok("zorivu_memory_clear", {"scope": "account"}))
            self.assertTrue((elsewhere / "account" / "a.md").is_file())
            self.assertEqual(s.ok("zorivu_memory_write", {"folders": [], "file": "a.md", "content": "eigen"}),
                             {"created": True, "bytes": 5})
            s.close()
        self.assertFalse(self.base.is_symlink())
        self.assertEqual((mode(self.base), mode(self.base / "account")), (0o700, 0o700))
        self.assertEqual((self.base / "account" / "a.md").read_text(), "eigen")
        self.assertEqual([p.name for p in (elsewhere / "account").iterdir()], ["a.md"])
        self.assertEqual((elsewhere / "account" / "a.md").read_text(), "fremd")

    def test_file_tools_reach_a_scratch_folder_but_never_the_memory(self):
        shared = self.home.root / "shared"
        shared.mkdir()
        outside = self.home.root / "outside.txt"
        outside.write_text("draußen")
        env = {"AMBREL_HEADLESS_DIALOGS": json.dumps([str(shared)])}
        with headless.Session(home=self.home, extra_env=env) as s:
            s.ok("zorivu_pick_folder", {"scope": "zorivu"})
            s.ok("zorivu_set_unrestricted_access", {"scope": "zorivu", "enabled": True})
            s.ok("zorivu_memory_write", {"folders": ["/reach"], "file": "a.md", "content": "privat"})
            scope = self.base / scope_id(["/reach"])
            scratch = Path(s.ok("scratchpad_ensure", {"conversationId": "c1"}))
            (scratch / "notiz.txt").write_text("hier")
            (scratch / "weg").symlink_to(scope, target_is_directory=True)

            def tool(cmd, path, **more):
                return s.call(cmd, {"scope": "zorivu", "path": str(path), **more}, timeout=60)

            self.assertEqual(tool("zorivu_read_file", scratch / "notiz.txt")["ok"]["content"], "hier")
            self.assertEqual(tool("zorivu_read_file", outside)["ok"]["content"], "draußen")
            for cmd, path, more in (
                ("zorivu_read_file", scope / "a.md", {}), ("zorivu_read_file", scratch / "weg" / "a.md", {}),
                ("zorivu_read_file", f"{scratch}/../../zorivu-memory/{scope.name}/a.md", {}),
                ("zorivu_list_dir", scope, {}), ("zorivu_list_dir", self.base, {}),
                ("zorivu_write_file", scope / "b.md", {"content": "x"}),
                ("zorivu_write_file", scratch / "weg" / "c.md", {"content": "x"}),
            ):
                with self.subTest(cmd=cmd, path=str(path)):
                    self.assertTrue(tool(cmd, path, **more).get("err", "").startswith(PROTECTED))
            self.assertEqual(sorted(p.name for p in scope.iterdir()), [".folders.json", "a.md"])
            s.close()


if __name__ == "__main__":
    headless.unittest_main()
