#!/usr/bin/python3
"""Whole documents through the real program: creation from the document model, byte writes and byte
reads, and downloads from a loopback HTTP server. Every write checks its target first (link, folder,
an existing file without overwrite, the name), leaves no temporary behind, backs up what it replaces
and reports itself with one event; the reads report nothing."""

import base64
import hashlib
import http.server
import os
import socketserver
import sys
import threading
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "file_tools"))
from granted_session import GrantedFolderTest  # noqa: E402

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "e2e"))
import headless  # noqa: E402

LIMIT = 67_108_864
EXISTS = "Es gibt dort schon eine Datei. Wähle einen anderen Namen oder setze overwrite: true."
SYMLINK = "Das Ziel ist eine Verknüpfung (Symlink) — der Vorgang wird aus Sicherheitsgründen abgelehnt."
FOLDER = "Pfad ist ein Ordner, keine Datei."
HTTPS = "Die Download-Adresse muss https verwenden."
TOO_LARGE = f"Die Datei ist zu groß; das Limit liegt bei {LIMIT} Bytes (64 MB)."
ALLOWED = ("Dieser Dateityp wird nicht gespeichert. Erlaubt sind: docx, xlsx, pptx, pdf, odt, ods, odp, rtf, csv, "
           "tsv, txt, md, json, xml, html, png, jpg, jpeg, gif, webp, svg, zip.")
PDF = b"%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\n%%EOF\n"


def b64(data):
    return base64.b64encode(data).decode()


def temporaries(folder):
    return [p for p in Path(folder).rglob(".zorivu-tmp-*")]


