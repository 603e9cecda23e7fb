#!/usr/bin/python3
"""The write path through the real program, in a folder granted in the code workspace: many
edits of one file at once all land, a pipe or device is refused without holding up the program
or its exit, an over-long path is refused at once, and a turn's real writes and edits are
rewound and the rewind undone."""

import os
import stat
import sys
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "e2e"))
import headless  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from granted_session import GrantedFolderTest  # noqa: E402

NOT_REGULAR = "Pfad ist keine reguläre Datei."


class WritePath(GrantedFolderTest):
    def send_all(self, cmd, args_list, timeout=120):
        """Sends every call before reading any answer; the answers by call, in the order sent."""
        ids = [self.s.post(cmd, dict({"scope": "code"}, **a), flush=False) for a in args_list]
        self.s.send()
        return [self.s.answer(i, timeout) for i in ids]

    def test_concurrent_edits_of_one_file_all_land(self):
        f = self.g / "shared.txt"
        f.write_text("".join(f"line {i} {'.' * 2048}\n" for i in range(40)))
        answers = self.send_all("zorivu_edit_file", [{"path": str(f), "oldStr": f"line {i} ", "newStr": f"edited {i} "}
                                                     for i in range(40)])
        for a in answers:
            self.assertEqual(a.get("ok", {}).get("replacements"), 1, a)
        text = f.read_text()
        self.assertEqual([i for i in range(40) if f"edited {i} " not in text], [])

    def test_pipe_or_device_is_refused(self):
        os.mkfifo(self.g / "pipe")
        names = ["pipe"]
        try:
            os.mknod(self.g / "zero", 0o666 | stat.S_IFCHR, os.makedev(1, 5))
            names.append("zero")
        except PermissionError:
            pass
        for name in names:
            answer = self.s.call("zorivu_write_file", {"scope": "code", "path": str(self.g / name), "content": "x"},
                                 timeout=30)
            self.assertEqual(answer.get("err"), NOT_REGULAR, answer)
        self.assertTrue(stat.S_ISFIFO((self.g / "pipe").lstat().st_mode))
        self.assertEqual([e for e in self.history() if e["name"] in names], [])

    def test_overlong_path_is_refused_at_once(self):
        path = str(self.g) + "/a" * 25_000
        answer = self.s.call("zorivu_write_file", {"scope": "code", "path": path, "content": "x"}, timeout=30)
        self.assertEqual(answer.get("err"), f"Der Pfad ist zu lang ({len(path)} Bytes, höchstens 4095).")
        self.assertFalse((self.g / "a").exists())

    def history(self):
        return self.ok("file_history_list", limit=1000)

    def test_rewind_of_real_writes_and_edits(self):
        turn = self.g / "turn"
        turn.mkdir()
        edited, replaced, created = turn / "edited.txt", turn / "replaced.txt", turn / "new" / "created.txt"
        edited.write_text("alpha\nbeta\n")
        replaced.write_bytes(b"one\r\ntwo\r\n")
        lease = self.ok("file_history_begin_write", conversationId="c1", turnId="t1")
        self.ok("zorivu_edit_file", path=str(edited), oldStr="beta", newStr="BETA")
        self.ok("zorivu_edit_file", path=str(edited), oldStr="alpha", newStr="ALPHA")
        self.ok("zorivu_write_file", path=str(replaced), content="three\n")
        self.ok("zorivu_write_file", path=str(created), content="fresh\n")
        self.ok("zorivu_write_file", path=str(created), content="fresher\n")
        self.assertIsNone(self.s.call("file_history_end_write", {"lease": lease}).get("err"))
        after = {p: p.read_bytes() for p in (edited, replaced, created)}
        self.assertEqual(after[replaced], b"three\r\n")

        rewind = {"conversationIds": ["c1"], "turnIds": ["t1"]}
        plan = self.ok("file_history_rewind", dryRun=True, **rewind)
        actions = {f["path"]: (f["action"], f["conflict"], f["restored"]) for f in plan["files"]}
        self.assertEqual(actions, {str(edited): ("restore", None, False), str(replaced): ("restore", None, False),
                                   str(created): ("delete", None, False)})
        self.assertIsNone(plan["undoGroup"])
        self.assertEqual({p: p.read_bytes() for p in after}, after)

        done = self.ok("file_history_rewind", dryRun=False, **rewind)
        self.assertEqual(sorted((f["path"], f["restored"], f["error"]) for f in done["files"]),
                         sorted((str(p), True, None) for p in after))
        self.assertEqual(edited.read_text(), "alpha\nbeta\n")
        self.assertEqual(replaced.read_bytes(), b"one\r\ntwo\r\n")
        self.assertFalse(created.exists())

        undone = self.ok("file_history_undo_rewind", undoGroup=done["undoGroup"])
        self.assertTrue(all(f["restored"] for f in undone["files"]), undone)
        self.assertEqual({p: p.read_bytes() for p in after}, after)


if __name__ == "__main__":
    headless.unittest_main()
