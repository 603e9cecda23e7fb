#!/usr/bin/env python3
"""Saving and opening blobs through the real program: a fake PDF/DOCX program made the default
by mimeapps.list records what it was started with; the save dialog is scripted."""

import json
import os
import stat
import time
import unittest
from pathlib import Path

import fake_apps
from os_calls import Caller, headless

REFUSED = "Dieser Dateityp kann nicht direkt geöffnet werden. Bitte zuerst speichern und dann selbst öffnen."
DOCX = "application/vnd.openxmlformats-officedocument.wordprocessingml.document"


class BlobTest(unittest.TestCase):
    def setUp(self):
        self.home = headless.Home()
        self.record = self.home.root / "record"
        fake_apps.install_app(self.home.data / "applications", "fake-viewer", self.record,
                              ("application/pdf", DOCX), field_code="%f")
        fake_apps.set_defaults(self.home.config, {"application/pdf": "fake-viewer.desktop", DOCX: "fake-viewer.desktop"})
        self.base = self.home.runtime / "dev.ambrel.desktop" / "ambrel-preview"

    def tearDown(self):
        self.home.cleanup()

    def test_open_with_the_default_program(self):
        with headless.Session(home=self.home) as s:
            c = Caller(s)
            pid = s.proc.pid
            for name in ("setup.pkg", "run.sh", "app.exe", ""):
                self.assertEqual(c.err("open_blob_with_default_app", {"fileName": name, "data": [1, 2]}), REFUSED, name)
            self.assertFalse(self.base.exists(), "a refused open wrote something")
            pdf = list(b"%PDF-1.4 \xff\x00 end")
            self.assertIsNone(c.ok("open_blob_with_default_app", {"fileName": "Bericht.PDF", "data": pdf}))
            first = fake_apps.wait_calls(self.record, 1)[0]
            self.assertEqual(first, [str(self.base / f"{pid}-0" / "Bericht.PDF")])
            self.assertEqual((self.record / "call-0.bytes").read_bytes(), bytes(pdf))
            self.assertEqual(stat.S_IMODE(self.base.stat().st_mode), 0o700)
            # Stale request folders go on the next open; a younger one stays.
            now = time.time()
            for name, hours in (("old-25h", 25), ("young-23h", 23)):
                (self.base / name).mkdir()
                os.utime(self.base / name, (now - hours * 3600, now - hours * 3600))
            self.assertIsNone(c.ok("open_blob_with_default_app", {"fileName": "a/b/report.docx", "data": [80, 75]}))
            second = fake_apps.wait_calls(self.record, 2)[1]
            self.assertEqual(second, [str(self.base / f"{pid}-1" / "report.docx")])
            self.assertFalse((self.base / "old-25h").exists())
            self.assertTrue((self.base / "young-23h").exists())
            self.assertIn("invalid", c.err("open_blob_with_default_app", {"fileName": "x.pdf", "data": [256]}))
            s.close()

    def test_a_planted_link_is_refused(self):
        elsewhere = self.home.root / "elsewhere"
        elsewhere.mkdir()
        self.base.parent.mkdir(mode=0o700)
        self.base.symlink_to(elsewhere)
        with headless.Session(home=self.home) as s:
            c = Caller(s)
            err = c.err("open_blob_with_default_app", {"fileName": "Bericht.pdf", "data": [1]})
            self.assertIn(str(self.base), err)
            s.close()
        self.assertEqual(list(elsewhere.iterdir()), [])
        self.assertEqual(fake_apps.calls(self.record), [])


class SaveTest(unittest.TestCase):
    def setUp(self):
        self.home = headless.Home()
        self.out = self.home.root / "out"
        self.out.mkdir()
        self.target = self.out / "tabelle.xlsx"

    def tearDown(self):
        self.home.cleanup()

    def save(self, answers, data):
        env = {"AMBREL_HEADLESS_DIALOGS": json.dumps(answers)}
        with headless.Session(home=self.home, extra_env=env) as s:
            answer = Caller(s).call("save_blob_to_file", {"fileName": "tabelle.xlsx", "data": data})
            s.close()
        return answer

    def test_saved_where_chosen(self):
        data = list(range(256)) * 4
        self.assertEqual(self.save([str(self.target)], data), {"id": 1, "ok": None})
        self.assertEqual(self.target.read_bytes(), bytes(data))

    def test_an_existing_file_is_replaced_whole_and_keeps_its_mode(self):
        self.target.write_bytes(b"x" * 10000)
        self.target.chmod(0o600)
        self.assertEqual(self.save([str(self.target)], [1, 2, 3]), {"id": 1, "ok": None})
        self.assertEqual(self.target.read_bytes(), b"\x01\x02\x03")
        self.assertEqual(stat.S_IMODE(self.target.stat().st_mode), 0o600)
        self.assertEqual(sorted(p.name for p in self.out.iterdir()), ["tabelle.xlsx"])

    def test_cancelled(self):
        self.assertEqual(self.save([None], [1]), {"id": 1, "ok": None})
        self.assertEqual(list(self.out.iterdir()), [])

    def test_a_url_answer_is_refused(self):
        self.assertEqual(self.save(["sftp://host/tabelle.xlsx"], [1]),
                         {"id": 1, "err": "URL-Pfade werden nicht unterstützt"})


if __name__ == "__main__":
    unittest.main()