class Server:
    """A loopback HTTP/1.0 server whose routes answer as the tests need; it counts the requests."""

    def __init__(self):
        self.hits = []
        self.release = threading.Event()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def log_message(self, *args):
                pass

            def do_GET(self):
                server.hits.append(self.path)
                route = self.path.split("?")[0]
                if route == "/redirect":
                    self.send_response(302)
                    self.send_header("Location", "/file.pdf")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                elif route == "/announced-too-large":
                    # The head alone: a client that waited for the body would wait until the test ends.
                    self.send_response(200)
                    self.send_header("Content-Length", str(LIMIT + 1))
                    self.end_headers()
                    self.wfile.flush()
                    server.release.wait(120)
                elif route.startswith("/unannounced/"):
                    self.send_response(200)
                    self.end_headers()
                    self.stream(int(route.rsplit("/", 1)[1]))
                elif route == "/empty":
                    self.send_response(200)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                elif route == "/plant":
                    # Someone else puts a file at the target after the command checked it.
                    target = urllib.parse.unquote(self.path.split("?target=", 1)[1])
                    Path(target).write_bytes(b"theirs")
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(PDF)))
                    self.end_headers()
                    self.wfile.write(PDF)
                elif route == "/missing":
                    self.send_error(404)
                else:
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(PDF)))
                    self.end_headers()
                    self.wfile.write(PDF)

            def stream(self, size):
                piece = b"x" * 65536
                try:
                    while size > 0:
                        n = min(size, len(piece))
                        self.wfile.write(piece[:n])
                        size -= n
                except (BrokenPipeError, ConnectionResetError):
                    pass

        class Threaded(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.httpd = Threaded(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def url(self, route, host="127.0.0.1"):
        return f"http://{host}:{self.port}{route}"

    def close(self):
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()


class DocumentFiles(GrantedFolderTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        super().tearDownClass()

    def fs_events(self):
        return [e["payload"] for e in self.s.events if e.get("event") == "zorivu-fs-event"]

    def backups(self, path, operation):
        return [x for x in self.ok("file_history_list", path=path, limit=100) if x.get("operation") == operation]

    def refused(self, cmd, tool, path, message, **args):
        """The call fails with `message`; whatever is at `path` stays; one event reports the failure."""
        before = Path(path).read_bytes() if os.path.isfile(path) and not os.path.islink(path) else None
        self.s.events.clear()
        self.assertEqual(self.err(cmd, path=path, **args), message)
        self.assertEqual([(e["tool"], e["mutating"], e["path"], e["ok"], e["error"]) for e in self.fs_events()],
                         [(tool, True, path, False, message)])
        if before is not None:
            self.assertEqual(Path(path).read_bytes(), before)
        self.assertEqual(temporaries(self.g), [])

    def argument_error(self, cmd, key, **args):
        self.s.events.clear()
        error = self.err(cmd, **args)
        self.assertTrue(error.startswith(f"invalid args `{key}` for command `{cmd}`: "), error)
        self.assertEqual(self.fs_events(), [])
        return error

    # ---- zorivu_create_document ----

    def create(self, path, **args):
        return self.call("zorivu_create_document", path=path, **args)

    def test_create_refuses_before_anything_is_written(self):
        folder = self.g / "create"
        folder.mkdir()
        old = self.file("create/Alt.docx", b"old bytes")
        link = folder / "Link.docx"
        link.symlink_to(old)
        blocks = [{"type": "paragraph", "text": "Hallo"}]
        sheets = [{"rows": [["a"]]}]
        c = "zorivu_create_document"
        self.refused(c, "createDocument", old, EXISTS, kind="docx", blocks=blocks)
        self.refused(c, "createDocument", old, EXISTS, kind="docx", blocks=blocks, overwrite=None)
        self.refused(c, "createDocument", str(link), SYMLINK, kind="docx", blocks=blocks, overwrite=True)
        self.refused(c, "createDocument", str(folder), FOLDER, kind="docx", blocks=blocks, overwrite=True)
        self.refused(c, "createDocument", str(folder / "Bericht.txt"), 'Der Dateiname muss auf .pdf enden (kind: "pdf").',
                     kind="pdf", blocks=blocks)
        both = "Gib genau ein Inhaltsfeld an — {} kamen zusammen an."
        self.refused(c, "createDocument", str(folder / "T.xlsx"), both.format("sheets und blocks"), kind="xlsx",
                     sheets=[], blocks=[])
        self.refused(c, "createDocument", str(folder / "T.xlsx"), both.format("sheets und blocks und slides"),
                     kind="xlsx", sheets=sheets, blocks=blocks, slides=[])
        self.refused(c, "createDocument", str(folder / "T.docx"), 'Für kind: "docx" ist blocks erforderlich.',
                     kind="docx", slides=[{"title": "x"}])
        self.refused(c, "createDocument", str(folder / "T.pdf"), 'Für kind: "pdf" ist blocks erforderlich.',
                     kind="pdf", sheets=None)
        self.assertEqual(Path(old).read_bytes(), b"old bytes")
        self.assertEqual(sorted(p.name for p in folder.iterdir()), ["Alt.docx", "Link.docx"])
        self.argument_error(c, "blocks", path=str(folder / "L.docx"), kind="docx",
                            blocks=[{"type": "heading", "text": "x", "level": 300}])
        self.argument_error(c, "kind", path=str(folder / "K.docx"), kind="DOCX", blocks=blocks)
        self.argument_error(c, "overwrite", path=str(folder / "K.docx"), kind="docx", blocks=blocks, overwrite="yes")

    def test_create_writes_new_files_and_replaces_only_with_overwrite(self):
        blocks = [{"type": "heading", "text": "Titel", "level": 1}, {"type": "paragraph", "text": "Hallo"}]
        target = self.g / "neu" / "tief" / "Bericht.docx"
        self.s.events.clear()
        r = self.ok("zorivu_create_document", path=str(target), kind="docx", blocks=blocks)
        self.assertEqual(r, {"path": str(target), "name": "Bericht.docx", "kind": "docx",
                             "size": target.stat().st_size})
        self.assertTrue(target.read_bytes().startswith(b"PK"))
        self.assertEqual([(e["tool"], e["ok"], e["path"]) for e in self.fs_events()],
                         [("createDocument", True, str(target))])
        first = target.read_bytes()
        self.refused("zorivu_create_document", "createDocument", str(target), EXISTS, kind="docx", blocks=blocks)
        os.chmod(target, 0o640)
        r = self.ok("zorivu_create_document", path=str(target), kind="docx", overwrite=True,
                    blocks=[{"type": "paragraph", "text": "Anders"}])
        self.assertNotEqual(target.read_bytes(), first)
        self.assertEqual(target.stat().st_mode & 0o777, 0o640)
        backups = self.backups(str(target), "createDocument")
        # The free path first, then the old file.
        self.assertEqual(sorted(b["existedBefore"] for b in backups), [False, True], backups)
        old = next(b for b in backups if b["existedBefore"])
        self.ok("file_history_restore", id=old["id"])
        self.assertEqual(target.read_bytes(), first)
        pdf = self.g / "neu" / "Bericht.PDF"
        self.ok("zorivu_create_document", path=str(pdf), kind="pdf", blocks=blocks)
        self.assertTrue(pdf.read_bytes().startswith(b"%PDF-"))
        self.assertEqual(temporaries(self.g), [])

    def test_workbooks_and_presentations_are_created_and_read_back(self):
        folder = self.g / "arten"
        slides = [{"title": "Eins", "bullets": ["a"]}, {"title": "Zwei"}, {"body": ["drei"]}]
        deck = folder / "Vortrag.pptx"
        r = self.ok("zorivu_create_document", path=str(deck), kind="pptx", slides=slides)
        self.assertEqual((r["name"], r["kind"], r["size"]), ("Vortrag.pptx", "pptx", deck.stat().st_size))
        content = self.ok("zorivu_read_document_content", path=str(deck))
        self.assertEqual([(g["label"], [b["text"] for b in g["blocks"]]) for g in content["groups"]],
                         [("Folie 1", ["Eins", "a"]), ("Folie 2", ["Zwei"]), ("Folie 3", ["drei"])])
        book = folder / "Plan.xlsx"
        sheets = [{"name": "Q1/Q2 [Plan]", "rows": [["Name", "42"], ["=SUM(B1:B1)", 7]]},
                  {"rows": [[True, 2.5]]}]
        r = self.ok("zorivu_create_document", path=str(book), kind="xlsx", sheets=sheets)
        self.assertEqual((r["name"], r["kind"]), ("Plan.xlsx", "xlsx"))
        content = self.ok("zorivu_read_document_content", path=str(book))
        self.assertEqual([(x["name"], x["rows"]) for x in content["sheets"]],
                         [("Q1Q2 Plan", [["Name", "42"], ["=SUM(B1:B1)", "7"]]), ("Tabelle2", [["true", "2.5"]])])
        self.assertEqual(temporaries(self.g), [])

    # ---- zorivu_write_document_bytes ----

    def test_byte_writes(self):
        c = "zorivu_write_document_bytes"
        path = str(self.g / "bytes" / "neu" / "Datei.pdf")
        for text, message in [(b64(PDF)[:20] + "\n" + b64(PDF)[20:], "Die Dokumentdaten sind kein gültiges Base64."),
                              ("QUJD" + "QQ", "Die Dokumentdaten sind kein gültiges Base64."),
                              ("QR==", "Die Dokumentdaten sind kein gültiges Base64."),
                              ("", "Das erzeugte Dokument ist leer.")]:
            self.refused(c, "createDocument", path, message, kind="pdf", contentBase64=text,
                         operation="createDocument")
        self.assertFalse(os.path.exists(Path(path).parent))
        # Folders are made for a new file; the answer is the document record.
        self.s.events.clear()
        r = self.ok(c, path=path, kind="pdf", contentBase64=b64(PDF), operation="createDocument")
        self.assertEqual(r, {"path": path, "name": "Datei.pdf", "kind": "pdf", "size": len(PDF)})
        self.assertEqual(Path(path).read_bytes(), PDF)
        # An edit replaces only with overwrite, and is backed up under its own word.
        self.refused(c, "editDocument", path, EXISTS, kind="pdf", contentBase64=b64(b"%PDF-2"), operation="editDocument")
        self.s.events.clear()
        self.ok(c, path=path, kind="pdf", contentBase64=b64(b"%PDF-2"), operation="editDocument", overwrite=True)
        self.assertEqual([(e["tool"], e["ok"]) for e in self.fs_events()], [("editDocument", True)])
        self.assertEqual(Path(path).read_bytes(), b"%PDF-2")
        backups = self.backups(path, "editDocument")
        self.assertEqual(len(backups), 1, backups)
        self.ok("file_history_restore", id=backups[0]["id"])
        self.assertEqual(Path(path).read_bytes(), PDF)
        self.refused(c, "createDocument", str(self.g / "bytes" / "x.docx"), 'Der Dateiname muss auf .pdf enden (kind: "pdf").',
                     kind="pdf", contentBase64=b64(PDF), operation="createDocument")
        self.argument_error(c, "operation", path=path, kind="pdf", contentBase64=b64(PDF), operation="saveDocument")
        self.argument_error(c, "contentBase64", path=path, kind="pdf", operation="createDocument")

    def test_byte_write_limit(self):
        c = "zorivu_write_document_bytes"
        path = str(self.g / "gross" / "Voll.pdf")
        exact = b"%" + b"\0" * (LIMIT - 1)
        self.refused(c, "createDocument", path,
                     f"Das erzeugte Dokument ist zu groß ({LIMIT + 1} Bytes); das Limit liegt bei {LIMIT} Bytes (64 MB).",
                     kind="pdf", contentBase64=b64(exact + b"\0"), operation="createDocument")
        self.ok(c, path=path, kind="pdf", contentBase64=b64(exact), operation="createDocument")
        self.assertEqual(os.path.getsize(path), LIMIT)

    # ---- zorivu_read_document_bytes / zorivu_read_document_raw ----

    def test_byte_reads(self):
        four = self.file("lesen/vier.pdf", b"\x00\xffab")
        empty = self.file("lesen/leer.docx", b"")
        self.s.events.clear()
        self.assertEqual(self.ok("zorivu_read_document_bytes", path=four), "AP9hYg==")
        raw = self.call("zorivu_read_document_raw", path=four)
        self.assertEqual(base64.b64decode(raw["bytes"]), b"\x00\xffab")
        self.assertEqual(self.ok("zorivu_read_document_bytes", path=empty), "")
        self.assertEqual(self.call("zorivu_read_document_raw", path=empty)["bytes"], "")
        for cmd in ("zorivu_read_document_bytes", "zorivu_read_document_raw"):
            self.assertEqual(self.err(cmd, path=str(self.g / "lesen")), FOLDER)
            self.assertEqual(self.err(cmd, path=str(self.g / "lesen" / "fehlt.pdf")),
                             "No such file or directory (os error 2)")
        big = self.g / "lesen" / "gross.pdf"
        with open(big, "wb") as f:
            f.truncate(LIMIT + 1)
        for cmd in ("zorivu_read_document_bytes", "zorivu_read_document_raw"):
            self.assertEqual(self.err(cmd, path=str(big)),
                             f"Die Datei ist zu groß ({LIMIT + 1} Bytes); das Limit liegt bei {LIMIT} Bytes (64 MB).")
        with open(big, "r+b") as f:
            f.truncate(LIMIT)
            f.write(b"%PDF")
        got = self.ok("zorivu_read_document_bytes", path=str(big))
        self.assertEqual(hashlib.sha256(base64.b64decode(got)).hexdigest(), hashlib.sha256(big.read_bytes()).hexdigest())
        self.assertEqual(self.fs_events(), [])

    # ---- zorivu_download_document ----

    def download(self, route, path, **args):
        return self.call("zorivu_download_document", url=self.server.url(route), path=path, **args)

    def refused_download(self, url, path, message, requests, **args):
        """Refused with `message`; `requests` more requests reached the server."""
        hits = len(self.server.hits)
        self.refused("zorivu_download_document", "saveSandboxFile", path, message, url=url, **args)
        self.assertEqual(len(self.server.hits) - hits, requests, self.server.hits[hits:])

    def test_download_stores_the_body(self):
        path = str(self.g / "laden" / "neu" / "report.PDF")
        self.s.events.clear()
        r = self.ok("zorivu_download_document", url=self.server.url("/file.pdf"), path=path)
        self.assertEqual(Path(path).read_bytes(), PDF)
        st = os.stat(path)
        self.assertEqual(r, {"path": path, "name": "report.PDF", "isDir": False, "size": len(PDF),
                             "modifiedMs": st.st_mtime_ns // 1_000_000})
        self.assertEqual([(e["tool"], e["mutating"], e["ok"], e["error"], e["target"]) for e in self.fs_events()],
                         [("saveSandboxFile", True, True, None, None)])
        # An existing target: refused without a request unless overwrite; then backed up, its bits kept.
        Path(path).write_bytes(b"alt")
        os.chmod(path, 0o604)
        self.refused_download(self.server.url("/file.pdf"), path, EXISTS, 0)
        self.ok("zorivu_download_document", url=self.server.url("/file.pdf", "localhost"), path=path, overwrite=True)
        self.assertEqual((Path(path).read_bytes(), os.stat(path).st_mode & 0o777), (PDF, 0o604))
        backups = self.backups(path, "saveSandboxFile")
        self.assertEqual(sorted(b["existedBefore"] for b in backups), [False, True], backups)
        old = next(b for b in backups if b["existedBefore"])
        self.ok("file_history_restore", id=old["id"])
        self.assertEqual(Path(path).read_bytes(), b"alt")

    def test_a_file_made_during_the_download_stays_without_overwrite(self):
        (self.g / "wettlauf").mkdir()
        target = self.g / "wettlauf" / "report.pdf"
        url = self.server.url("/plant?target=" + urllib.parse.quote(str(target)))
        self.s.events.clear()
        self.assertEqual(self.err("zorivu_download_document", url=url, path=str(target)), EXISTS)
        self.assertEqual([(e["tool"], e["ok"], e["error"]) for e in self.fs_events()],
                         [("saveSandboxFile", False, EXISTS)])
        self.assertEqual(target.read_bytes(), b"theirs")
        self.assertEqual(temporaries(self.g), [])
        self.ok("zorivu_download_document", url=url, path=str(target), overwrite=True)
        self.assertEqual(target.read_bytes(), PDF)

    def test_plain_http_reaches_this_machine_by_each_of_its_names(self):
        folder = self.g / "lokal"
        port = self.server.port
        # The host is compared in its parsed form: 127.1 is 127.0.0.1, names are lower-cased.
        for n, url in enumerate((f"http://127.1:{port}/file.pdf", f"HTTP://LocalHost:{port}/file.pdf",
                                 f"http://files.localhost.:{port}/file.pdf")):
            self.ok("zorivu_download_document", url=url, path=str(folder / f"{n}.pdf"))
            self.assertEqual((folder / f"{n}.pdf").read_bytes(), PDF)
        # The server listens on IPv4 only: [::1] passes the address rule and fails to connect.
        error = self.err("zorivu_download_document", url=f"http://[::1]:{port}/file.pdf", path=str(folder / "6.pdf"))
        self.assertTrue(error.startswith("Der Download ist fehlgeschlagen: "), error)

    def test_download_refusals(self):
        folder = self.g / "abgelehnt"
        folder.mkdir()
        target = str(folder / "doc.pdf")
        for url in ("http://example.com/doc.pdf", f"ftp://127.0.0.1:{self.server.port}/doc.pdf",
                    f"file:///etc/hostname"):
            self.refused_download(url, target, HTTPS, 0)
        self.refused_download("kein/url", target, "Ungültige Download-Adresse.", 0)
        self.refused_download(self.server.url("/file.pdf"), str(folder / "report.exe"), ALLOWED, 0)
        self.refused_download(self.server.url("/file.pdf"), str(folder / "report"), ALLOWED, 0)
        link = folder / "link.pdf"
        link.symlink_to(self.file("abgelehnt/real.pdf", b"real"))
        self.refused_download(self.server.url("/file.pdf"), str(link), SYMLINK, 0, overwrite=True)
        self.refused_download(self.server.url("/file.pdf"), str(folder), FOLDER, 0, overwrite=True)
        # A redirect is the answer, not followed.
        self.refused_download(self.server.url("/redirect"), target, "Der Download ist fehlgeschlagen (HTTP 302).", 1)
        self.refused_download(self.server.url("/missing"), target, "Der Download ist fehlgeschlagen (HTTP 404).", 1)
        self.refused_download(self.server.url("/empty"), target, "Die heruntergeladene Datei ist leer.", 1)
        self.refused_download(self.server.url("/announced-too-large"), target, TOO_LARGE, 1)
        self.refused_download(self.server.url(f"/unannounced/{LIMIT + 1}"), target, TOO_LARGE, 1)
        self.assertFalse(os.path.exists(target))
        self.ok("zorivu_download_document", url=self.server.url(f"/unannounced/{LIMIT}"), path=target)
        self.assertEqual(os.path.getsize(target), LIMIT)
        self.assertEqual(temporaries(self.g), [])
        self.argument_error("zorivu_download_document", "overwrite", url=self.server.url("/file.pdf"),
                            path=str(folder / "o.pdf"), overwrite=1)


if __name__ == "__main__":
    headless.unittest_main()
