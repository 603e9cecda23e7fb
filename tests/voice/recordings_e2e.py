#!/usr/bin/python3
"""The dictation spool and the meeting chunks through the real program: limits, the id and
channel rules, raw reads, listing, deleting, and that recordings stay private."""

import base64
import os
import stat
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
import headless  # noqa: E402

MIB = 1 << 20
AUDIO_CAP = 128 * MIB
BAD_ID = "Ungültige Sitzungs-ID."


def byte_list(n, value=7):
    """A JSON array text of n bytes, built without a Python list of n ints."""
    return "[" + ",".join([str(value)] * n) + "]" if n else "[]"


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class Recordings(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The modes must not depend on what the user's umask happens to allow.
        cls.old_umask = os.umask(0)
        cls.s = headless.Session()
        cls.data = cls.s.home.data / "dev.ambrel.desktop"
        cls.spool = cls.data / "dictation"
        cls.meetings = cls.data / "meetings"

    @classmethod
    def tearDownClass(cls):
        cls.s.close()
        os.umask(cls.old_umask)
        cls.s.home.cleanup()

    def send_text(self, cmd, args_text):
        self.__class__.next_id = getattr(self.__class__, "next_id", 100000) + 1
        n = self.__class__.next_id
        self.s.send('{"id":%d,"cmd":"%s","args":%s}' % (n, cmd, args_text))
        return n

    def append_text(self, session, data_text):
        return self.send_text("dictation_spool_append", '{"sessionId":"%s","data":%s}' % (session, data_text))

    # ---- dictation spool ----

    def test_an_empty_append_with_a_bad_id_creates_nothing(self):
        self.assertIsNone(self.s.ok("dictation_spool_append", {"sessionId": "../escape", "data": []}))
        self.assertFalse((self.spool / ".." / "escape").exists())
        self.assertFalse(any(p.name == "escape" for p in self.data.rglob("*")) if self.data.exists() else False)

    def test_block_limit(self):
        ok = self.s.answer(self.append_text("b10c", byte_list(4 * MIB)), timeout=120)
        self.assertEqual(ok, {"id": ok["id"], "ok": None})
        self.assertEqual((self.spool / "b10c" / "audio.pcm").stat().st_size, 4 * MIB)
        refused = self.s.answer(self.append_text("b10c", byte_list(4 * MIB + 1)), timeout=120)
        self.assertEqual(refused["err"], "Audioblock ist zu groß.")
        self.assertEqual((self.spool / "b10c" / "audio.pcm").stat().st_size, 4 * MIB)

    def test_session_id_table(self):
        rows = [("a", True), ("aB-09-fF", True), ("f" * 64, True), ("", False), ("a" * 65, False),
                ("a.b", False), ("a/b", False), ("a b", False), ("g", False), ("ä", False)]
        for session, valid in rows:
            with self.subTest(session=session):
                answer = self.s.call("dictation_spool_append", {"sessionId": session, "data": [1]})
                if valid:
                    self.assertEqual(answer.get("ok", "x"), None, answer)
                else:
                    self.assertEqual(answer.get("err"), BAD_ID)
                for cmd, extra in (("dictation_spool_read_meta", {}), ("dictation_spool_delete", {}),
                                   ("dictation_spool_write_meta", {"meta": "{}"}), ("meeting_session_delete", {})):
                    answer = self.s.call(cmd, {"sessionId": session, **extra})
                    if not valid:
                        self.assertEqual(answer.get("err"), BAD_ID, cmd)
        # Letter case names two sessions.
        self.s.ok("dictation_spool_append", {"sessionId": "ABC", "data": [1]})
        self.s.ok("dictation_spool_append", {"sessionId": "abc", "data": [2, 3]})
        self.assertEqual(base64.b64decode(self.s.call("dictation_spool_read", {"sessionId": "ABC"})["bytes"]), b"\x01")

    def test_the_file_cap_is_never_passed(self):
        audio = self.spool / "cafe" / "audio.pcm"
        self.s.ok("dictation_spool_append", {"sessionId": "cafe", "data": [1]})
        os.truncate(audio, AUDIO_CAP - 4)
        self.assertIsNone(self.s.ok("dictation_spool_append", {"sessionId": "cafe", "data": [1, 2, 3, 4]}))
        self.assertEqual(audio.stat().st_size, AUDIO_CAP)
        self.assertEqual(self.s.err("dictation_spool_append", {"sessionId": "cafe", "data": [9]}),
                         "Aufnahme ist zu lang für den Zwischenspeicher.")
        self.assertEqual(audio.stat().st_size, AUDIO_CAP)
        with open(audio, "rb") as f:
            f.seek(AUDIO_CAP - 4)
            self.assertEqual(f.read(), b"\x01\x02\x03\x04")

    def test_concurrent_appends_are_serialised(self):
        audio = self.spool / "beef" / "audio.pcm"
        self.s.ok("dictation_spool_append", {"sessionId": "beef", "data": [1]})
        os.truncate(audio, AUDIO_CAP - 10)
        ids = [self.s.post("dictation_spool_append", {"sessionId": "beef", "data": [5, 5, 5, 5]}) for _ in range(8)]
        answers = [self.s.answer(i) for i in ids]
        accepted = [a for a in answers if "ok" in a]
        refused = [a for a in answers if a.get("err") == "Aufnahme ist zu lang für den Zwischenspeicher."]
        self.assertEqual((len(accepted), len(refused)), (2, 6), answers)
        self.assertEqual(audio.stat().st_size, AUDIO_CAP - 2)

    def test_read_is_raw_and_a_missing_file_is_an_error(self):
        self.s.ok("dictation_spool_append", {"sessionId": "dead", "data": [0, 255, 10]})
        self.s.ok("dictation_spool_append", {"sessionId": "dead", "data": [42]})
        answer = self.s.call("dictation_spool_read", {"sessionId": "dead"})
        self.assertEqual(base64.b64decode(answer["bytes"]), b"\x00\xff\x0a\x2a")
        self.s.ok("dictation_spool_write_meta", {"sessionId": "d00d", "meta": "x"})
        self.assertEqual(self.s.err("dictation_spool_read", {"sessionId": "d00d"}),
                         "No such file or directory (os error 2)")
        # A stored file over the cap is refused.
        (self.spool / "d00d" / "audio.pcm").write_bytes(b"")
        os.truncate(self.spool / "d00d" / "audio.pcm", AUDIO_CAP + 1)
        self.assertEqual(self.s.err("dictation_spool_read", {"sessionId": "d00d"}), "Zwischenspeicher ist zu groß.")

    def test_metadata(self):
        self.assertIsNone(self.s.ok("dictation_spool_read_meta", {"sessionId": "e0"}))
        big = "m" * 65536
        self.assertIsNone(self.s.ok("dictation_spool_write_meta", {"sessionId": "e1", "meta": big}))
        self.assertEqual(self.s.ok("dictation_spool_read_meta", {"sessionId": "e1"}), big)
        self.assertEqual(self.s.err("dictation_spool_write_meta", {"sessionId": "not valid", "meta": big + "m"}),
                         "Metadaten sind zu groß.")
        self.s.ok("dictation_spool_write_meta", {"sessionId": "e1", "meta": "{\"ä\":1}"})
        self.assertEqual(self.s.ok("dictation_spool_read_meta", {"sessionId": "e1"}), "{\"ä\":1}")
        self.assertEqual([p.name for p in (self.spool / "e1").iterdir()], ["meta.json"])  # no temporary left
        self.assertIsNone(self.s.ok("dictation_spool_read_meta", {"sessionId": "e2"}))
        self.s.ok("dictation_spool_append", {"sessionId": "e3", "data": [1]})
        self.assertIsNone(self.s.ok("dictation_spool_read_meta", {"sessionId": "e3"}))

    def test_listing_skips_files_and_links(self):
        self.s.ok("dictation_spool_append", {"sessionId": "f1", "data": [1]})
        (self.spool / "not.an.id").mkdir()
        (self.spool / "plain-file").write_text("x")
        (self.spool / "link-to-dir").symlink_to(self.spool / "f1")
        names = self.s.ok("dictation_spool_list")
        self.assertIn("f1", names)
        self.assertIn("not.an.id", names)
        self.assertNotIn("plain-file", names)
        self.assertNotIn("link-to-dir", names)

    def test_modes_are_private(self):
        self.s.ok("dictation_spool_append", {"sessionId": "a0", "data": [1]})
        self.s.ok("dictation_spool_write_meta", {"sessionId": "a0", "meta": "{}"})
        self.assertEqual(mode_of(self.spool), 0o700)
        self.assertEqual(mode_of(self.spool / "a0"), 0o700)
        self.assertEqual(mode_of(self.spool / "a0" / "audio.pcm"), 0o600)
        self.assertEqual(mode_of(self.spool / "a0" / "meta.json"), 0o600)

    def test_delete(self):
        self.s.ok("dictation_spool_append", {"sessionId": "a1", "data": [1]})
        self.assertIsNone(self.s.ok("dictation_spool_delete", {"sessionId": "a1"}))
        self.assertFalse((self.spool / "a1").exists())
        self.assertIsNone(self.s.ok("dictation_spool_delete", {"sessionId": "a1"}))

    # ---- meeting chunks ----

    def chunk(self, session, channel, index, data):
        return self.s.call("meeting_chunk_write", {"sessionId": session, "channel": channel, "chunkIndex": index,
                                                   "data": data})

    def test_chunk_names(self):
        rows = [("system", 0, "system-000000.webm"), ("mic", 7, "mic-000007.webm"),
                ("mic", 999999, "mic-999999.webm"), ("mic", 1000000, "mic-1000000.webm"),
                ("system", 4294967295, "system-4294967295.webm")]
        for channel, index, name in rows:
            with self.subTest(name=name):
                path = self.chunk("c0", channel, index, [1])["ok"]
                self.assertEqual(path, str(self.meetings / "c0" / name))
                self.assertTrue(Path(path).is_file())
        self.assertIn("invalid args `chunkIndex`", self.chunk("c0", "mic", 4294967296, [1])["err"])

    def test_chunk_refusals_in_their_order(self):
        self.assertEqual(self.chunk("not valid", "speaker", 0, [])["err"], "Leerer Chunk.")
        self.assertEqual(self.chunk("not valid", "speaker", 0, [1])["err"], "Ungültiger Kanal.")
        for channel in ("System", "MIC", "sys", "mi", ""):
            self.assertEqual(self.chunk("c1", channel, 0, [1])["err"], "Ungültiger Kanal.", channel)
        self.assertEqual(self.chunk("not valid", "mic", 0, [1])["err"], BAD_ID)

    def test_chunk_size_limit(self):
        cap = 31457280
        n = self.send_text("meeting_chunk_write",
                           '{"sessionId":"c2","channel":"mic","chunkIndex":1,"data":%s}' % byte_list(cap, 3))
        self.assertIn("ok", self.s.answer(n, timeout=200))
        self.assertEqual((self.meetings / "c2" / "mic-000001.webm").stat().st_size, cap)
        n = self.send_text("meeting_chunk_write",
                           '{"sessionId":"c2","channel":"mic","chunkIndex":2,"data":%s}' % byte_list(cap + 1, 3))
        self.assertEqual(self.s.answer(n, timeout=200)["err"], "Chunk ist zu groß.")
        self.assertFalse((self.meetings / "c2" / "mic-000002.webm").exists())
        # A stored chunk over the cap is refused on read.
        big = self.meetings / "c2" / "system-000003.webm"
        big.write_bytes(b"")
        os.truncate(big, cap + 1)
        answer = self.s.call("meeting_chunk_read", {"sessionId": "c2", "channel": "system", "chunkIndex": 3})
        self.assertEqual(answer["err"], "Chunk ist zu groß.")

    def test_rewrite_read_delete_and_list(self):
        self.chunk("c3", "system", 5, [1, 2, 3])
        self.chunk("c3", "system", 5, [9, 8])
        answer = self.s.call("meeting_chunk_read", {"sessionId": "c3", "channel": "system", "chunkIndex": 5})
        self.assertEqual(base64.b64decode(answer["bytes"]), b"\x09\x08")
        self.assertEqual(sorted(p.name for p in (self.meetings / "c3").iterdir()), ["system-000005.webm"])
        self.assertEqual(self.s.err("meeting_chunk_read", {"sessionId": "c3", "channel": "mic", "chunkIndex": 5}),
                         "No such file or directory (os error 2)")
        self.assertIsNone(self.s.ok("meeting_chunk_delete", {"sessionId": "c3", "channel": "system", "chunkIndex": 5}))
        self.assertIsNone(self.s.ok("meeting_chunk_delete", {"sessionId": "c3", "channel": "system", "chunkIndex": 5}))
        self.assertTrue((self.meetings / "c3").is_dir())  # the folder stays
        (self.meetings / "stray-file").write_text("x")
        (self.meetings / "c3-link").symlink_to(self.meetings / "c3")
        names = self.s.ok("meeting_session_list")
        self.assertIn("c3", names)
        self.assertNotIn("stray-file", names)
        self.assertNotIn("c3-link", names)
        self.assertIsNone(self.s.ok("meeting_session_delete", {"sessionId": "c3"}))
        self.assertFalse((self.meetings / "c3").exists())
        self.assertIsNone(self.s.ok("meeting_session_delete", {"sessionId": "c3"}))

    def test_chunk_modes_are_private(self):
        self.chunk("c4", "mic", 0, [1])
        self.assertEqual(mode_of(self.meetings), 0o700)
        self.assertEqual(mode_of(self.meetings / "c4"), 0o700)
        self.assertEqual(mode_of(self.meetings / "c4" / "mic-000000.webm"), 0o600)


class OlderFolders(unittest.TestCase):
    def test_folders_left_open_to_others_are_narrowed(self):
        home = headless.Home()
        try:
            data = home.data / "dev.ambrel.desktop"
            for name in ("dictation/ab", "meetings/ab"):
                (data / name).mkdir(parents=True)
                os.chmod(data / name, 0o755)
                os.chmod((data / name).parent, 0o755)
            with headless.Session(home=home) as s:
                s.ok("dictation_spool_append", {"sessionId": "ab", "data": [1]})
                s.ok("meeting_chunk_write", {"sessionId": "ab", "channel": "mic", "chunkIndex": 0, "data": [1]})
                s.close()
            for name in ("dictation", "dictation/ab", "meetings", "meetings/ab"):
                self.assertEqual(mode_of(data / name), 0o700, name)
        finally:
            home.cleanup()


class WithoutDataFolder(unittest.TestCase):
    def test_a_private_temporary_folder_serves(self):
        home = headless.Home()
        try:
            with headless.Session(home=home, extra_env={"HOME": None, "XDG_DATA_HOME": None}) as s:
                self.assertEqual(s.ok("dictation_spool_list"), [])
                s.ok("dictation_spool_append", {"sessionId": "ab", "data": [1]})
                path = Path(s.ok("meeting_chunk_write", {"sessionId": "ab", "channel": "mic", "chunkIndex": 0,
                                                         "data": [2]}))
                # Not a fixed name in the shared temporary folder: a folder of its own, ours alone.
                self.assertNotEqual(path.parent.parent.parent, home.tmp)
                self.assertEqual(path.parent.parent.parent.parent, home.tmp)
                self.assertEqual(mode_of(path.parent.parent.parent), 0o700)
                self.assertFalse((home.tmp / "dictation").exists())
                self.assertFalse((home.tmp / "meetings").exists())
                self.assertEqual(s.ok("dictation_spool_list"), ["ab"])
                s.close()
        finally:
            home.cleanup()


if __name__ == "__main__":
    unittest.main(verbosity=2)
