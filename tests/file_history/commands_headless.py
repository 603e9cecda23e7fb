#!/usr/bin/python3
"""The file-history commands through the real program: the store in the data folder is
private, listing and clearing by kind keep the other kind with its blobs, a bad kind is an
argument error, and leases and rewinds answer before any file tool exists."""

import json
import os
import stat
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "e2e"))
import headless  # noqa: E402


def entry(id_, kind, at_ms, blob=True):
    return {"id": id_, "kind": kind, "path": f"/w/{id_}", "name": id_, "operation": "writeFile", "atMs": at_ms,
            "attribution": None, "isDir": False, "size": 1, "existedBefore": True, "movedFrom": None,
            "blob": id_ if blob else None, "note": None, "afterSha256": None, "undoGroup": None}


class FileHistoryCommands(unittest.TestCase):
    def setUp(self):
        self.home = headless.Home()
        self.addCleanup(self.home.cleanup)
        self.root = self.home.data / "dev.ambrel.desktop" / "file-history"
        self.code = self.root / "code"

    def seed(self, entries):
        (self.code / "blobs").mkdir(parents=True)
        for e in entries:
            if e["blob"]:
                (self.code / "blobs" / e["blob"]).write_text("content of " + e["id"])
        (self.code / "index.json").write_text(json.dumps(entries, separators=(",", ":")))

    def test_list_and_clear_by_kind(self):
        import time
        now = int(time.time() * 1000)
        entries = [entry("1-1-1", "backup", now - 3), entry("1-1-2", "trash", now - 2), entry("1-1-3", "backup", now - 1)]
        self.seed(entries)
        with headless.Session(home=self.home) as s:
            listed = s.call("file_history_list", {"scope": "code"})
            self.assertEqual(listed["ok"], list(reversed(entries)))
            self.assertEqual(s.call("file_history_list", {"scope": "code", "limit": 0})["ok"], [])
            self.assertEqual(s.call("file_history_list", {"scope": "code", "kind": "trash"})["ok"], [entries[1]])
            self.assertEqual(s.call("file_history_list", {"scope": "code", "path": "/w/1-1-3"})["ok"], [entries[2]])
            bad = s.call("file_history_clear", {"scope": "code", "kind": "deleted"})
            self.assertEqual(bad["err"], "invalid args `kind` for command `file_history_clear`: "
                                         "unknown variant `deleted`, expected `backup` or `trash`")
            self.assertEqual(s.call("file_history_clear", {"scope": "code", "kind": "backup"}), {"id": s.last_id, "ok": 2})
            s.wait_event(lambda e: e.get("event") == "file-history-changed" and e.get("payload") == "code")
            self.assertEqual(s.call("file_history_list", {"scope": "code"})["ok"], [entries[1]])
            self.assertEqual(s.call("file_history_clear", {"scope": "zorivu"})["ok"], 0)
        self.assertTrue((self.code / "blobs" / "1-1-2").exists())
        self.assertFalse((self.code / "blobs" / "1-1-1").exists())
        self.assertEqual((self.root / "zorivu" / "index.json").read_text(), "[]")
        self.assertEqual(stat.S_IMODE(self.root.stat().st_mode), 0o700)
        self.assertEqual(stat.S_IMODE((self.code / "index.json").stat().st_mode), 0o600)

    def test_leases_rewinds_and_restores_without_file_tools(self):
        with headless.Session(home=self.home) as s:
            lease = s.call("file_history_begin_write", {"scope": "code", "conversationId": "c", "turnId": None})
            self.assertIsInstance(lease["ok"], int)
            self.assertEqual(s.call("file_history_end_write", {"lease": lease["ok"]})["ok"], None)
            self.assertEqual(s.call("file_history_end_write", {"lease": 987654})["ok"], None)
            empty = s.call("file_history_rewind", {"scope": "code", "conversationIds": [], "turnIds": ["t"],
                                                   "dryRun": False})
            self.assertEqual(empty["ok"], {"files": [], "undoGroup": None})
            none = s.call("file_history_rewind", {"scope": "code", "conversationIds": ["c"], "turnIds": ["t"],
                                                  "dryRun": True, "forcePaths": None})
            self.assertEqual(none["ok"], {"files": [], "undoGroup": None})
            missing = s.call("file_history_restore_trashed", {"scope": "code", "id": "1-2-3"})
            self.assertEqual(missing["err"], "Der Eintrag wurde nicht gefunden.")
            undo = s.call("file_history_undo_rewind", {"scope": "code", "undoGroup": "1-2-3"})
            self.assertEqual(undo["ok"], {"files": [], "undoGroup": None})
            bad = s.call("file_history_rewind", {"scope": "code", "conversationIds": ["c"], "turnIds": ["t"],
                                                 "dryRun": True, "forcePaths": "x"})
            self.assertTrue(bad["err"].startswith("invalid args `forcePaths` for command `file_history_rewind`: "),
                            bad)

    def test_restores_and_a_rewind_through_the_program(self):
        import time
        work = (self.home.root / "work").resolve()
        work.mkdir()
        data = self.home.data / "dev.ambrel.desktop"
        data.mkdir(parents=True, exist_ok=True)
        (data / "zorivu-approved-roots.json").write_text(json.dumps({"code": [str(work)]}))
        now = int(time.time() * 1000)
        secret = dict(entry("1-1-1", "backup", now - 3), path=str(work / "secret.txt"), name="secret.txt",
                      attribution={"conversationId": "c", "turnId": "t"})
        trashed = dict(entry("1-1-2", "trash", now - 2), path=str(work / "gone.txt"), name="gone.txt")
        self.seed([secret, trashed])
        os.chmod(self.code / "blobs" / "1-1-1", 0o600)
        (work / "secret.txt").write_text("changed by the agent")
        with headless.Session(home=self.home) as s:
            # The restore of the shared folders runs on a thread of its own and says nothing.
            headless.wait_until(lambda: s.call("zorivu_list_shared", {"scope": "code"})["ok"], 5)
            plan = s.call("file_history_rewind", {"scope": "code", "conversationIds": ["c"], "turnIds": ["t"],
                                                  "dryRun": True})["ok"]
            self.assertEqual(plan, {"files": [{"path": str(work / "secret.txt"), "name": "secret.txt",
                                               "action": "restore", "conflict": None, "restored": False,
                                               "error": None}], "undoGroup": None})
            restored = s.call("file_history_restore", {"scope": "code", "id": "1-1-1"})["ok"]
            self.assertEqual((restored["path"], restored["name"], restored["removed"]),
                             (str(work / "secret.txt"), "secret.txt", False))
            self.assertRegex(restored["undoEntryId"], r"^[0-9]+-[0-9]+-[0-9]+$")
            back = s.call("file_history_restore_trashed", {"scope": "code", "id": "1-1-2"})["ok"]
            self.assertEqual(back, {"path": str(work / "gone.txt"), "name": "gone.txt", "removed": False,
                                    "undoEntryId": None})
            again = s.call("file_history_restore_trashed", {"scope": "code", "id": "1-1-2"})
            self.assertEqual(again["err"], "Der Eintrag wurde nicht gefunden.")
        self.assertEqual((work / "secret.txt").read_text(), "content of 1-1-1")
        self.assertEqual(stat.S_IMODE((work / "secret.txt").stat().st_mode), 0o600)
        self.assertEqual((work / "gone.txt").read_text(), "content of 1-1-2")


if __name__ == "__main__":
    headless.unittest_main()
