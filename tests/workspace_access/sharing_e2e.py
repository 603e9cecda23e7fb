#!/usr/bin/env python3
"""Sharing folders through the real program: the chooser, drops, the question, change reports,
the restore at start-up and the hand-over reads."""

import hashlib
import json
import os
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
import headless  # noqa: E402

NOT_SELECTED = ("ZORV_FS_ERROR:folderNotSelected:Dieser Ordner wurde nicht ausgewählt oder hereingezogen. "
                "Bitte über „Ordner freigeben“ auswählen.")


class Program:
    """One run of the program in `home`, with calls answered one after the other."""

    def __init__(self, home, dialogs=None, show=True, extra_env=None):
        env = dict(extra_env or {})
        if dialogs is not None:
            env["AMBREL_HEADLESS_DIALOGS"] = json.dumps(dialogs)
        self.s = headless.Session(home=home, extra_env=env)
        # (arrival time, event), for the debounce timings.
        self.events = []
        self.s.keep_event = lambda m: self.events.append((time.monotonic(), m))
        if show:
            self.s.send({"show": "main"})

    def call(self, cmd, args=None, timeout=30):
        return self.s.call(cmd, args, timeout=timeout)

    def events_for(self, seconds):
        self.s.pump(seconds)
        return self.events

    def close(self):
        rc = self.s.close()
        self.s.__exit__()
        return rc


def folder(path):
    return {"path": str(path), "name": path.name, "isNetwork": False}


