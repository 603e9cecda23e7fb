#!/usr/bin/python3
"""The sub-agent store's commands through the real program: the size limit before the ids,
the id rule, private modes, replacing, reading across conversations, listing, and pruning of
the whole store by size (sparse files) and by age (back-dated files), with emptied
conversation folders removed."""

import json
import os
import stat
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "e2e"))
import headless  # noqa: E402

LARGEST = 16_777_216
MIB = 1024 * 1024
DAY = 86_400
BAD_ID = "Ungültige Id."
TOO_LARGE = "Der Verlauf ist zu groß zum Speichern."


def put(conversation, task, content):
    return {"cmd": "subagent_store_put", "args": {"conversationId": conversation, "taskId": task, "content": content}}


def get(task, conversation=None):
    args = {"taskId": task}
    if conversation is not None:
        args["conversationId"] = conversation
    return {"cmd": "subagent_store_get", "args": args}


def listing(conversation):
    return {"cmd": "subagent_store_list", "args": {"conversationId": conversation}}


def delete(conversation):
    return {"cmd": "subagent_store_delete", "args": {"conversationId": conversation}}


def back_dated(path: Path, size: int, age_seconds: float):
    """A sparse file of `size` bytes last modified `age_seconds` ago (negative: in the future)."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(size)
    when = time.time() - age_seconds
    os.utime(path, (when, when))


class SubagentStore(unittest.TestCase):
    def setUp(self):
        self.home = headless.Home()
        self.addCleanup(self.home.cleanup)
        self.root = self.home.data / "dev.ambrel.desktop" / "subagents"

    def answers(self, calls):
        """One run of the program; the answers in the order of `calls` (which may run at once)."""
        lines = [dict(call, id=n) for n, call in enumerate(calls, 1)]
        result = headless.run(lines, home=self.home, timeout=90)
        self.assertEqual(result.returncode, 0, result.describe())
        return [json.loads(result.answer(line["id"])) for line in lines]

    def one(self, call):
        """A call in a run of its own, so that it sees what the calls before it did."""
        return self.answers([call])[0]

    def test_largest_transcript_then_one_byte_more_even_with_bad_ids(self):
        self.assertEqual(self.one(put("c", "t", "x" * LARGEST)), {"id": 1, "ok": None})
        self.assertEqual((self.root / "c" / "t.json").stat().st_size, LARGEST)
        over = "x" * (LARGEST + 1)
        refused = self.answers([put("c", "u", over), put("../c", "u", over), put("c", "", over)])
        self.assertEqual([a.get("err") for a in refused], [TOO_LARGE] * 3)
        self.assertFalse((self.root / "c" / "u.json").exists())

    def test_id_rule(self):
        self.assertEqual(self.one(put("c", "a" * 128, "x")), {"id": 1, "ok": None})
        self.assertEqual((self.root / "c" / ("a" * 128 + ".json")).read_text(), "x")
        bad = ["a" * 129, "", ".", "..", "a.b", "/", "a/b", " ", "ä"]
        calls = []
        for task in bad:
            calls += [put("c", task, "x"), put(task, "t", "x"), get(task), get("t", task), listing(task),
                      delete(task)]
        answers = self.answers(calls)
        for n, answer in enumerate(answers):
            with self.subTest(id=bad[n // 6], call=calls[n]["cmd"]):
                self.assertEqual(answer, {"id": n + 1, "err": BAD_ID})
        self.assertEqual(sorted(p.name for p in self.root.iterdir()), ["c"])

    def test_private_modes_replace_get_list_delete(self):
        self.assertEqual(self.one(put("c1", "t", "erste")), {"id": 1, "ok": None})
        self.assertEqual(self.one(put("c1", "t", "zweite ✓")), {"id": 1, "ok": None})
        self.assertEqual(stat.S_IMODE(self.root.stat().st_mode), 0o700)
        self.assertEqual(stat.S_IMODE((self.root / "c1").stat().st_mode), 0o700)
        self.assertEqual(stat.S_IMODE((self.root / "c1" / "t.json").stat().st_mode), 0o600)
        self.assertEqual(sorted(p.name for p in (self.root / "c1").iterdir()), ["t.json"])

        self.assertEqual(self.one(put("c2", "other", "O"))["ok"], None)
        self.assertEqual(self.one(get("t", "c1"))["ok"], "zweite ✓")
        self.assertEqual(self.one(get("t"))["ok"], "zweite ✓")
        self.assertEqual(self.one(get("other"))["ok"], "O")
        self.assertEqual(self.one(get("t", "c2")), {"id": 1, "ok": None})
        self.assertEqual(self.one(get("none")), {"id": 1, "ok": None})
        self.assertEqual(self.one(listing("c1"))["ok"], [{"taskId": "t", "content": "zweite ✓"}])
        self.assertEqual(self.one(listing("never")), {"id": 1, "ok": []})

        self.assertEqual(self.one(delete("c1")), {"id": 1, "ok": None})
        self.assertFalse((self.root / "c1").exists())
        self.assertEqual(self.one(delete("c1")), {"id": 1, "ok": None})
        self.assertEqual(self.one(get("other"))["ok"], "O")

    def test_list_order_and_what_it_leaves_out(self):
        folder = self.root / "c"
        folder.mkdir(parents=True)
        for name, content, age in (("late", "L", 10), ("early", "E", 30), ("mid", "M", 20)):
            (folder / f"{name}.json").write_text(content)
            when = time.time() - age
            os.utime(folder / f"{name}.json", (when, when))
        (folder / "notes.txt").write_text("x")
        (folder / "bad id.json").write_text("x")
        (folder / "binary.json").write_bytes(b"\xc3(")
        os.close(os.open(bytes(folder) + b"/\xff.json", os.O_CREAT | os.O_WRONLY, 0o600))
        answer = self.one(listing("c"))
        self.assertEqual(answer["ok"], [{"taskId": "early", "content": "E"}, {"taskId": "mid", "content": "M"},
                                        {"taskId": "late", "content": "L"}])

    def test_over_budget_the_oldest_go_and_the_new_one_stays(self):
        back_dated(self.root / "a" / "oldest.json", 50 * MIB, 3600)
        back_dated(self.root / "b" / "older.json", 60 * MIB, 1800)
        back_dated(self.root / "a" / "old.json", 60 * MIB, 900)
        self.assertEqual(self.one(put("a", "fits", "x")), {"id": 1, "ok": None})
        self.assertTrue((self.root / "a" / "oldest.json").exists(), "170 MiB and a byte are within the budget")
        back_dated(self.root / "c" / "recent.json", 80 * MIB, 60)
        self.assertEqual(self.one(put("d", "new", "n")), {"id": 1, "ok": None})
        self.assertFalse((self.root / "a" / "oldest.json").exists())
        self.assertFalse((self.root / "b").exists(), "its only file went, so did the folder")
        self.assertTrue((self.root / "a" / "old.json").exists())
        self.assertTrue((self.root / "c" / "recent.json").exists())
        self.assertEqual(self.one(get("new", "d"))["ok"], "n")

    def test_old_files_go_at_the_next_put_future_ones_stay(self):
        back_dated(self.root / "old" / "t.json", 10, 31 * DAY)
        back_dated(self.root / "mixed" / "old.json", 10, 31 * DAY)
        back_dated(self.root / "mixed" / "young.json", 10, 29 * DAY)
        back_dated(self.root / "ahead" / "t.json", 10, -400 * DAY)
        self.assertEqual(self.one(put("new", "t", "x")), {"id": 1, "ok": None})
        self.assertFalse((self.root / "old").exists())
        self.assertFalse((self.root / "mixed" / "old.json").exists())
        self.assertTrue((self.root / "mixed" / "young.json").exists())
        self.assertTrue((self.root / "ahead" / "t.json").exists())
        self.assertEqual(self.one(listing("ahead"))["ok"], [{"taskId": "t", "content": "\0" * 10}])

    def test_denied_access_is_marked_for_the_front_end(self):
        # As root the program runs as nobody, who may read the tree but write nothing in it.
        user = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups") if os.geteuid() == 0 else ()
        (self.root / "c").mkdir(parents=True)
        (self.root / "c" / "t.json").write_text("x")
        os.chmod(self.root / "c" / "t.json", 0o000 if not user else 0o600)
        os.chmod(self.home.root, 0o755)
        for d in (self.home.home, self.home.home / ".local", self.home.data, self.root.parent, self.root,
                  self.root / "c"):
            os.chmod(d, 0o755)
        os.chmod(self.root.parent, 0o555)
        os.chmod(self.root, 0o555)
        self.addCleanup(os.chmod, self.root.parent, 0o755)
        self.addCleanup(os.chmod, self.root, 0o755)
        lines = [dict(call, id=n) for n, call in enumerate([put("new", "t", "x"), get("t", "c"), listing("c")], 1)]
        result = headless.run(lines, home=self.home, prefix=user, timeout=60)
        self.assertEqual(result.returncode, 0, result.describe())
        denied = "ZORV_FS_ERROR:accessDenied:Permission denied (os error 13)"
        self.assertEqual(json.loads(result.answer(1)), {"id": 1, "err": denied})
        self.assertEqual(json.loads(result.answer(2)), {"id": 2, "err": denied})
        self.assertEqual(json.loads(result.answer(3)), {"id": 3, "ok": []})
        self.assertFalse((self.root / "new").exists())


if __name__ == "__main__":
    unittest.main()
