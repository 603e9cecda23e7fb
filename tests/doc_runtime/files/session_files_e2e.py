#!/usr/bin/python3
"""The session file commands through the real program: imports from a granted folder with their
events, writes and views in the model's paths, the QA record, and outputs saved into the granted
folder (with a backup on overwrite) or exported through the scripted save dialog."""

import hashlib
import json
import os
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "e2e"))
import headless  # noqa: E402

CONV = "conv-e2e"
NOT_PRESENTED = "Diese Datei wurde nicht (oder nicht in diesem Stand) mit docPresentFiles übergeben."


class SessionFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = headless.Home()
        cls.g = cls.home.root / "G"
        cls.g.mkdir()
        cls.exported = cls.home.root / "exported.pdf"
        dialogs = [str(cls.g), str(cls.exported), None]
        cls.s = headless.Session(home=cls.home, extra_env={"AMBREL_HEADLESS_DIALOGS": json.dumps(dialogs)})
        assert "ok" in cls.s.call("zorivu_pick_folder", {"scope": "code"})
        cls.root = cls.home.data / "dev.ambrel.desktop" / "doc-runtime"

    @classmethod
    def tearDownClass(cls):
        cls.s.close()
        cls.home.cleanup()

    def call(self, cmd, **args):
        return self.s.call(cmd, args, timeout=120)

    def ok(self, cmd, **args):
        answer = self.call(cmd, **args)
        self.assertIn("ok", answer, answer)
        return answer["ok"]

    def err(self, cmd, **args):
        answer = self.call(cmd, **args)
        self.assertIn("err", answer, answer)
        return answer["err"]

    def test_imports_from_the_granted_folder(self):
        a = self.g / "a.txt"
        a.write_text("alpha")
        (self.g / "b.txt").write_text("beta")
        (self.g / "folder").mkdir()
        refused = self.err("doc_runtime_import_files", scope="code", conversationId=CONV, runtime="vm",
                           paths=[str(a)] * 21)
        self.assertEqual(refused, {"code": "file_too_large", "message": "Bitte 1 bis 20 Dateien auf einmal übernehmen."})
        self.s.events.clear()
        paths = [str(a), str(self.g / "folder"), str(self.g / "b.txt")]
        result = self.ok("doc_runtime_import_files", scope="code", conversationId=CONV, runtime="vm", paths=paths)
        self.assertEqual([f["runtimePath"] for f in result["files"]],
                         ["/mnt/user-data/uploads/a.txt", "/mnt/user-data/uploads/b.txt"])
        self.assertEqual(result["files"][0]["path"], str(a))
        self.assertEqual(result["errors"], [{"path": paths[1], "error": "Nur Dateien lassen sich übernehmen, keine Ordner.",
                                             "code": "not_found"}])
        self.s.pump(0.5)
        events = [e["payload"] for e in self.s.events if e.get("event") == "zorivu-fs-event"
                  and e["payload"]["tool"] == "docImportFiles"]
        self.assertEqual([e["path"] for e in events], paths)
        self.assertEqual([e["ok"] for e in events], [True, False, True])
        every = self.ok("doc_runtime_import_files", scope="code", conversationId=CONV, runtime="vm", paths=[str(a)])
        self.assertNotIn("errors", every)

    def test_import_names(self):
        conv = CONV + "-names"
        dot = self.g / ".profile"
        dot.write_text("dot")
        colon = self.g / "a:b.txt"
        colon.write_text("colon")
        result = self.ok("doc_runtime_import_files", scope="code", conversationId=conv, runtime="vm",
                         paths=[str(dot), str(colon), str(colon)])
        self.assertEqual([f["name"] for f in result["files"]], ["datei", "a:b.txt", "a:b.txt"])
        self.assertEqual(result["files"][1], dict(result["files"][2]))
        elsewhere = self.home.root / "elsewhere.txt"
        elsewhere.write_text("not granted")
        outside = self.ok("doc_runtime_import_files", scope="code", conversationId=conv, runtime="vm",
                          paths=[str(elsewhere)])
        self.assertEqual(outside["files"], [])
        self.assertEqual(outside["errors"][0]["code"], "path_outside_scope")
        self.assertTrue(outside["errors"][0]["error"].startswith("Zugriff außerhalb"), outside)

    def test_import_bytes_reads_its_numbers_without_a_document(self):
        conv = CONV + "-bytes"
        stored = self.ok("doc_runtime_import_bytes", conversationId=conv, runtime="vm", fileName="con.txt",
                         data=list(b"hello"))
        self.assertEqual(stored, {"path": "_con.txt", "name": "_con.txt",
                                  "runtimePath": "/mnt/user-data/uploads/_con.txt", "size": 5})
        self.assertEqual((self.root / "sessions" / conv / "uploads" / "_con.txt").read_bytes(), b"hello")
        wrong = self.call("doc_runtime_import_bytes", conversationId=conv, runtime="vm", fileName="x", data=[256])
        self.assertIsInstance(wrong.get("err"), str, wrong)

    def test_record_qa_needs_a_session_and_makes_nothing(self):
        answer = self.err("doc_runtime_record_qa", conversationId="never-opened",
                          entries=[{"runtimePath": "/x", "sha256": "a" * 64, "status": "passed"}])
        self.assertEqual(answer, {"code": "session_invalid", "message": "Für diesen Dialog gibt es keine Dokumentumgebung."})
        self.assertFalse((self.root / "sessions" / "never-opened").exists())
        self.assertFalse((self.root / "qa" / "never-opened.json").exists())
        wrong = self.call("doc_runtime_record_qa", conversationId=CONV,
                          entries=[{"runtimePath": "/x", "sha256": "a" * 64, "status": "failed"}])
        self.assertIn("unknown variant `failed`, expected one of `passed`, `overridden`, `unchecked`", wrong["err"])

    def test_save_and_export_only_recorded_bytes(self):
        conv = CONV + "-save"
        self.ok("doc_runtime_write_file", conversationId=conv, runtime="vm",
                path="/mnt/user-data/outputs/report.pdf", content="%PDF-1 report")
        listed = self.ok("doc_runtime_list_outputs", conversationId=conv, runtime="vm",
                         paths=["/mnt/user-data/outputs"])
        self.assertEqual(len(listed), 1)
        digest = listed[0]["sha256"]
        self.assertEqual(digest, hashlib.sha256(b"%PDF-1 report").hexdigest())
        target = str(self.g / "out" / "report.pdf")
        save = dict(scope="code", conversationId=conv, runtime="vm", source="/mnt/user-data/outputs/report.pdf")
        self.assertEqual(self.err("doc_runtime_save_output", path=target, **save)["code"], "not_presented")

        self.assertIsNone(self.ok("doc_runtime_record_qa", conversationId=conv,
                                  entries=[{"runtimePath": listed[0]["runtimePath"], "sha256": digest.upper(),
                                            "status": "unchecked"}]))
        ledger = json.loads((self.root / "qa" / f"{conv}.json").read_text())
        self.assertEqual(ledger["/mnt/user-data/outputs/report.pdf"]["sha256"], digest)

        saved = self.ok("doc_runtime_save_output", path=target, **save)
        self.assertEqual(saved, {"path": target, "bytes": 13})
        self.assertEqual(Path(target).read_bytes(), b"%PDF-1 report")
        self.assertEqual(self.err("doc_runtime_save_output", path=target, **save)["code"], "target_exists")
        self.assertEqual(self.err("doc_runtime_save_output", path=str(self.g / "report.docx"), **save),
                         {"code": "extension_not_allowed", "message": "Das Ziel muss dieselbe Dateiendung haben wie die Quelle."})
        Path(target).write_bytes(b"user edits")
        self.assertEqual(self.ok("doc_runtime_save_output", path=target, overwrite=True, **save)["bytes"], 13)
        backups = [e for e in self.ok("file_history_list", scope="code", limit=1000)
                   if e["path"] == target and e["existedBefore"]]
        self.assertEqual([(b["operation"], b["size"]) for b in backups], [("docSaveFile", len(b"user edits"))])
        self.assertEqual(list((self.root / "host-tmp").glob(".zorv-save-*")), [])

        export = dict(conversationId=conv, runtime="vm", source="/mnt/user-data/outputs/report.pdf",
                      fileName="../../Bericht?.pdf")
        self.assertEqual(self.ok("doc_runtime_export_output", **export),
                         {"saved": True, "path": str(self.exported), "bytes": 13})
        self.assertEqual(self.exported.read_bytes(), b"%PDF-1 report")
        self.assertEqual(self.ok("doc_runtime_export_output", **export), {"saved": False, "bytes": 0})

        # One byte changed: the bytes that would leave were never handed over.
        self.ok("doc_runtime_write_file", conversationId=conv, runtime="vm",
                path="/mnt/user-data/outputs/report.pdf", content="%PDF-1 reporT")
        self.assertEqual(self.err("doc_runtime_save_output", path=target, overwrite=True, **save),
                         {"code": "not_presented", "message": NOT_PRESENTED})
        self.assertEqual(self.err("doc_runtime_export_output", **export)["code"], "not_presented")
        self.assertEqual(self.err("doc_runtime_save_output", path=target, **dict(save, source="/mnt/user-data/uploads/a.txt")),
                         {"code": "not_presented", "message": "Nur übergebene Dateien unter outputs lassen sich speichern."})

    def test_views_in_the_model_form(self):
        conv = CONV + "-view"
        self.ok("doc_runtime_write_file", conversationId=conv, runtime={"vm": None},
                path="/mnt/user-data/outputs/t.txt", content="a\r\nb\nc\n")
        view = self.ok("doc_runtime_view", conversationId=conv, runtime="vm", path="/mnt/user-data/outputs/t.txt",
                       rangeStart=3, rangeEnd=2)
        self.assertEqual(view, {"kind": "text", "path": "/mnt/user-data/outputs/t.txt", "content": "",
                                "totalLines": 3, "truncated": False})
        self.assertIn("err", self.call("doc_runtime_view", conversationId=conv, runtime="vm",
                                       path="/mnt/user-data/outputs/t.txt", rangeStart=2.5))
        edited = self.ok("doc_runtime_str_replace", conversationId=conv, runtime="vm",
                         path="/mnt/user-data/outputs/t.txt", edits=[{"oldStr": "b\n", "newStr": "B\n"}])
        self.assertEqual(edited, {"path": "/mnt/user-data/outputs/t.txt", "editsApplied": 1})
        self.assertEqual(self.err("doc_runtime_view", conversationId=conv, runtime="vm", path="/tmp")["code"],
                         "path_outside_session")

    def test_twenty_edits_of_one_file_at_once_all_land(self):
        conv = CONV + "-edits"
        path = "/mnt/user-data/outputs/shared.txt"
        self.ok("doc_runtime_write_file", conversationId=conv, runtime="vm", path=path,
                content="".join(f"<{i}>\n" for i in range(20)))
        ids = [self.s.post("doc_runtime_str_replace", dict(conversationId=conv, runtime="vm", path=path,
                                                          edits=[{"oldStr": f"<{i}>", "newStr": f"[{i}]"}]))
               for i in range(20)]
        answers = [self.s.answer(n, timeout=120) for n in ids]
        after = (self.root / "sessions" / conv / "outputs" / "shared.txt").read_text()
        for i, answer in enumerate(answers):
            self.assertEqual(answer.get("ok"), {"path": path, "editsApplied": 1}, answer)
            self.assertIn(f"[{i}]", after, f"edit {i} was acknowledged and lost")

    def test_a_write_too_long_for_the_system_makes_no_folders(self):
        conv = CONV + "-long"
        outputs = self.root / "sessions" / conv / "outputs"
        for top, rest in (("deep", "/d" * 2100 + "/f.txt"), ("named", "/" + "n" * 300)):
            answer = self.err("doc_runtime_write_file", conversationId=conv, runtime="vm",
                              path=f"/mnt/user-data/outputs/{top}{rest}", content="x")
            self.assertEqual(answer, {"code": "io_error",
                                      "message": "Datei nicht schreibbar: File name too long (os error 36)"})
            self.assertFalse((outputs / top).exists(), top)

    def test_an_image_is_viewed_as_an_image_whatever_the_case_of_its_extension(self):
        conv = CONV + "-image"
        photo = self.g / "photo.JPG"
        subprocess.run(["convert", "-size", "40x20", "xc:red", f"jpg:{photo}"], check=True)
        self.ok("doc_runtime_import_files", scope="code", conversationId=conv, runtime="vm", paths=[str(photo)])
        view = self.ok("doc_runtime_view", conversationId=conv, runtime="vm", path="/mnt/user-data/uploads/photo.JPG")
        self.assertEqual((view["kind"], view["path"], view["mediaType"], view["width"], view["height"]),
                         ("image", "/mnt/user-data/uploads/photo.JPG", "image/jpeg", 40, 20))
        self.assertTrue(view["data"])

    def test_a_save_never_writes_through_a_link(self):
        conv = CONV + "-link"
        self.ok("doc_runtime_write_file", conversationId=conv, runtime="vm",
                path="/mnt/user-data/outputs/l.pdf", content="%PDF-link")
        digest = hashlib.sha256(b"%PDF-link").hexdigest()
        self.ok("doc_runtime_record_qa", conversationId=conv,
                entries=[{"runtimePath": "/mnt/user-data/outputs/l.pdf", "sha256": digest, "status": "passed"}])
        real = self.g / "real.pdf"
        real.write_bytes(b"mine")
        link = self.g / "link.pdf"
        link.symlink_to(real)
        answer = self.err("doc_runtime_save_output", scope="code", conversationId=conv, runtime="vm",
                          source="/mnt/user-data/outputs/l.pdf", path=str(link), overwrite=True)
        self.assertEqual(answer["code"], "io_error", answer)
        self.assertTrue(answer["message"].startswith("Das Ziel ist eine Verknüpfung"), answer)
        self.assertEqual(real.read_bytes(), b"mine")

    def test_the_workspace_rules_refuse_types_and_folders(self):
        conv = CONV + "-rules"
        for name, content in (("tool.exe", "MZ"), ("d.pdf", "%PDF-d")):
            self.ok("doc_runtime_write_file", conversationId=conv, runtime="vm",
                    path=f"/mnt/user-data/outputs/{name}", content=content)
            self.ok("doc_runtime_record_qa", conversationId=conv,
                    entries=[{"runtimePath": f"/mnt/user-data/outputs/{name}",
                              "sha256": hashlib.sha256(content.encode()).hexdigest(), "status": "passed"}])
        save = dict(scope="code", conversationId=conv, runtime="vm")
        exe = self.err("doc_runtime_save_output", source="/mnt/user-data/outputs/tool.exe", path=str(self.g / "tool.exe"),
                       **save)
        self.assertEqual(exe["code"], "extension_not_allowed")
        self.assertEqual(exe["message"], "Dieser Dateityp wird nicht gespeichert. Erlaubt sind: docx, xlsx, pptx, pdf, "
                         "odt, ods, odp, rtf, csv, tsv, txt, md, json, xml, html, png, jpg, jpeg, gif, webp, svg, zip.")
        (self.g / "folder.pdf").mkdir()
        folder = self.err("doc_runtime_save_output", source="/mnt/user-data/outputs/d.pdf",
                          path=str(self.g / "folder.pdf"), overwrite=True, **save)
        self.assertEqual(folder, {"code": "io_error", "message": "Pfad ist ein Ordner, keine Datei."})
        outside = self.err("doc_runtime_save_output", source="/mnt/user-data/outputs/d.pdf",
                           path=str(self.home.root / "d.pdf"), **save)
        self.assertEqual(outside["code"], "path_outside_scope")
        self.assertFalse((self.home.root / "d.pdf").exists())


if __name__ == "__main__":
    unittest.main()