class SharingTest(unittest.TestCase):
    def setUp(self):
        self.home = headless.Home()
        self.h = self.home.home
        self.addCleanup(self.home.cleanup)

    def test_picker_drop_list_restart_and_refusals(self):
        w = self.h / "w"
        for name in ("Beta", "alpha", "gamma", "other"):
            (w / name).mkdir(parents=True)
        (self.h / ".ssh").mkdir()
        new_root = w / "gamma"
        old = new_root / ".zorivu-tmp-x"
        fresh = new_root / ".zorivu-tmp-y"
        old.write_text("o")
        fresh.write_text("f")
        os.utime(old, (time.time() - 2 * 86400,) * 2)
        os.utime(fresh, (time.time() - 3600,) * 2)
        p = Program(self.home, [str(w / "Beta"), str(w / "alpha"), None, str(self.h / ".ssh")])
        self.assertEqual(p.call("zorivu_pick_folder", {"scope": "zorivu"}), {"id": 1, "ok": folder(w / "Beta")})
        self.assertEqual(p.call("zorivu_pick_folder", {"scope": "zorivu", "startAt": str(w / "x/y")})["ok"],
                         folder(w / "alpha"))
        self.assertEqual(p.call("zorivu_pick_folder", {"scope": "zorivu"})["ok"], None)
        self.assertEqual(p.call("zorivu_share_folder", {"scope": "zorivu", "path": str(new_root)})["err"],
                         NOT_SELECTED)
        p.s.send({"drop": [str(new_root)], "window": "main"})
        self.assertEqual(p.call("zorivu_share_folder", {"scope": "zorivu", "path": str(new_root)})["ok"],
                         folder(new_root))
        self.assertFalse(old.exists())
        self.assertTrue(fresh.exists())
        self.assertEqual(p.call("zorivu_pick_folder", {"scope": "zorivu"})["err"],
                         f"ZORV_FS_ERROR:protectedLocation:{self.h}/.ssh is, or is inside, a protected location "
                         "and can't be shared.")
        self.assertEqual(p.call("zorivu_share_folder", {"scope": "zorivu", "path": str(w / "nope")})["err"],
                         "Der gewählte Ordner existiert nicht.")
        listed = p.call("zorivu_list_shared", {"scope": "zorivu"})["ok"]
        self.assertEqual([f["name"] for f in listed], ["alpha", "Beta", "gamma"])
        self.assertEqual(p.call("zorivu_list_shared", {"scope": "code"})["ok"], [])
        self.assertEqual(p.close(), 0)
        self.assertIn(f'[zorivu] Freigabe eines geschützten Orts abgelehnt: "{self.h}/.ssh"', p.s.stderr)

        p = Program(self.home, [])
        # The restore runs on threads of its own and tells nobody when it is done.
        def listed(scope):
            return p.call("zorivu_list_shared", {"scope": scope})["ok"]
        headless.wait_until(lambda: len(listed("zorivu")) == 3, 5)
        self.assertEqual([f["name"] for f in listed("zorivu")], ["alpha", "Beta", "gamma"])
        p.call("zorivu_unshare_folder", {"scope": "zorivu", "path": str(w / "alpha")})
        self.assertEqual([f["name"] for f in p.call("zorivu_list_shared", {"scope": "zorivu"})["ok"]],
                         ["Beta", "gamma"])
        p.close()
        approved = json.loads((self.home.data / "dev.ambrel.desktop/zorivu-approved-roots.json").read_text())
        self.assertEqual(sorted(approved["zorivu"]), [str(w / "Beta"), str(w / "gamma")])

    def test_code_scope_shares_a_protected_folder(self):
        (self.h / ".ssh").mkdir()
        p = Program(self.home, [str(self.h / ".ssh")])
        self.assertEqual(p.call("zorivu_pick_folder", {"scope": "code"})["ok"], folder(self.h / ".ssh"))
        p.close()

    def test_confirmation(self):
        a = self.h / "a"
        a.mkdir()
        p = Program(self.home, [False, True], show=False)
        args = {"scope": "zorivu", "path": str(a), "language": "de"}
        self.assertEqual(p.call("zorivu_confirm_share_folder", args)["err"],
                         "Die Rückfrage braucht das sichtbare App-Fenster.")
        p.s.send({"show": "main"})
        self.assertEqual(p.call("zorivu_confirm_share_folder", {**args, "path": "rel"})["err"],
                         "Der Pfad muss absolut sein.")
        self.assertEqual(p.call("zorivu_confirm_share_folder", {**args, "path": str(self.h / "gone")})["err"],
                         "ZORV_FS_ERROR:folderMissing:Der Ordner existiert nicht mehr.")
        declined = "ZORV_FS_ERROR:shareDeclined:Der Ordner wurde nicht freigegeben."
        self.assertEqual(p.call("zorivu_confirm_share_folder", args)["err"], declined)
        # Within 60 s no question is asked: the scripted yes stays for the next dialog.
        self.assertEqual(p.call("zorivu_confirm_share_folder", args)["err"], declined)
        b = self.h / "b"
        b.mkdir()
        self.assertEqual(p.call("zorivu_confirm_share_folder", {**args, "path": str(b)})["ok"], folder(b))
        p.s.send({"hide": "main"})
        self.assertEqual(p.call("zorivu_confirm_share_folder", {**args, "path": str(b)})["err"],
                         "Die Rückfrage braucht das sichtbare App-Fenster.")
        p.close()

    def test_restore_at_start(self):
        h = self.h
        for d in (".config/old", "w/keep", "w/back", ".ssh"):
            (h / d).mkdir(parents=True)
        data = self.home.data / "dev.ambrel.desktop"
        data.mkdir(parents=True)
        (data / "zorivu-approved-roots.json").write_text(json.dumps(
            {"zorivu": [str(h / ".config/old"), str(h / "w/keep")], "code": [str(h / ".ssh")]}))
        (data / "zorivu-held-back-roots.json").write_text(json.dumps([str(h / "w/back")]))
        p = Program(self.home, [], show=False)
        def listed(scope):
            return p.call("zorivu_list_shared", {"scope": scope})["ok"]
        # The restore runs on threads of its own and tells nobody when it is done.
        headless.wait_until(lambda: len(listed("zorivu")) == 2 and len(listed("code")) == 1, 5)
        z, c = listed("zorivu"), listed("code")
        self.assertEqual([f["name"] for f in z], ["back", "keep"])
        self.assertEqual([f["name"] for f in c], [".ssh"])
        self.assertEqual(p.call("zorivu_take_dropped_protected_roots")["ok"], [str(h / ".config/old")])
        self.assertEqual(p.call("zorivu_take_dropped_protected_roots")["ok"], [])
        self.assertEqual(p.call("zorivu_restore_dropped_roots", {"candidates": [str(h)], "language": "de"})["ok"], [])
        self.assertEqual(p.call("zorivu_dropped_roots_restore_pending")["ok"], True)
        p.s.send({"show": "main"})
        many = [str(h / "w/keep")] * 200 + [str(h)] * 50
        self.assertEqual(p.call("zorivu_restore_dropped_roots", {"candidates": many, "language": "en"})["ok"], [])
        self.assertEqual(p.call("zorivu_dropped_roots_restore_pending")["ok"], False)
        p.close()
        self.assertEqual((data / "zorivu-dropped-roots-restored").read_text(), "1")
        self.assertEqual(json.loads((data / "zorivu-held-back-roots.json").read_text()), [str(h / ".config/old")])
        approved = json.loads((data / "zorivu-approved-roots.json").read_text())
        self.assertNotIn(str(h / ".config/old"), approved["zorivu"])
        self.assertIn(str(h / "w/back"), approved["zorivu"])

    def test_every_answered_change_survives_a_kill(self):
        """Each run makes one change and is killed the moment it is answered; the next start
        finds it in the state files."""
        data = self.home.data / "dev.ambrel.desktop"
        approved_file = data / "zorivu-approved-roots.json"
        switch_file = data / "zorivu-unrestricted-access.json"
        shared, unrestricted = [], False
        plan = ["share"] * 20 + ["switch"] * 5 + ["unshare"] * 5
        plan = [plan[i] for i in (list(range(0, 30, 3)) + list(range(1, 30, 3)) + list(range(2, 30, 3)))]
        for run, kind in enumerate(plan):
            p = Program(self.home)
            if kind == "share":
                d = self.h / "kill" / f"f{run}"
                d.mkdir(parents=True)
                p.s.send({"drop": [str(d)], "window": "main"})
                answer = p.call("zorivu_share_folder", {"scope": "zorivu", "path": str(d)})
                shared.append(str(d))
            elif kind == "switch":
                unrestricted = not unrestricted
                answer = p.call("zorivu_set_unrestricted_access", {"scope": "code", "enabled": unrestricted})
            else:
                answer = p.call("zorivu_unshare_folder", {"scope": "zorivu", "path": shared.pop(0)})
            p.s.proc.kill()
            p.s.__exit__()
            self.assertIn("ok", answer, (run, kind, answer))
            on_disk = json.loads(approved_file.read_text()) if approved_file.exists() else {}
            self.assertEqual(sorted(on_disk.get("zorivu", [])), sorted(shared), (run, kind))
            if kind == "switch":
                self.assertEqual(json.loads(switch_file.read_text()), {"code": unrestricted}, run)

    def test_restore_question_shares_the_home_folder(self):
        p = Program(self.home, [True])
        got = p.call("zorivu_restore_dropped_roots", {"candidates": ["rel", str(self.h)], "language": "de"})
        self.assertEqual(got["ok"], [folder(self.h)])
        p.close()

    def test_hand_over_reads(self):
        h = self.h
        exact, over, folder_path = h / "exact.bin", h / "over.bin", h / "dir"
        with open(exact, "wb") as f:
            f.write(os.urandom(1 << 20))
            f.truncate(104_857_600)
        with open(over, "wb") as f:
            f.truncate(104_857_601)
        folder_path.mkdir()
        key = h / ".ssh/id_rsa"
        key.parent.mkdir()
        key.write_text("secret")
        swapped = h / "swapped.txt"
        swapped.write_text("plain")
        p = Program(self.home, [])
        p.s.send({"drop": [str(exact), str(over), str(folder_path), str(swapped)], "window": "main"})
        got = p.call("read_dropped_file", {"path": str(exact)}, timeout=120)
        import base64
        self.assertEqual(hashlib.sha256(base64.b64decode(got["bytes"])).hexdigest(),
                         hashlib.sha256(exact.read_bytes()).hexdigest())
        self.assertEqual(p.call("read_dropped_file", {"path": str(over)})["err"], "ZORV_FS_ERROR:fileTooLarge:100")
        self.assertEqual(p.call("read_dropped_file", {"path": str(folder_path)})["err"],
                         "Pfad ist ein Ordner, keine Datei")
        self.assertEqual(base64.b64decode(p.call("read_dropped_file", {"path": str(h / "." / "swapped.txt")})["bytes"]),
                         b"plain")
        swapped.unlink()
        swapped.symlink_to(key)
        self.assertEqual(p.call("read_dropped_file", {"path": str(swapped)})["err"],
                         "Zugriff verweigert: Pfad wurde nicht per Drag-and-drop oder Einfügen übergeben.")
        self.assertEqual(p.call("read_dropped_file", {"path": str(key)})["err"],
                         "Zugriff verweigert: Pfad wurde nicht per Drag-and-drop oder Einfügen übergeben.")
        got = p.call("inspect_paths", {"paths": [str(h / "never"), str(folder_path)]})["ok"]
        self.assertEqual(got, [{"path": str(folder_path), "name": "dir", "isDir": True, "size": os.stat(folder_path).st_size}])
        self.assertEqual(p.call("inspect_paths", {"paths": [str(h / "never")]})["err"],
                         "Keiner der übergebenen Pfade wurde in dieser Sitzung per Drag-and-drop oder Einfügen übergeben.")
        self.assertEqual(p.call("inspect_paths", {"paths": []})["ok"], [])
        p.close()


