#!/usr/bin/python3
"""Installed plugins through the headless program: installing and the view, refusals that write
nothing, approval pinned to the hash, plugin hooks through the hook runner with their variables,
skill reading, switching, revoking and removing, the store files read strictly, installs of one
name at once, and the application's store plugin kept away from the approvals and the plugins'
data."""

import json
import os
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import headless  # noqa: E402

NOBODY = 65534
SKILL = "# Review\nRead the diff first.\n"
# Prints what a plugin's hook gets to know about its plugin, one variable a line.
SHOW = 'printf "%s\\n" "$VIZARI_PLUGIN_ROOT" "$VIZARI_PLUGIN_DATA" "$ZORV_PLUGIN_ROOT" "$ZORV_PLUGIN_DATA"\n'
COMMAND = 'sh "${ZORV_PLUGIN_ROOT}/show.sh"'
HOOKS = {"hooks": {"SessionStart": [{"hooks": [{"type": "command", "command": COMMAND}]}]}}
CHANGED = "Das Plugin hat sich gerade geändert. Prüfe Hooks und Server noch einmal und gib es dann frei."
OWN = "store path must not name one of the application's own files"


def write_plugin(folder: Path, name: str, version="1.0.0", hooks=True):
    files = {
        ".ambrel-plugin/plugin.json": json.dumps({"name": name, "version": version}),
        "skills/review/SKILL.md": SKILL,
        "show.sh": SHOW,
    }
    if hooks:
        files["hooks/hooks.json"] = json.dumps(HOOKS)
    for rel, text in files.items():
        path = folder / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return folder


class Program:
    """One run of the program over a fresh home, with folder P granted to the code workspace;
    `user` is a command prefix the program starts behind."""

    def __init__(self, test, user=(), home=None):
        self.home = home or headless.Home()
        if home is None:
            test.addCleanup(self.home.cleanup)
        self.p = self.home.root / "P"
        self.p.mkdir(exist_ok=True)
        self.plugins_dir = self.home.home / ".ambrel" / "plugins"
        self.installed = self.plugins_dir / "installed_plugins.json"
        self.app_data = self.home.data / "dev.ambrel.desktop"
        self.approvals = self.app_data / "plugin-approvals.json"
        env = {"AMBREL_HEADLESS_DIALOGS": json.dumps([str(self.p)])}
        self.session = headless.Session(home=self.home, extra_env=env, prefix=user)
        test.addCleanup(self.session.__exit__, None, None, None)

    def call(self, cmd, args=None, timeout=60):
        return self.session.call(cmd, args, timeout=timeout)

    def ok(self, cmd, args=None, timeout=60):
        answer = self.call(cmd, args, timeout)
        assert "ok" in answer, (cmd, args, answer)
        return answer["ok"]

    def err(self, cmd, args=None, timeout=60):
        answer = self.call(cmd, args, timeout)
        assert "err" in answer, (cmd, args, answer)
        return answer["err"]

    def source(self, name, **kw):
        return write_plugin(self.home.root / "src" / name, name, **kw)

    def install(self, name, **kw):
        return self.ok("plugins_install_from_folder", {"path": str(self.source(name, **kw))})

    def store_bytes(self):
        return {p: p.read_bytes() if p.exists() else None for p in (self.installed, self.approvals)}

    def rows(self, path):
        return json.loads(path.read_text()) if path.exists() else {}


