#!/usr/bin/python3
"""Many writes of one document at once through the real program: every edit of a different
paragraph or cell lands, of writes made with one read's stamp exactly one lands and the others are
told the file changed, and whole-file writes follow each other, each backing up the file the one
before it wrote."""

import base64
import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import document_content_e2e as dc  # noqa: E402  (its fixtures; exits 77 when its tools are missing)
import document_files_e2e as files  # noqa: E402  (its loopback server)

from granted_session import GrantedFolderTest  # noqa: E402  (on the path through dc)

CALLS = 20


class ConcurrentDocumentWrites(GrantedFolderTest):
    def send_all(self, cmd, args_list):
        """Sends every call before reading any answer; the answers in the order sent."""
        ids = [self.s.post(cmd, dict({"scope": "code"}, **a), flush=False) for a in args_list]
        self.s.send()
        return [self.s.answer(i, 300) for i in ids]

    def backup_sizes(self, path, operation):
        return sorted(x["size"] for x in self.ok("file_history_list", path=path, limit=200)
                      if x.get("operation") == operation and x.get("existedBefore"))

    def test_edits_of_different_paragraphs_all_land(self):
        body = "".join(dc.para(f"Absatz {i} alt") for i in range(CALLS))
        f = self.file("viele/Akte.docx", dc.docx_zip(body))
        answers = self.send_all("zorivu_edit_document", [
            {"path": f, "kind": "docx", "edits": [[f"Absatz {i} alt", f"Absatz {i} neu"]]} for i in range(CALLS)])
        self.assertEqual([a.get("ok", {}).get("changes") for a in answers], [1] * CALLS, answers)
        texts = [p.text for p in dc.docx.Document(f).paragraphs]
        self.assertEqual(texts, [f"Absatz {i} neu" for i in range(CALLS)])

    def test_edits_of_different_cells_all_land(self):
        f = self.file("viele/Zahlen.xlsx", dc.xlsx_zip([("Tabelle1", dc.sheet(""))]))
        answers = self.send_all("zorivu_edit_document", [
            {"path": f, "kind": "xlsx", "cells": [[f"A{i + 1}", i]]} for i in range(CALLS)])
        self.assertEqual([a.get("ok", {}).get("changes") for a in answers], [1] * CALLS, answers)
        rows = self.ok("zorivu_read_document_content", path=f)["sheets"][0]["rows"]
        self.assertEqual([row[0] for row in rows], [str(i) for i in range(CALLS)])

    def test_writes_with_one_stamp_land_once(self):
        f = self.file("stempel/Brief.docx", dc.docx_zip(dc.para("Erster Stand")))
        read = self.ok("zorivu_read_document_content", path=f)
        stamp = {"expectedModifiedMs": read["sourceModifiedMs"], "expectedSize": read["sourceSize"]}
        answers = self.send_all("zorivu_write_document_content", [
            dict(stamp, path=f, blocks=[["p:0", f"Fassung {i}"]]) for i in range(10)])
        landed = [i for i, a in enumerate(answers) if "ok" in a]
        self.assertEqual(len(landed), 1, answers)
        self.assertEqual([a["err"] for a in answers if "err" in a], [dc.STALE] * 9)
        self.assertEqual([p.text for p in dc.docx.Document(f).paragraphs], [f"Fassung {landed[0]}"])

    def test_whole_file_writes_back_up_each_other(self):
        # Contents of different sizes: each write's backup shows which file it replaced.
        f = self.file("ganz/Datei.pdf", b"%PDF-1.4 erste Fassung\n")
        versions = [b"%PDF-1.4 " + b"x" * i for i in range(CALLS)]
        answers = self.send_all("zorivu_write_document_bytes", [
            {"path": f, "kind": "pdf", "contentBase64": base64.b64encode(v).decode(), "overwrite": True,
             "operation": "editDocument"} for v in versions])
        self.assertTrue(all("ok" in a for a in answers), answers)
        # Every file that was there got backed up once: the first one and all written but the last.
        self.assertEqual(sorted(self.backup_sizes(f, "editDocument") + [os.path.getsize(f)]),
                         sorted([len(b"%PDF-1.4 erste Fassung\n")] + [len(v) for v in versions]))

        g = str(self.g / "ganz" / "Bericht.docx")
        answers = self.send_all("zorivu_create_document", [
            {"path": g, "kind": "docx", "overwrite": True,
             "blocks": [{"type": "paragraph", "text": os.urandom(i * 300).hex()}]} for i in range(1, CALLS + 1)])
        self.assertTrue(all("ok" in a for a in answers), answers)
        sizes = [a["ok"]["size"] for a in answers]
        self.assertEqual(len(set(sizes)), CALLS, sizes)
        self.assertEqual(sorted(self.backup_sizes(g, "createDocument") + [os.path.getsize(g)]), sorted(sizes))

    def test_downloads_back_up_each_other(self):
        server = files.Server()
        self.addCleanup(server.close)
        f = self.file("laden/report.pdf", b"alt")
        answers = self.send_all("zorivu_download_document", [
            {"url": server.url(f"/unannounced/{1000 + i}"), "path": f, "overwrite": True} for i in range(CALLS)])
        self.assertTrue(all("ok" in a for a in answers), answers)
        self.assertEqual(sorted(self.backup_sizes(f, "saveSandboxFile") + [os.path.getsize(f)]),
                         sorted([3] + [1000 + i for i in range(CALLS)]))
        self.assertEqual(files.temporaries(self.g), [])


if __name__ == "__main__":
    import unittest
    unittest.main()
