#!/usr/bin/python3
"""The file tools through the real program, in a folder granted in the code workspace: the read
table, the ledger gate with the ledger commands, the file's shape across writes and edits, the
edit errors addressed to the model, and the refusals."""

import hashlib
import io
import json
import os
import subprocess
import sys
import time
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "e2e"))
import headless  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from granted_session import GrantedFolderTest  # noqa: E402

SYMLINK = "Das Ziel ist eine Verknüpfung (Symlink) — der Vorgang wird aus Sicherheitsgründen abgelehnt."
NOT_READ = "ZORV_FS_ERROR:notRead:File has not been read yet. Read it with readFile before changing it."


def window_of(text, offset=None, limit=None):
    """The window a read answers, cut from the whole text: lines split at LF (a CR before it goes),
    fitted into 262,144 bytes and a cost of 87,500 (characters + 8 a line)."""
    parts = text.split("\n")
    lines = [p[:-1] if p.endswith("\r") else p for p in parts[:-1]] + ([parts[-1]] if parts[-1] else [])
    start = max(offset or 1, 1)
    taken = lines[start - 1:start - 1 + (2000 if limit is None else limit)]
    size = cost = count = 0
    capped = False
    for line in taken:
        add = len(line.encode()) + (1 if count else 0)
        if size + add > 262_144 or cost + len(line) + 8 > 87_500:
            capped = size + add <= 262_144
            break
        size, cost, count = size + add, cost + len(line) + 8, count + 1
    if count == len(taken) or count > 0:
        content, shown, left_out = "\n".join(taken[:count]), count, count < len(taken)
    else:
        cut = taken[0][:87_492].encode()[:262_144].decode(errors="ignore")
        content, shown, left_out = cut, 1, True
    out = {"content": content, "truncated": start > 1 or left_out or start - 1 + len(taken) < len(lines),
           "totalLines": len(lines), "startLine": start, "lineCount": shown, "tokenCapped": True if capped else None}
    out["tokenEstimate"] = sum(len(line) + 8 for line in taken) * 2 // 7 if capped else None
    return out