class Commands(unittest.TestCase):
    def test_install_view_list_and_skill_reading(self):
        prog = Program(self)
        listed = prog.ok("plugins_list")
        self.assertEqual(listed, {"executablesAllowed": False, "pluginsDir": str(prog.plugins_dir), "plugins": []})
        self.assertEqual(list(listed), ["executablesAllowed", "pluginsDir", "plugins"])

        view = prog.install("kit")
        self.assertEqual((view["name"], view["version"], view["trust"]), ("kit", "1.0.0", "pending"))
        self.assertEqual(view["skills"], [{"name": "review", "path": "skills/review/SKILL.md"}])
        self.assertRegex(view["approvalHash"], "^[0-9a-f]{64}$")
        listed = prog.ok("plugins_list")
        self.assertFalse(listed["executablesAllowed"])
        self.assertEqual([v["name"] for v in listed["plugins"]], ["kit"])
        self.assertEqual(listed["plugins"][0], view)

        read = {"name": "kit", "relPath": view["skills"][0]["path"]}
        self.assertEqual(prog.ok("plugins_skill_read", read), SKILL)
        self.assertEqual(prog.ok("plugins_skill_read", {"name": "kit", "relPath": " ./skills//review/SKILL.md "}),
                         SKILL)
        self.assertEqual(prog.err("plugins_skill_read", {"name": "kit", "relPath": "../kit/show.sh"}),
                         "Der Pfad „../kit/show.sh“ muss relativ sein und im Plugin bleiben.")
        self.assertEqual(prog.err("plugins_skill_read", {"name": "kit", "relPath": "."}), "„“ ist keine Datei.")
        os.symlink("/etc", Path(view["installPath"]) / "out")
        self.assertEqual(prog.err("plugins_skill_read", {"name": "kit", "relPath": "out/hostname"}),
                         "„out/hostname“ zeigt aus dem Plugin heraus.")
        # The source folder is not what is read.
        (prog.home.root / "src" / "kit" / "skills/review/SKILL.md").write_text("changed at the source")
        self.assertEqual(prog.ok("plugins_skill_read", read), SKILL)

    def test_refusals_write_nothing(self):
        prog = Program(self)
        view = prog.install("kit")
        before = prog.store_bytes()
        refusals = [
            ("plugins_set_enabled", {"name": "ghost", "enabled": False}, "Das Plugin „ghost“ ist nicht installiert."),
            ("plugins_approve", {"name": "ghost", "hash": view["approvalHash"]},
             "Das Plugin „ghost“ ist nicht installiert."),
            ("plugins_approve", {"name": "kit", "hash": view["approvalHash"].upper()}, CHANGED),
            ("plugins_remove", {"name": "Kit"}, "Ungültiger Plugin-Name."),
            ("plugins_remove", {"name": "k" * 33}, "Ungültiger Plugin-Name."),
            ("plugins_skill_read", {"name": "ghost", "relPath": "x"}, "Das Plugin „ghost“ ist nicht installiert."),
        ]
        for cmd, args, text in refusals:
            with self.subTest(cmd=cmd, args=args):
                self.assertEqual(prog.err(cmd, args), text)
        # Arguments missing or of the wrong type fail before any work.
        for cmd, args in [("plugins_set_enabled", {"name": "kit"}), ("plugins_set_enabled", {"name": "kit",
                                                                                              "enabled": "no"}),
                          ("plugins_approve", {"name": "kit"}), ("plugins_remove", {"name": "kit", "keepData": 1}),
                          ("plugins_revoke", {}), ("plugins_skill_read", {"name": "kit"})]:
            with self.subTest(cmd=cmd, args=args):
                prog.err(cmd, args)
        skills_only = prog.install("notes", hooks=False)
        before = prog.store_bytes()
        self.assertEqual(prog.err("plugins_approve", {"name": "notes", "hash": skills_only["approvalHash"] or ""}),
                         "Dieses Plugin führt nichts aus und braucht keine Freigabe.")
        self.assertEqual(prog.store_bytes(), before)
        self.assertTrue(Path(view["installPath"]).is_dir())

    def test_approval_is_pinned_and_hooks_run_with_the_plugin_variables(self):
        prog = Program(self)
        self.assertEqual(prog.ok("zorivu_pick_folder", {"scope": "code"}) is not None, True)
        view = prog.install("kit")
        approved = prog.ok("plugins_approve", {"name": "kit", "hash": view["approvalHash"]})
        self.assertEqual(approved["trust"], "approved")
        row = prog.rows(prog.approvals)["kit@local"]
        self.assertEqual((row["hash"], row["contentSha256"], row["version"], row["enabled"]),
                         (view["approvalHash"], view["sha256"], "1.0.0", True))

        root = view["installPath"]
        data = str(prog.app_data / "plugin-data" / "kit")
        ref = {"hooksHash": "", "event": "SessionStart", "groupIndex": 0, "handlerIndex": 0,
               "plugin": {"name": "kit", "hash": view["approvalHash"]}}
        run = {"scope": "code", "root": str(prog.p), "event": "SessionStart", "handlers": [ref], "payload": {}}
        self.assertEqual(prog.ok("hooks_run", run)[0]["refused"],
                         "Die Organisation erlaubt keine Plugins mit eigenen Befehlen.")
        prog.ok("hooks_set_policy", {"policy": {"allowProjectHooks": False, "allowPluginExecutables": True}})
        self.assertTrue(prog.ok("plugins_list")["executablesAllowed"])
        outcome = prog.ok("hooks_run", run)
        self.assertEqual(len(outcome), 1, outcome)
        self.assertEqual((outcome[0]["refused"], outcome[0]["exitCode"], outcome[0]["source"]), (None, 0, "plugin"))
        self.assertEqual(outcome[0]["command"], f'sh "{root}/show.sh"')
        self.assertEqual(outcome[0]["stdout"].splitlines(), [root, data, root, data])

        # An edit of the installed hooks is no longer what was approved.
        hooks_file = Path(root) / "hooks" / "hooks.json"
        hooks_file.write_text(json.dumps({"hooks": {"SessionStart": [{"hooks": [{"type": "command",
                                                                                 "command": "echo other"}]}]}}))
        self.assertEqual(prog.ok("plugins_list")["plugins"][0]["trust"], "changed")
        self.assertNotEqual(prog.ok("hooks_run", run)[0]["refused"], None)
        before = prog.store_bytes()
        self.assertEqual(prog.err("plugins_approve", {"name": "kit", "hash": view["approvalHash"]}), CHANGED)
        fresh = prog.ok("plugins_list")["plugins"][0]["approvalHash"]
        self.assertEqual(prog.err("plugins_approve", {"name": "kit", "hash": fresh}),
                         "Die Dateien des Plugins wurden außerhalb der App geändert. Installiere es neu aus dem "
                         "Plugin-Ordner.")
        self.assertEqual(prog.store_bytes(), before)

    def test_switch_revoke_and_remove(self):
        prog = Program(self)
        view = prog.install("kit")
        prog.ok("plugins_approve", {"name": "kit", "hash": view["approvalHash"]})
        off = prog.ok("plugins_set_enabled", {"name": "kit", "enabled": False})
        self.assertFalse(off["enabled"])
        self.assertFalse(prog.rows(prog.installed)["kit@local"]["enabled"])
        self.assertFalse(prog.rows(prog.approvals)["kit@local"]["enabled"])
        self.assertTrue(prog.ok("plugins_set_enabled", {"name": "kit", "enabled": True})["enabled"])
        self.assertTrue(prog.rows(prog.approvals)["kit@local"]["enabled"])
        revoked = prog.ok("plugins_revoke", {"name": "kit"})
        self.assertEqual(revoked["trust"], "pending")
        self.assertEqual(prog.rows(prog.approvals), {})
        self.assertEqual(prog.ok("plugins_revoke", {"name": "kit"})["trust"], "pending")

        # keepData missing, null and false delete the data folder; true keeps it.
        for name, extra, kept in [("a1", {}, False), ("a2", {"keepData": None}, False),
                                  ("a3", {"keepData": False}, False), ("a4", {"keepData": True}, True)]:
            with self.subTest(keep=extra):
                prog.install(name)
                data = prog.app_data / "plugin-data" / name
                data.mkdir(parents=True)
                (data / "state.txt").write_text("mine")
                self.assertIsNone(prog.ok("plugins_remove", {"name": name, **extra}))
                self.assertEqual(data.exists(), kept)
                self.assertNotIn(f"{name}@local", prog.rows(prog.installed))
                self.assertFalse((prog.plugins_dir / "cache" / "local" / name).exists())
        self.assertIsNone(prog.ok("plugins_remove", {"name": "kit"}))
        self.assertEqual(prog.ok("plugins_list")["plugins"], [])
        self.assertIsNone(prog.ok("plugins_remove", {"name": "ghost"}))

    def test_damaged_store_files_fail_every_command_and_stay(self):
        for damaged in ("installed", "approvals"):
            with self.subTest(file=damaged):
                prog = Program(self)
                view = prog.install("kit")
                path = prog.installed if damaged == "installed" else prog.approvals
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text('{"kit@local": {"version": 1}}')
                before = path.read_bytes()
                calls = [("plugins_list", None), ("plugins_set_enabled", {"name": "kit", "enabled": False}),
                         ("plugins_approve", {"name": "kit", "hash": view["approvalHash"]}),
                         ("plugins_revoke", {"name": "kit"}), ("plugins_remove", {"name": "kit"}),
                         ("plugins_install_from_folder", {"path": str(prog.source("kit"))})]
                if damaged == "installed":
                    calls.append(("plugins_skill_read", {"name": "kit", "relPath": "show.sh"}))
                for cmd, args in calls:
                    text = prog.err(cmd, args)
                    self.assertIn("ist beschädigt", text, cmd)
                    self.assertIn(str(path), text, cmd)
                self.assertEqual(path.read_bytes(), before)
                self.assertTrue(Path(view["installPath"]).is_dir())

    def test_installs_of_one_name_at_once(self):
        prog = Program(self)
        source = prog.source("kit")
        ids = [prog.session.post("plugins_install_from_folder", {"path": str(source)}) for _ in range(3)]
        views = [prog.session.answer(n, timeout=120) for n in ids]
        for answer in views:
            self.assertIn("ok", answer, answer)
        rows = prog.rows(prog.installed)
        self.assertEqual(list(rows), ["kit@local"])
        listed = prog.ok("plugins_list")["plugins"]
        self.assertEqual(len(listed), 1)
        self.assertEqual((listed[0]["integrity"], listed[0]["sha256"]), ("ok", rows["kit@local"]["sha256"]))
        self.assertEqual(prog.ok("plugins_skill_read", {"name": "kit", "relPath": "skills/review/SKILL.md"}), SKILL)
        leftovers = [p.name for p in (prog.plugins_dir / "cache" / "local" / "kit").iterdir()]
        self.assertEqual(leftovers, ["1.0.0"])

    def test_a_start_clears_what_a_killed_install_left(self):
        home = headless.Home()
        self.addCleanup(home.cleanup)
        cache = home.home / ".ambrel" / "plugins" / "cache" / "local" / "kit"
        ended = subprocess.Popen(["/bin/true"])
        ended.wait()
        half = cache / f".staging-{ended.pid}" / "deep"
        half.mkdir(parents=True)
        (half / "x").write_text("half a copy")
        running = cache / f".staging-{os.getpid()}"  # its process still runs: it may still be copying
        running.mkdir()
        (cache / "1.0.0").mkdir()
        prog = Program(self, home=home)
        prog.ok("plugins_list")
        self.assertEqual(prog.session.close(), 0)
        self.assertEqual(sorted(p.name for p in cache.iterdir()), sorted(["1.0.0", running.name]))

    def test_the_store_plugin_keeps_off_the_approvals_and_plugin_data(self):
        prog = Program(self)
        view = prog.install("kit")
        prog.ok("plugins_approve", {"name": "kit", "hash": view["approvalHash"]})
        before = prog.approvals.read_bytes()
        for name in ("plugin-approvals.json", "./Plugin-Approvals.JSON", "plugin-data", "plugin-data/kit/x.json",
                     "PLUGIN-DATA/kit/x.json"):
            for cmd in ("plugin:store|load", "plugin:store|get_store"):
                with self.subTest(name=name, cmd=cmd):
                    self.assertEqual(prog.err(cmd, {"path": name}), OWN)
        self.assertEqual(prog.approvals.read_bytes(), before)
        self.assertFalse((prog.app_data / "plugin-data").exists())

    def test_removing_with_folders_that_cannot_be_deleted(self):
        # As root the program runs as nobody, who owns the home, so the permission is its to lack.
        user = ("setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups") if os.geteuid() == 0 else ()
        home = headless.Home()
        self.addCleanup(home.cleanup)
        if user:
            os.chmod(home.root, 0o755)
            for path in [home.root, *home.root.rglob("*")]:
                os.chown(path, NOBODY, NOBODY)
        write_plugin(home.root / "src" / "kit", "kit")
        write_plugin(home.root / "src" / "two", "two")
        if user:
            for path in [home.root / "src", *(home.root / "src").rglob("*")]:
                os.chown(path, NOBODY, NOBODY)
        prog = Program(self, user=user, home=home)
        view = prog.install("kit")
        data = prog.app_data / "plugin-data" / "kit"
        data.mkdir(parents=True)
        (data / "state.txt").write_text("mine")
        if user:
            for path in [prog.app_data / "plugin-data", data, data / "state.txt"]:
                os.chown(path, NOBODY, NOBODY)
        version_dir = Path(view["installPath"])
        os.chmod(version_dir, 0o555)
        self.addCleanup(os.chmod, version_dir, 0o755)
        self.assertEqual(prog.err("plugins_remove", {"name": "kit"}), "Permission denied (os error 13)")
        self.assertEqual(prog.rows(prog.installed), {})
        self.assertEqual((data / "state.txt").read_text(), "mine")
        self.assertTrue(version_dir.is_dir())

        # A data folder that stays is no failure.
        prog.install("two")
        kept = prog.app_data / "plugin-data" / "two"
        kept.mkdir()
        (kept / "state.txt").write_text("mine")
        if user:
            for path in [kept, kept / "state.txt"]:
                os.chown(path, NOBODY, NOBODY)
        os.chmod(kept, 0o555)
        self.addCleanup(os.chmod, kept, 0o755)
        self.assertIsNone(prog.ok("plugins_remove", {"name": "two"}))
        self.assertNotIn("two@local", prog.rows(prog.installed))
        self.assertFalse((prog.plugins_dir / "cache" / "local" / "two").exists())
        self.assertEqual((kept / "state.txt").read_text(), "mine")


if __name__ == "__main__":
    if not shutil.which("setpriv") and os.geteuid() == 0:
        print("setpriv is needed to drop to an unprivileged user", file=sys.stderr)
        sys.exit(77)
    unittest.main()
