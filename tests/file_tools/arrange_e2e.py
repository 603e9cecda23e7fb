#!/usr/bin/python3
"""Listing, copying, moving, deleting and creating folders, and the finding tools' events, through
the real program in a folder granted in the code workspace."""

import os
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from granted_session import GrantedFolderTest  # noqa: E402

EXISTS = "Das Ziel existiert bereits."


class Arrange(GrantedFolderTest):
    def folder(self, name):
        p = self.g / name
        p.mkdir(parents=True)
        return p

    def test_listing_order_limit_and_quoted_path(self):
        d = self.folder("order")
        (d / "Zeta").mkdir()
        (d / "b.txt").write_text("b")
        (d / "A.txt").write_text("a")
        (d / ".zorivu-tmp-write-x").write_text("t")
        listing = self.ok("zorivu_list_dir", path=str(d) + "/")
        self.assertEqual([e["name"] for e in listing["entries"]], ["Zeta", "A.txt", "b.txt"])
        self.assertEqual(listing["entries"][0], {"name": "Zeta", "path": str(d / "Zeta"), "isDir": True,
                                                 "size": listing["entries"][0]["size"]})
        self.assertFalse(listing["truncated"])

        big = self.folder("big")
        (big / "zz-folder").mkdir()
        for i in range(1000):
            (big / f"f{i:04}").write_text("")
        listing = self.ok("zorivu_list_dir", path=str(big))
        self.assertEqual(len(listing["entries"]), 1000)
        self.assertTrue(listing["truncated"])
        self.assertEqual(listing["entries"][0]["name"], "zz-folder")
        self.assertEqual(listing["entries"][-1]["name"], "f0998")

        odd = self.g / "tab\there\u0301.txt"
        odd.write_text("x")
        self.assertEqual(self.err("zorivu_list_dir", path=str(odd)),
                         "Pfad ist kein Ordner: \"" + str(self.g) + "/tab\\there\\u{301}.txt\"")
        roots = self.ok("zorivu_list_dir", path="///")
        self.assertEqual([e["path"] for e in roots["entries"]], [str(self.g)])

    def test_copy_refuses_an_existing_target_and_stops_at_5000_entries(self):
        d = self.folder("copy")
        (d / "a.txt").write_text("a")
        (d / "b.txt").write_text("b")
        self.assertEqual(self.err("zorivu_copy", **{"from": str(d / "a.txt"), "to": str(d / "b.txt")}), EXISTS)
        self.assertEqual((d / "b.txt").read_text(), "b")
        info = self.ok("zorivu_copy", **{"from": str(d / "a.txt"), "to": str(d / "new/deep/a.txt")})
        self.assertEqual((info["path"], info["isDir"], info["size"]), (str(d / "new/deep/a.txt"), False, 1))

        tree = self.folder("tree")
        os.mkfifo(tree / "pipe")
        os.symlink(tree, tree / "loop")
        for i in range(50):
            sub = tree / f"s{i:02}"
            sub.mkdir()
            for k in range(99):
                (sub / f"f{k}").write_text("x")
        (tree / "s00" / "extra").write_text("x")  # the 5001st counted entry
        message = self.err("zorivu_copy", **{"from": str(tree), "to": str(d / "tree-copy")})
        self.assertEqual(message, "Der Kopiervorgang umfasst mehr als 5000 Einträge und wurde abgebrochen.")
        copied = sum(len(dirs) + len(files) for _, dirs, files in os.walk(d / "tree-copy"))
        self.assertEqual(copied, 5000)
        self.assertFalse((d / "tree-copy" / "pipe").exists())
        self.assertFalse(os.path.lexists(d / "tree-copy" / "loop"))

        (tree / "s00" / "extra").unlink()
        self.ok("zorivu_copy", **{"from": str(tree), "to": str(d / "tree-whole")})
        self.assertEqual(sum(len(a) + len(b) for _, a, b in os.walk(d / "tree-whole")), 5000)

    def test_move_delete_and_create_dir(self):
        d = self.folder("move")
        (d / "a.txt").write_text("a")
        (d / "b.txt").write_text("b")
        self.assertEqual(self.err("zorivu_move", **{"from": str(d / "a.txt"), "to": str(d / "b.txt")}), EXISTS)
        info = self.ok("zorivu_move", **{"from": str(d / "a.txt"), "to": str(d / "c.txt")})
        self.assertEqual(info["path"], str(d / "c.txt"))
        self.assertFalse((d / "a.txt").exists())
        self.assertTrue(self.err("zorivu_move", **{"from": str(self.g), "to": str(d / "g2")}).startswith(
            "Ein freigegebener Ordner selbst kann nicht verschoben werden"))

        self.assertIsNone(self.ok("zorivu_delete", path=str(d / "c.txt")))
        self.assertFalse((d / "c.txt").exists())
        trash = [e for e in self.ok("file_history_list", kind="trash", limit=1000) if e["path"] == str(d / "c.txt")]
        self.assertEqual(len(trash), 1)
        self.ok("file_history_restore_trashed", id=trash[0]["id"])
        self.assertEqual((d / "c.txt").read_text(), "a")
        self.assertIn("No such file or directory", self.err("zorivu_delete", path=str(d / "missing")))

        made = self.ok("zorivu_create_dir", path=str(d / "x/y"))
        self.assertTrue(made["isDir"])
        self.assertEqual(self.ok("zorivu_create_dir", path=str(d / "x/y"))["path"], str(d / "x/y"))
        self.assertEqual(self.err("zorivu_create_dir", path=str(d / "b.txt")),
                         "An dieser Stelle existiert bereits eine Datei.")

    def test_saving_images(self):
        import base64
        d = self.folder("img")
        png = b"\x89PNG\r\n\x1a\n" + b"\0" * 20
        b64 = base64.b64encode(png).decode()
        save = lambda name, data, **kw: self.call("zorivu_write_image_bytes", path=str(d / name), contentBase64=data,
                                                  operation="saveGeneratedImage", **kw)
        bad = "Die Bilddaten sind kein gültiges Base64."
        for data in (b64[:8] + "\n" + b64[8:], b64.rstrip("="), "QR=="):
            self.assertEqual(save("a.png", data), {"id": self.s.last_id, "err": bad}, data)
        self.assertEqual(save("x.jpg", b64)["err"], "Das Bild ist im Format PNG; der Dateiname muss auf .png enden.")
        self.assertEqual(save("new/dir/a.png", b64)["ok"]["path"], str(d / "new/dir/a.png"))
        self.assertEqual((d / "new/dir/a.png").read_bytes(), png)
        self.assertEqual(save("new/dir/a.png", b64)["err"],
                         "Es gibt dort schon eine Datei. Wähle einen anderen Namen oder setze overwrite: true.")
        self.assertIn("ok", save("new/dir/a.png", b64, overwrite=True))
        svg = "\ufeff\n\n  <svg xmlns='http://www.w3.org/2000/svg'/>".encode()
        self.assertIn("ok", self.call("zorivu_write_image_bytes", path=str(d / "d.svg"),
                                      contentBase64=base64.b64encode(svg).decode(), operation={"saveDiagram": None}))
        event = self.s.wait_event(lambda e: e.get("event") == "zorivu-fs-event" and e["payload"]["tool"] == "saveDiagram")
        self.assertTrue(event["payload"]["mutating"])
        xml = base64.b64encode(b"<?xml version='1.0'?><html/>").decode()
        self.assertEqual(save("e.svg", xml)["err"], "Die Daten sind kein PNG-, JPEG-, WebP-, GIF- oder SVG-Bild.")
        self.assertEqual(save("b.bmp", base64.b64encode(b"BM" + b"\0" * 30).decode())["err"],
                         "Die Daten sind kein PNG-, JPEG-, WebP-, GIF- oder SVG-Bild.")
        jpeg = base64.b64encode(b"\xff\xd8\xff\xe0" + b"\0" * 16).decode()
        self.assertIn("ok", save("c.JPEG", jpeg))

    def test_finding_tools_report_star_without_a_path(self):
        (self.g / "find").mkdir()
        (self.g / "find" / "q.txt").write_text("quokka\n")
        self.s.events.clear()
        result = self.ok("zorivu_glob_files", pattern="q.txt")
        self.assertEqual(result, {"truncated": False, "paths": [str(self.g / "find" / "q.txt")]})
        event = self.s.wait_event(lambda e: e.get("event") == "zorivu-fs-event"
                                  and e["payload"]["tool"] == "globFiles")
        self.assertEqual((event["payload"]["path"], event["payload"]["target"]), ("*", None))
        hits = self.ok("zorivu_grep", query="quokka", path=str(self.g / "find"))
        self.assertEqual(hits["hits"], [{"path": str(self.g / "find" / "q.txt"), "line": 1, "text": "quokka"}])


if __name__ == "__main__":
    unittest.main()