class FileTools(GrantedFolderTest):
    def history(self):
        return self.ok("file_history_list", limit=1000)

    # 1. The read table.
    def test_read_table(self):
        r = self.ok("zorivu_read_file", path=self.file("r/empty.txt", b""))
        self.assertEqual((r["content"], r["totalLines"], r["startLine"], r["lineCount"], r["truncated"]),
                         ("", 0, 1, 0, False))
        r = self.ok("zorivu_read_file", path=self.file("r/3000.txt", "".join(f"l{i}\n" for i in range(1, 3001))))
        self.assertEqual((r["startLine"], r["lineCount"], r["totalLines"], r["truncated"]), (1, 2000, 3000, True))
        self.assertTrue(r["content"].endswith("l2000"))
        r = self.ok("zorivu_read_file", path=self.file("r/long.txt", "a" * 100_000))
        self.assertEqual((len(r["content"]), r["lineCount"], r["truncated"], r["tokenCapped"], r["tokenEstimate"]),
                         (87_492, 1, True, True, 28_573))
        r = self.ok("zorivu_read_file", path=self.file("r/wide.txt", "😀" * 75_000))
        self.assertEqual(len(r["content"].encode()), 262_144)
        self.assertNotIn("tokenCapped", r)
        r = self.ok("zorivu_read_file", path=self.file("r/2000.txt", ("x" * 100 + "\n") * 2000))
        self.assertEqual((r["lineCount"], r["tokenCapped"], r["tokenEstimate"]), (810, True, 61_714))
        r = self.ok("zorivu_read_file", path=self.file("r/nul1.bin", b"a" * 8191 + b"\0"))
        self.assertEqual((r["binary"], r["content"], r["totalLines"], r["startLine"], r["lineCount"]),
                         (True, "", None, None, None))
        r = self.ok("zorivu_read_file", path=self.file("r/nul2.txt", b"a" * 8192 + b"\0"))
        self.assertFalse(r["binary"])
        r = self.ok("zorivu_read_file", path=self.file("r/latin1.txt", "Grüße aus Köln\n".encode("latin-1")))
        self.assertEqual(r["content"], "Grüße aus Köln")
        self.assertIn("encoding", r)
        r = self.ok("zorivu_read_file", path=self.file("r/utf8.txt", "Grüße\n"))
        self.assertNotIn("encoding", r)
        r = self.ok("zorivu_read_file", path=self.file("r/bom.txt", b"\xef\xbb\xbfmit Marke\n"))
        self.assertEqual((r["content"], r["encoding"]), ("mit Marke", "UTF-8"))
        r = self.ok("zorivu_read_file", path=self.file("r/utf16.txt", "\ufeffzwei 😀\n".encode("utf-16-le")))
        self.assertEqual((r["content"], r["encoding"]), ("zwei 😀", "UTF-16LE"))
        crlf = self.file("r/crlf.txt", b"a\r\nb\r\n")
        self.assertEqual(self.ok("zorivu_read_file", path=crlf)["content"], "a\nb")
        self.assertEqual(self.ok("zorivu_read_file", path=crlf, whole=True)["content"], "a\r\nb\r\n")
        self.assertEqual(self.ok("zorivu_read_file", path=self.file("r/two.txt", "a\n\n"))["totalLines"], 2)
        r = self.ok("zorivu_read_file", path=self.file("r/off.txt", "a\nb\n"), offset=5)
        self.assertEqual((r["content"], r["truncated"]), ("", True))

    def test_streamed_reads_give_the_window_of_the_whole_text(self):
        # A window of plain UTF-8 text is streamed, with a ledger key hashed on the way; both answers
        # must be the window cut from the whole text.
        chunk = 262_144
        cases = {
            "crlf_at_chunk_edge": b"a" * (chunk - 1) + b"\r\n" + b"b\r\n" * 10,
            "char_across_chunk": b"x" * (chunk - 2) + "😀é\n".encode() * 3000,
            "long_lines": ("ü" * 50_000 + "\n").encode() * 12,
            "no_final_lf": b"l\n" * 5000 + b"last\r",
            "latin1_late": b"a\n" * 200_000 + "é".encode("latin-1"),
            "nul_late": b"a" * 9000 + b"\0\n",
        }
        windows = [{}, {"offset": 3}, {"offset": 2500, "limit": 10}, {"limit": 0}, {"offset": 4000, "limit": 10**9}]
        for n, (name, data) in enumerate(cases.items()):
            path = self.file(f"stream/{name}.txt", data)
            for i, w in enumerate(windows):
                plain = self.ok("zorivu_read_file", path=path, **w)
                keyed = self.ok("zorivu_read_file", path=path, ledgerKey=f"s{n}-{i}", **w)
                self.assertEqual(plain, keyed, (name, w))
                if name != "latin1_late":
                    expected = window_of(data.decode(), w.get("offset"), w.get("limit"))
                    self.assertEqual({k: plain.get(k) for k in expected}, expected, (name, w))

    def test_a_streamed_read_records_the_digest_and_snapshot_of_the_file(self):
        # Multi-byte characters and CRLF across the read's chunk edges; read window by window until
        # every line was shown, which makes a full read.
        text = "".join(f"{i} {'é' * (i % 300)}😀\r\n" for i in range(1, 3001)).encode()
        for name, change in (("same", None), ("changed", 1000)):
            path = self.file(f"digest/{name}.txt", text)
            offset = 1
            while True:
                r = self.ok("zorivu_read_file", path=path, ledgerKey="d", offset=offset)
                offset += r["lineCount"]
                if offset > r["totalLines"]:
                    break
            again = self.ok("zorivu_read_file", path=path, ledgerKey="d", offset=2, limit=5)
            self.assertNotIn("unchangedSinceRead", again)
            self.assertTrue(self.ok("zorivu_read_file", path=path, ledgerKey="d", offset=2, limit=5)
                            ["unchangedSinceRead"])
            if change is not None:
                Path(path).write_bytes(text[:change] + b"X" + text[change + 1:])
            # A new time makes the gate hash the file again and compare it with the recorded digest.
            os.utime(path, (time.time() + 9, time.time() + 9))
            if change is None:
                self.ok("zorivu_write_file", path=path, content="new\n", ledgerKey="d")
            else:
                self.assertTrue(self.err("zorivu_write_file", path=path, content="new\n", ledgerKey="d")
                                .startswith("ZORV_FS_ERROR:changedSinceRead:"))
                self.assertNotIn("unchangedSinceRead",
                                 self.ok("zorivu_read_file", path=path, ledgerKey="d", offset=2, limit=5))
        # A snapshot for at most 65,536 bytes: a change then comes with its diff.
        for size, diffed in ((65_536, True), (65_537, False)):
            body = ("x" * 6_000 + "\n") * 10
            body = body + "y" * (size - len(body) - 1) + "\n"
            path = self.file(f"digest/snap{size}.txt", body)
            r = self.ok("zorivu_read_file", path=path, ledgerKey="snap")
            self.assertEqual((r["lineCount"], r["truncated"]), (11, False))
            Path(path).write_text(body.replace("y", "z", 1))
            changes = self.s.call("read_ledger_check_changes", {"key": "snap", "paths": [path]})["ok"]
            self.assertEqual(len(changes), 1, changes)
            self.assertEqual(changes[0]["diff"] is not None, diffed, changes)
            if diffed:
                self.assertIn("+    11→z", changes[0]["diff"])

    def test_large_file_needs_whole(self):
        big = self.g / "big.txt"
        with open(big, "wb") as f:
            f.write((b"y" * 1023 + b"\n") * (70 * 1024))
        size = big.stat().st_size
        self.assertEqual(self.err("zorivu_read_file", path=str(big)),
                         f"Die Datei ist zu groß ({size} Bytes); das Limit liegt bei 67108864 Bytes (64 MB). "
                         "Bitte eine kleinere Datei oder einen Ausschnitt verwenden.")
        r = self.ok("zorivu_read_file", path=str(big), whole=True, limit=1)
        self.assertEqual((r["lineCount"], r["totalLines"], r["size"]), (1, 70 * 1024, size))
        big.unlink()
        huge = self.g / "huge.txt"
        with open(huge, "wb") as f:
            f.truncate(1024 ** 3 + 1)
        self.assertEqual(self.err("zorivu_read_file", path=str(huge), whole=True),
                         "Die Datei ist zu groß (1073741825 Bytes); das Limit liegt bei 1073741824 Bytes (1 GB). "
                         "Bitte eine kleinere Datei oder einen Ausschnitt verwenden.")
        huge.unlink()

    def test_event_precedes_the_answer_with_the_path_as_sent(self):
        self.file("d/f.txt", "x\n")
        sent = str(self.g / "d" / ".." / "d" / "f.txt")
        self.s.events.clear()
        answer = self.call("zorivu_read_file", path=sent)
        self.assertEqual(answer["ok"]["path"], str(self.g / "d" / "f.txt"))
        events = [e["payload"] for e in self.s.events if e.get("event") == "zorivu-fs-event"]
        self.assertEqual(len(events), 1, self.s.events)
        self.assertEqual({k: events[0][k] for k in ("scope", "tool", "mutating", "path", "target", "ok", "error")},
                         {"scope": "code", "tool": "readFile", "mutating": False, "path": sent, "target": None,
                          "ok": True, "error": None})
        self.s.events.clear()
        bad = self.call("zorivu_read_file", path=sent, offset="x")
        self.assertTrue(bad["err"].startswith("invalid args `offset` for command `zorivu_read_file`"), bad)
        self.assertEqual([e for e in self.s.events if e.get("event") == "zorivu-fs-event"], [])
        missing = self.err("zorivu_stat", path=str(self.g / "nope"))
        self.s.events.clear()
        self.assertEqual(self.err("zorivu_stat", path=str(self.g / "nope")), missing)
        payload = [e["payload"] for e in self.s.events if e.get("event") == "zorivu-fs-event"][0]
        self.assertEqual((payload["tool"], payload["ok"], payload["error"]), ("getFileInfo", False, missing))
        self.assertEqual(self.ok("zorivu_stat", path="///"),
                         {"path": "/", "name": "/", "isDir": True, "size": 0, "modifiedMs": None})

    # 2. The ledger gate.
    def test_ledger_gate(self):
        lines = "".join(f"line {i}\n" for i in range(1, 251))
        f = self.file("ledger/f.txt", lines)
        self.assertEqual(self.err("zorivu_write_file", path=f, content="x", ledgerKey="k"), NOT_READ)
        self.ok("zorivu_read_file", path=f, ledgerKey="k", limit=100)
        e = self.err("zorivu_edit_file", path=f, oldStr="line 5\n", newStr="line five\n", ledgerKey="k")
        self.assertTrue(e.startswith("ZORV_FS_ERROR:notRead:"), e)
        self.assertIn("(lines 1-100 of 250)", e)
        self.ok("zorivu_read_file", path=f, ledgerKey="k", offset=101, limit=150)
        self.ok("zorivu_edit_file", path=f, oldStr="line 5\n", newStr="line five\n", ledgerKey="k")
        self.ok("zorivu_edit_file", path=f, oldStr="line 6\n", newStr="line six\n", ledgerKey="k")
        subprocess.run(f"echo >> '{f}'", shell=True, check=True)
        e = self.err("zorivu_edit_file", path=f, oldStr="line 7\n", newStr="line seven\n", ledgerKey="k")
        self.assertTrue(e.startswith("ZORV_FS_ERROR:changedSinceRead:"), e)
        self.ok("zorivu_read_file", path=f, ledgerKey="k")
        os.utime(f, (time.time() + 5, time.time() + 5))
        self.ok("zorivu_edit_file", path=f, oldStr="line 7\n", newStr="line seven\n", ledgerKey="k")
        g = self.file("ledger/g.txt", "a\nb\nc\n")
        first = self.ok("zorivu_read_file", path=g, ledgerKey="k", offset=2, limit=1)
        self.assertNotIn("unchangedSinceRead", first)
        self.assertTrue(self.ok("zorivu_read_file", path=g, ledgerKey="k", offset=2, limit=1)["unchangedSinceRead"])
        self.assertNotIn("unchangedSinceRead", self.ok("zorivu_read_file", path=g, offset=2, limit=1))
        self.ok("zorivu_write_file", path=f, content="rewritten\n", ledgerKey="k")
        ops = {(x["path"], x["operation"]) for x in self.history() if x["path"] == f}
        self.assertEqual(ops, {(f, "editFile"), (f, "writeFile")})
        # A binary file is only seen, never read line by line: the text tools still refuse it.
        blob = self.file("ledger/blob.bin", b"\0\1\2")
        self.assertTrue(self.ok("zorivu_read_file", path=blob, ledgerKey="k")["binary"])
        self.assertTrue(self.err("zorivu_write_file", path=blob, content="t", ledgerKey="k")
                        .startswith("ZORV_FS_ERROR:notRead:"))
        # Without a key nothing is gated.
        self.ok("zorivu_write_file", path=g, content="free\n")

    # 6. The read-ledger commands on what the tools read and wrote.
    def test_ledger_commands(self):
        gone = self.file("lc/gone.txt", "a\n")
        self.ok("zorivu_read_file", path=gone, ledgerKey="c")
        os.unlink(gone)
        changes = self.s.call("read_ledger_check_changes", {"key": "c", "paths": []})["ok"]
        self.assertEqual([(c["path"], c["kind"]) for c in changes], [(gone, "deleted")])
        self.assertEqual(self.s.call("read_ledger_check_changes", {"key": "c", "paths": []})["ok"], [])
        crlf = self.file("lc/crlf.txt", b"a\r\nb\r\n")
        self.ok("zorivu_read_file", path=crlf, ledgerKey="c")
        Path(crlf).write_bytes(b"a\nb\n")
        changes = self.s.call("read_ledger_check_changes", {"key": "c", "paths": []})["ok"]
        self.assertEqual([(c["kind"], c["diff"]) for c in changes], [("modified", None)])
        self.assertEqual(self.err("zorivu_write_file", path=crlf, content="x", ledgerKey="c"), NOT_READ)
        empty = self.file("lc/empty.txt", b"")
        self.ok("zorivu_read_file", path=empty, ledgerKey="c")
        Path(empty).write_text("one\ntwo\n")
        changes = self.s.call("read_ledger_check_changes", {"key": "c", "paths": []})["ok"]
        self.assertEqual(len(changes), 1, changes)
        self.assertIn("@@ -0,0 +1,2 @@", changes[0]["diff"])
        touched = self.file("lc/touched.txt", "t\n")
        self.ok("zorivu_read_file", path=touched, ledgerKey="c")
        os.utime(touched, (time.time() + 7, time.time() + 7))
        self.assertEqual(self.s.call("read_ledger_check_changes", {"key": "c", "paths": []})["ok"], [])
        self.ok("zorivu_write_file", path=touched, content="u\n", ledgerKey="c")
        link = self.g / "lc" / "link.txt"
        link.symlink_to(touched)
        dotted = str(self.g / "lc" / "." / "touched.txt")
        self.assertEqual(self.s.call("read_ledger_mark_partial", {"key": "c", "paths": [str(link), dotted]})["ok"], 2)
        self.assertEqual(self.err("zorivu_write_file", path=touched, content="v\n", ledgerKey="c")[:22],
                         "ZORV_FS_ERROR:notRead:")
        self.ok("zorivu_read_file", path=touched, ledgerKey="c")
        self.assertEqual(self.s.call("read_ledger_forget", {"key": "c"})["ok"], None)
        self.assertEqual(self.err("zorivu_write_file", path=touched, content="v\n", ledgerKey="c"), NOT_READ)

    # 3. The shape of the file.
    def test_shape(self):
        f = self.file("shape/bom.txt", b"\xef\xbb\xbfa\r\nb\r\n")
        self.ok("zorivu_write_file", path=f, content="one\ntwo\nthree\n")
        self.assertEqual(Path(f).read_bytes(), b"\xef\xbb\xbfone\r\ntwo\r\nthree\r\n")
        r = self.ok("zorivu_edit_file", path=f, oldStr="two\nthree", newStr="2\n3")
        self.assertEqual(Path(f).read_bytes(), b"\xef\xbb\xbfone\r\n2\r\n3\r\n")
        self.assertEqual(r["snippet"], "1→one\n2→2\n3→3")
        mixed = self.file("shape/mixed.txt", b"a\r\nb\r\nc\n")
        self.ok("zorivu_write_file", path=mixed, content="x\ny\n")
        self.assertEqual(Path(mixed).read_bytes(), b"x\r\ny\r\n")
        mostly_lf = self.file("shape/lf.txt", b"a\r\nb\nc\nd\n")
        self.ok("zorivu_write_file", path=mostly_lf, content="x\r\ny\n")
        self.assertEqual(Path(mostly_lf).read_bytes(), b"x\ny\n")
        self.ok("zorivu_write_file", path=f, content="")
        self.assertEqual(Path(f).read_bytes(), b"\xef\xbb\xbf")
        existing_empty = self.file("shape/empty.txt", b"")
        self.ok("zorivu_write_file", path=existing_empty, content="\ufeffa\r\nb")
        self.assertEqual(Path(existing_empty).read_bytes(), b"a\nb")
        new = str(self.g / "shape" / "deep" / "er" / "new.txt")
        info = self.ok("zorivu_write_file", path=new, content="\ufeffkeep\r\n")
        self.assertEqual(Path(new).read_bytes(), b"\xef\xbb\xbfkeep\r\n")
        self.assertEqual((info["name"], info["isDir"], info["size"]), ("new.txt", False, 9))

    # 4. Edit errors and tolerant matches.
    def test_batch_failure_leaves_the_file(self):
        text = "".join(f"def f{i}(x):\n    return x + {i}\n" for i in range(1, 6))
        f = self.file("edit/batch.py", text)
        before = hashlib.sha256(Path(f).read_bytes()).hexdigest()
        entries = len(self.history())
        e = self.err("zorivu_edit_file_batch", path=f, edits=[
            {"oldStr": "return x + 1", "newStr": "return x + 10"},
            ["return x + 2", "return x + 20"],
            {"oldStr": "def f3(y):\n    return y + 3", "newStr": "nothing"}])
        self.assertTrue(e.startswith(
            f"ZORV_FS_ERROR:batchFailed:Edit 3 of 3 failed: oldStr was not found in {f}. Read the file again and "
            "copy oldStr exactly, including whitespace and indentation. No edit was applied; the file is unchanged."
            "\nThe most similar passage in the file is at lines "), e)
        self.assertIn("5→def f3(x):\n6→    return x + 3", e)
        self.assertEqual(hashlib.sha256(Path(f).read_bytes()).hexdigest(), before)
        self.assertEqual(len(self.history()), entries)
        raw = ('{"id":9001,"cmd":"zorivu_edit_file_batch","args":{"scope":"code","path":%s,'
               '"edits":[{"oldStr":"a","oldStr":"b","newStr":"c"}]}}' % json.dumps(f))
        self.s.send(raw)
        msg = self.s.answer(9001, 60)
        self.assertTrue(msg["err"].startswith("invalid args `edits` for command `zorivu_edit_file_batch`: "
                                              "duplicate key \"oldStr\""), msg)
        self.assertEqual(self.err("zorivu_edit_file_batch", path="/outside/anything", edits=[]),
                         "Es wurden keine Änderungen angegeben.")
        self.assertEqual(self.err("zorivu_edit_file", path="/outside", oldStr="a\r\nb", newStr="a\nb"),
                         "ZORV_FS_ERROR:editNoop:oldStr and newStr are identical. Nothing was changed.")

    def test_tolerant_match_reindents_and_keeps_quotes(self):
        lines = [f"line {i}" for i in range(1, 21)]
        lines[11:14] = ["    print(„Hallo“)", "    x = ‘a’", "    return x"]
        f = self.file("edit/tolerant.py", "\n".join(lines) + "\n")
        r = self.ok("zorivu_edit_file", path=f, oldStr="print(\"Hallo\")\nx = 'a'\nreturn x",
                    newStr="print(\"Hallo\")\nx = 'b'\nreturn x")
        self.assertIn("at lines 12-14 (numbered before the replacement)", r["notice"])
        self.assertEqual(Path(f).read_text().splitlines()[11:14], ["    print(„Hallo“)", "    x = ‘b’", "    return x"])
        amb = self.file("edit/amb.txt", "dup\ndup\n")
        self.assertEqual(self.err("zorivu_edit_file", path=amb, oldStr="dup", newStr="x"),
                         f"ZORV_FS_ERROR:editAmbiguous:oldStr matches 2 places in {amb}. Add surrounding lines to "
                         "make it unique, or set replaceAll: true if every occurrence should change.")

    # 5. Refusals.
    def test_refusals(self):
        target = self.file("ref/real.txt", "r\n")
        link = self.g / "ref" / "link.txt"
        link.symlink_to(target)
        self.assertEqual(self.err("zorivu_write_file", path=str(link), content="x"), SYMLINK)
        self.assertEqual(self.err("zorivu_edit_file", path=str(link), oldStr="r", newStr="s"), SYMLINK)
        self.assertEqual(Path(target).read_text(), "r\n")
        self.ok("zorivu_write_file", path=target, content="through the target\n")
        e = self.err("zorivu_write_file", path=str(self.g / "ref" / "report.docx"), content="x")
        self.assertTrue(e.startswith("Die Zieldatei ist ein DOCX-Dokument. writeFile schreibt reinen Text "), e)
        fifo = self.g / "ref" / "pipe"
        os.mkfifo(fifo)
        started = time.monotonic()
        self.assertEqual(self.err("zorivu_read_file", path=str(fifo)), "Pfad ist keine reguläre Datei.")
        self.assertEqual(self.err("zorivu_edit_file", path=str(fifo), oldStr="a", newStr="b"),
                         "Pfad ist keine reguläre Datei.")
        self.assertLess(time.monotonic() - started, 30)
        self.assertEqual(self.err("zorivu_read_file", path=str(self.g / "ref")), "Pfad ist ein Ordner, keine Datei.")
        self.assertEqual(self.err("zorivu_write_file", path=str(self.g / "ref"), content="x"),
                         "Pfad ist ein Ordner, keine Datei.")
        self.assertEqual(self.err("zorivu_edit_file", path=str(self.g / "ref"), oldStr="a", newStr="b"),
                         "Is a directory (os error 21)")
        self.assertEqual(self.err("zorivu_edit_file", path=str(self.g / "ref" / "none"), oldStr="a", newStr="b"),
                         "No such file or directory (os error 2)")
        self.file("ref/latin1.txt", "Köln".encode("latin-1"))
        self.assertEqual(self.err("zorivu_edit_file", path=str(self.g / "ref" / "latin1.txt"), oldStr="K", newStr="C"),
                         "stream did not contain valid UTF-8")

    # 6. The plain-text tools keep off every document, known by its name or by its content.
    def test_plain_text_refusals_hold_every_document_kind(self):
        def package(entries):
            out = io.BytesIO()
            with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
                for name, data, stored in entries:
                    z.writestr(name, data, compress_type=zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED)
            return out.getvalue()

        onenote = bytearray(64)
        onenote[0:16] = bytes.fromhex("E4525C7B8CD8A74DAEB15378D02996D3")
        onenote[48:64] = bytes.fromhex("3FDD9A101B91F549A5D01791EDC8AED8")
        odt = package([("mimetype", "application/vnd.oasis.opendocument.text", True),
                       ("content.xml", "<office:document-content/>", False)])
        xlsx = package([("[Content_Types].xml", "<Types/>", False), ("xl/workbook.xml", "<workbook/>", False)])
        png = b"\x89PNG\r\n\x1a\n" + b"\0\0\0\rIHDR" + b"\0" * 17
        document = "Die Zieldatei ist ein {}-Dokument. {} schreibt reinen Text "
        onenote_text = "Die Zieldatei ist eine OneNote-Datei. OneNote-Dateien können hier nur gelesen werden; {} würde"
        refused = [("kinds/notes.docx", None, document.format("DOCX", "writeFile")),
                   ("kinds/notes.xls", None, document.format("XLS", "writeFile")),
                   ("kinds/pdf.txt", b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n", document.format("PDF", "writeFile")),
                   ("kinds/odt.txt", odt, document.format("ODT", "writeFile")),
                   ("kinds/xlsx.txt", xlsx, document.format("XLSX", "writeFile")),
                   ("kinds/rtf.txt", b"{\\rtf1\\ansi hallo}", document.format("RTF", "writeFile")),
                   ("kinds/one.txt", bytes(onenote), onenote_text.format("writeFile"))]
        for name, data, message in refused:
            path = self.g / name
            if data is not None:
                self.file(name, data)
            error = self.err("zorivu_write_file", path=str(path), content="text")
            self.assertTrue(error.startswith(message), (name, error))
            if data is None:
                self.assertFalse(path.exists(), name)
            else:
                self.assertEqual(path.read_bytes(), data, name)
        passing = [("kinds/plain.zip", package([("src/main.c", "int main() {}", False)])),
                   ("kinds/bild.txt", png), ("kinds/missing.txt", None)]
        for name, data in passing:
            if data is not None:
                self.file(name, data)
            self.ok("zorivu_write_file", path=str(self.g / name), content="text")
            self.assertEqual((self.g / name).read_text(), "text")
        heft = self.file("kinds/Heft.one", bytes(onenote))
        error = self.err("zorivu_edit_file", path=heft, oldStr="a", newStr="b")
        self.assertTrue(error.startswith(onenote_text.format("editFile")), error)


if __name__ == "__main__":
    headless.unittest_main()
