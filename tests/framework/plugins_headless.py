"""The built-in plugin commands through the headless program."""

import json
import os
import stat
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import headless  # noqa: E402


def in_turn(home, calls):
    """Sends each call after the answer to the one before, as a page awaiting its calls does."""
    got = {}
    with headless.Session(home=home) as session:
        for call in calls:
            session.send(call)
            got[call["id"]] = session.answer(call["id"])
    return got


def answers(lines, **kwargs):
    result = headless.run(lines, keep_home=True, **kwargs)
    by_id = {}
    for line in result.lines:
        value = json.loads(line)
        if "id" in value:
            by_id[value["id"]] = value
    return result, by_id


class PluginsTest(unittest.TestCase):
    def test_app_and_os(self):
        result, got = answers([
            {"id": 1, "cmd": "plugin:os|platform"},
            {"id": 2, "cmd": "plugin:app|version"},
            {"id": 3, "cmd": "plugin:app|identifier"},
            {"id": 4, "cmd": "plugin:os|locale"},
            {"id": 5, "cmd": "plugin:os|hostname", "window": "quick-input"},
            {"id": 6, "cmd": "plugin:app|bundle_type"},
        ], extra_env={"LANG": "de_DE.UTF-8", "LC_ALL": None, "LC_MESSAGES": None})
        self.addCleanup(result.home.cleanup)
        self.assertEqual(got[1], {"id": 1, "ok": "linux"})
        self.assertEqual(got[2], {"id": 2, "ok": "0.16.5"})
        self.assertEqual(got[3], {"id": 3, "ok": "dev.ambrel.desktop"})
        self.assertEqual(got[4], {"id": 4, "ok": "de-DE"})
        self.assertEqual(got[5], {"id": 5, "err": "Command plugin:os|hostname not allowed by ACL"})
        self.assertEqual(got[6], {"id": 6, "ok": None})

    def test_paths(self):
        result, got = answers([
            {"id": 1, "cmd": "plugin:path|join", "args": {"paths": ["/a", "b/../c", "d"]}},
            {"id": 2, "cmd": "plugin:path|basename", "args": {"path": "/x/report.pdf", "ext": ".pdf"}},
            {"id": 3, "cmd": "plugin:path|extname", "args": {"path": "/x/report.pdf"}},
            {"id": 4, "cmd": "plugin:path|resolve_directory", "args": {"directory": "appData"}},
            {"id": 5, "cmd": "plugin:path|resolve_directory", "args": {"directory": "nowhere"}},
        ])
        self.addCleanup(result.home.cleanup)
        self.assertEqual(got[1]["ok"], "/a/c/d")
        self.assertEqual(got[2]["ok"], "report")
        self.assertEqual(got[3]["ok"], "pdf")
        self.assertEqual(got[4]["ok"], os.path.join(result.home.env()["XDG_DATA_HOME"], "dev.ambrel.desktop"))
        self.assertEqual(got[5]["err"], "unknown directory: nowhere")

    def test_user_folders_come_from_user_dirs_else_the_usual_names(self):
        home = headless.Home()
        self.addCleanup(home.cleanup)
        (home.config / "user-dirs.dirs").write_text(
            '# written by xdg-user-dirs-update\n'
            'XDG_PICTURES_DIR="$HOME/Bilder"\n'
            'XDG_TEMPLATES_DIR="/srv/vorlagen"\n')
        expected = {
            "picture": str(home.home / "Bilder"),
            "template": "/srv/vorlagen",
            "download": str(home.home / "Downloads"),
            "audio": str(home.home / "Music"),
            "public": str(home.home / "Public"),
        }
        calls = [{"id": i, "cmd": "plugin:path|resolve_directory", "args": {"directory": name}}
                 for i, name in enumerate(expected)]
        got = in_turn(home, calls)
        for i, (name, path) in enumerate(expected.items()):
            self.assertEqual(got[i], {"id": i, "ok": path}, name)

    def test_store_survives_save_and_reload_privately(self):
        home = headless.Home()
        self.addCleanup(home.cleanup)
        _, got = answers([
            {"id": 1, "cmd": "plugin:store|load", "args": {"path": "settings.json"}},
        ], home=home)
        rid = got[1]["ok"]
        got = in_turn(home, [
            {"id": 1, "cmd": "plugin:store|load", "args": {"path": "settings.json"}},
            {"id": 2, "cmd": "plugin:store|set", "args": {"rid": rid, "key": "theme", "value": {"dark": True}}},
            {"id": 3, "cmd": "plugin:store|save", "args": {"rid": rid}},
            {"id": 4, "cmd": "plugin:store|load", "args": {"path": "../outside.json"}},
            {"id": 5, "cmd": "plugin:store|load", "args": {"path": "/etc/x.json"}},
        ])
        self.assertEqual(got[2], {"id": 2, "ok": None})
        self.assertEqual(got[3], {"id": 3, "ok": None})
        self.assertEqual(got[4]["err"], "store path must stay inside the application's data folder")
        self.assertEqual(got[5]["err"], "store path must be relative to the application's data folder")
        file = os.path.join(home.env()["XDG_DATA_HOME"], "dev.ambrel.desktop", "settings.json")
        self.assertEqual(stat.S_IMODE(os.stat(file).st_mode), 0o600)
        self.assertEqual(json.load(open(file)), {"theme": {"dark": True}})
        got = in_turn(home, [
            {"id": 1, "cmd": "plugin:store|load", "args": {"path": "settings.json"}},
            {"id": 2, "cmd": "plugin:store|get", "args": {"rid": 1, "key": "theme"}},
            {"id": 3, "cmd": "plugin:store|keys", "args": {"rid": 1}},
            {"id": 4, "cmd": "plugin:resources|close", "args": {"rid": 1}},
            {"id": 5, "cmd": "plugin:store|get", "args": {"rid": 1, "key": "theme"}},
        ])
        self.assertEqual(got[1]["ok"], 1)
        self.assertEqual(got[2]["ok"], {"dark": True})
        self.assertEqual(got[3]["ok"], ["theme"])
        self.assertEqual(got[4]["ok"], None)
        self.assertEqual(got[5]["err"], "resource id 1 is invalid")
        self.assertFalse(os.path.exists(os.path.join(home.env()["XDG_DATA_HOME"], "outside.json")))

    OWN = "store path must not name one of the application's own files"

    def test_store_refuses_the_programs_own_files_in_every_spelling(self):
        home = headless.Home()
        self.addCleanup(home.cleanup)
        refused = {
            "zorivu-approved-roots.json": self.OWN,
            "./zorivu-approved-roots.json": self.OWN,
            ".//zorivu-approved-roots.json/": self.OWN,
            "ZORIVU-Approved-Roots.JSON": self.OWN,
            "x/../zorivu-approved-roots.json": "store path must stay inside the application's data folder",
            "zorivu-approved-roots.json.unreadable": self.OWN,
            "zorivu-held-back-roots.json": self.OWN,
            "zorivu-unrestricted-access.json": self.OWN,
            "zorivu-dropped-roots-restored": self.OWN,
            ".window-state.json": self.OWN,
            "telemetry-clean-exit-default": self.OWN,
            "sentry-secrecy-production": self.OWN,
            "tool-output/code/c1/x.log": self.OWN,
            "Agent-Zdotdir/empty/.zshrc": self.OWN,
            "local-mcp-servers.json": self.OWN,
            ".": "invalid store path",
        }
        calls = []
        for name in refused:
            calls.append({"id": len(calls), "cmd": "plugin:store|load", "args": {"path": name}})
            calls.append({"id": len(calls), "cmd": "plugin:store|get_store", "args": {"path": name}})
        # Names that only look alike are the page's own.
        allowed = ["zorivu-approved-roots.json.bak", "my/zorivu-approved-roots.json", "tool-output.json"]
        for name in allowed:
            calls.append({"id": len(calls), "cmd": "plugin:store|load", "args": {"path": name}})
        got = in_turn(home, calls)
        for i, name in enumerate(refused):
            self.assertEqual(got[2 * i], {"id": 2 * i, "err": refused[name]}, name)
            self.assertEqual(got[2 * i + 1], {"id": 2 * i + 1, "err": refused[name]}, name)
        for k in range(len(allowed)):
            self.assertIn("ok", got[2 * len(refused) + k], allowed[k])

    def test_a_page_cannot_grant_itself_folders_through_the_store(self):
        home = headless.Home()
        self.addCleanup(home.cleanup)
        got = in_turn(home, [
            {"id": 1, "cmd": "plugin:store|load", "args": {"path": "zorivu-approved-roots.json"}},
            {"id": 2, "cmd": "plugin:store|set", "args": {"rid": 1, "key": "code", "value": ["/"]}},
            {"id": 3, "cmd": "plugin:store|save", "args": {"rid": 1}},
        ])
        self.assertEqual(got[1], {"id": 1, "err": self.OWN})
        self.assertFalse((home.data / "dev.ambrel.desktop" / "zorivu-approved-roots.json").exists())
        # Nor does the next start find the folder approved.
        with headless.Session(home=home) as session:
            # The restore runs on threads of its own: a while for a wrongly approved folder to show.
            self.assertEqual(headless.wait_until(lambda: session.ok("zorivu_list_shared", {"scope": "code"}), 1.0), [])

    def test_autostart_entry(self):
        home = headless.Home()
        self.addCleanup(home.cleanup)
        _, got = answers([
            {"id": 1, "cmd": "plugin:autostart|enable"},
        ], home=home)
        self.assertEqual(got[1], {"id": 1, "ok": None})
        entry = os.path.join(home.env()["XDG_CONFIG_HOME"], "autostart", "dev.ambrel.desktop.desktop")
        text = open(entry).read()
        exec_line = [l for l in text.splitlines() if l.startswith("Exec=")][0]
        self.assertTrue(exec_line.endswith('" --autostart'), exec_line)
        self.assertIn(os.path.realpath(os.environ["AMBREL_BIN"]), exec_line)
        got = in_turn(home, [
            {"id": 1, "cmd": "plugin:autostart|is_enabled"},
            {"id": 2, "cmd": "plugin:autostart|disable"},
        ])
        self.assertEqual(got[1]["ok"], True)
        self.assertFalse(os.path.exists(entry))

    def test_exit_ends_the_program_with_its_code(self):
        result, got = answers([{"id": 1, "cmd": "plugin:process|exit", "args": {"code": 3}}])
        self.addCleanup(result.home.cleanup)
        self.assertEqual(result.returncode, 3)


if __name__ == "__main__":
    unittest.main()