class WatcherTest(unittest.TestCase):
    def setUp(self):
        self.home = headless.Home()
        self.addCleanup(self.home.cleanup)
        self.repo = self.home.home / "repo"
        self.repo.mkdir()
        git = ["git", "-C", str(self.repo)]
        subprocess.run(git + ["init", "-q", "-b", "main"], check=True)
        subprocess.run(git + ["config", "user.email", "t@example.org"], check=True)
        subprocess.run(git + ["config", "user.name", "t"], check=True)
        self.git = git

    def share_both(self):
        p = Program(self.home, [str(self.repo), str(self.repo)])
        p.call("zorivu_pick_folder", {"scope": "code"})
        p.call("zorivu_pick_folder", {"scope": "zorivu"})
        # The watches are placed on a thread of their own.
        folders = [os.stat(self.repo / d).st_ino for d in ("", ".git/refs/heads")]
        self.assertTrue(headless.wait_until(lambda: all(i in headless.watched_inodes(p.s.proc.pid) for i in folders),
                                            5, 0.02), "the watches were not placed")
        return p

    def paths_of(self, events):
        return [(e["payload"]["scope"], sorted(e["payload"]["paths"])) for _, e in events]

    def test_debounce_and_filters(self):
        p = self.share_both()
        r = self.repo
        start = time.monotonic()
        for i in range(5):
            (r / "f.txt").write_text(str(i))
            time.sleep(0.015)  # a burst of writes inside the quiet time
        events = p.events_for(1.0)
        self.assertEqual(self.paths_of(events), [("code", [str(r / "f.txt")]), ("zorivu", [str(r / "f.txt")])])
        delay = events[0][0] - start
        # Reported about 300 ms after the first write, once; the upper bound leaves room for a loaded machine.
        self.assertGreater(delay, 0.25)
        self.assertLess(delay, 1.5)
        p.events.clear()
        (r / "node_modules/a/b").mkdir(parents=True)
        (r / "node_modules/a/b/x").write_text("x")
        (r / "target/release").mkdir(parents=True)
        time.sleep(0.1)  # time for a wrong watch on target/release to be placed and see x
        (r / "target/release/x").write_text("x")
        (r / ".venv").mkdir()
        (r / ".venv/y").write_text("y")
        (r / "sub/deeper").mkdir(parents=True)
        (r / "sub/deeper/new.txt").write_text("n")
        events = p.events_for(1.0)
        got = set()
        for _, e in events:
            got.update(e["payload"]["paths"])
        rel = {os.path.relpath(x, r) for x in got}
        self.assertEqual(rel, {"node_modules", "target", "target/release", ".venv", "sub", "sub/deeper",
                               "sub/deeper/new.txt"})
        p.events.clear()
        subprocess.run(self.git + ["add", "f.txt"], check=True)
        subprocess.run(self.git + ["commit", "-qm", "m"], check=True)
        events = p.events_for(1.0)
        got = set()
        for _, e in events:
            got.update(os.path.relpath(x, r) for x in e["payload"]["paths"])
        self.assertIn(".git/refs/heads/main", got)
        self.assertFalse({g for g in got if g.startswith((".git/objects", ".git/logs")) or g == ".git/index"
                          or g.endswith(".lock")}, got)
        p.call("zorivu_unshare_folder", {"scope": "code", "path": str(r)})
        p.call("zorivu_unshare_folder", {"scope": "zorivu", "path": str(r)})
        p.events.clear()
        (r / "f.txt").write_text("after")
        self.assertEqual(p.events_for(0.8), [])
        p.close()


if __name__ == "__main__":
    unittest.main()
