#!/usr/bin/python3
"""Installs, updates, cancels and removes the runtime components through the real program, from
a loopback HTTPS release store whose releases tools/doc-runtime-release publishes and signs.

The local component is a venv of Debian's python3 whose site-packages hold stub packages for the
modules the self-test imports, so the self-test passes under the real sandbox; a release whose
stub raises fails it. The vm component is three small files (no machine is started)."""

import json
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time
import unittest
from pathlib import Path

SOURCE = Path(os.environ["AMBREL_SOURCE_DIR"])
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))
sys.path.insert(0, str(SOURCE / "tests" / "doc_runtime" / "install"))
import headless  # noqa: E402
from store_fixture import Store  # noqa: E402

RELEASE = SOURCE / "tools" / "doc-runtime-release"
SELFTEST_MODULES = ("docx", "openpyxl", "pptx", "reportlab", "pypdf", "pdfplumber", "lxml", "PIL", "matplotlib",
                    "defusedxml", "pandas")
CANCELLED = {"code": "cancelled", "message": "Die Installation wurde abgebrochen."}
HAVE_SANDBOX = os.path.isfile("/usr/bin/bwrap")


def local_tree(parent: Path, name: str, broken: bool = False, padding: int = 0) -> Path:
    """The venv with one stub package per self-test module; `broken` makes importing one fail."""
    tree = parent / name
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", "--without-pip", str(tree)],
                   check=True)
    site = tree / "lib" / f"python{sysconfig.get_python_version()}" / "site-packages"
    for module in SELFTEST_MODULES:
        (site / module).mkdir(parents=True)
        body = "raise ImportError('stub broken on purpose')\n" if broken and module == "pandas" else ""
        (site / module / "__init__.py").write_text(body)
    if padding:
        (tree / "padding.bin").write_bytes(os.urandom(padding))
    return tree


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [tool for tool in ("minisign", "openssl", "zstd") if not shutil.which(tool)]
        if missing:
            raise unittest.SkipTest(f"missing {', '.join(missing)} (tools/install-deps)")
        cls.work = Path(tempfile.mkdtemp(prefix="install-e2e-"))
        cls.store = Store()
        cls.home = headless.Home()
        cls.s = headless.Session(home=cls.home, extra_env={"AMBREL_TEST_DOC_RUNTIME": cls.store.switch})
        cls.root = cls.home.data / "dev.ambrel.desktop" / "doc-runtime"
        (cls.work / "sources.html").write_text("<html>sources</html>")

    @classmethod
    def tearDownClass(cls):
        cls.s.close()
        cls.home.cleanup()
        cls.store.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def publish(self, component, version, channel="stable", **kind):
        args = [str(RELEASE), component, "--store", self.store.root, "--version", version, "--channel", channel,
                "--secret-key", self.store.secret_key, "--sources-page", str(self.work / "sources.html"),
                "--level", "3"]
        if component == "local":
            tree = local_tree(self.work, f"{component}-{version}-{channel}", **kind)
            args += ["--tree", str(tree), "--entry", "bin/python3"]
        else:
            images = self.work / f"vm-{version}"
            images.mkdir()
            for name, size in (("rootfs.img", 300_000), ("kernel", 20_000), ("initrd", 50_000)):
                (images / name).write_bytes(os.urandom(size))
            args += ["--image-dir", str(images), "--kernel-cmdline", "console=hvc0 root=/dev/vda"]
        subprocess.run(args, check=True, capture_output=True)
        return json.loads(Path(self.store.path(f"{channel}/{component}.json")).read_text())

    def install(self, component, timeout=400, **args):
        """The answer and the install's events (progress and status) in arrival order."""
        self.s.events.clear()
        answer = self.s.call("doc_runtime_install", {"component": component, **args}, timeout=timeout)
        self.settle()
        return answer, self.take_events()

    def settle(self, timeout=60):
        """Reads on until the status event that follows the final phase has come."""
        def final_status_came():
            finals = [i for i, e in enumerate(self.s.events) if e["event"] == "doc-runtime-install-progress"
                      and e["payload"]["phase"] in ("done", "error", "cancelled")]
            return finals and any(e["event"] == "doc-runtime-status" for e in self.s.events[finals[-1] + 1:])
        deadline = time.monotonic() + timeout
        while not final_status_came():
            self.assertLess(time.monotonic(), deadline, "no status event after the final phase")
            self.assertTrue(self.s.pump(0.2), "the program's output ended")

    def take_events(self):
        events = [e for e in self.s.events if e["event"] in ("doc-runtime-install-progress", "doc-runtime-status")]
        self.s.events.clear()
        return events

    def phases(self, events):
        """The phases in order, each once per run of equal phases."""
        out = []
        for e in events:
            if e["event"] == "doc-runtime-install-progress" and (not out or out[-1] != e["payload"]["phase"]):
                out.append(e["payload"]["phase"])
        return out

    def assert_status_after_each_phase_change(self, events):
        # The status is built and sent off the install's thread, and requests made while one is
        # being built coalesce into one more: each phase change is followed by a status event,
        # though not always before the next phase's first progress.
        for i, e in enumerate(events):
            if e["event"] == "doc-runtime-install-progress" and (
                    i == 0 or self.phases(events[:i])[-1:] != [e["payload"]["phase"]]):
                self.assertIn("doc-runtime-status", [x["event"] for x in events[i + 1:]],
                              f"no status after {e['payload']['phase']}")
        self.assertEqual(events[-1]["event"], "doc-runtime-status")
        self.assertIsNone(events[-1]["payload"]["install"])

    def log_lines(self):
        text = (self.root / "logs" / "install.log").read_text()
        return [line.split(" ", 1)[1] for line in text.splitlines() if line[:1].isdigit()]

    @unittest.skipUnless(HAVE_SANDBOX, "no /usr/bin/bwrap")
    def test_1_local_new_version(self):
        manifest = self.publish("local", "1.0.0")
        answer, events = self.install("local")
        self.assertEqual(answer.get("ok", answer), None)
        self.assertEqual(self.phases(events), ["manifest", "download", "verify", "extract", "selftest", "done"])
        self.assert_status_after_each_phase_change(events)
        entry = manifest["platforms"]["linux-x64"]
        for e in events:
            if e["event"] == "doc-runtime-install-progress" and e["payload"]["phase"] == "download":
                self.assertEqual(e["payload"]["file"], "local.tar.zst")
                self.assertEqual(e["payload"]["bytesTotal"], entry["files"][0]["size"])

        version_dir = self.root / "local" / "1.0.0"
        marker_text = (version_dir / ".installed").read_text()
        marker = json.loads(marker_text)
        self.assertEqual(marker_text, json.dumps(marker, indent=2))
        self.assertEqual(list(marker), ["version", "files", "entry", "kernelCmdline", "protocolVersion", "sizeBytes"])
        self.assertEqual(marker["protocolVersion"], 1)
        self.assertEqual(marker["sizeBytes"], entry["installedSize"])
        self.assertEqual(marker["files"], [{"name": "local.tar", "sha256": entry["files"][0]["rawSha256"]}])
        self.assertEqual((self.root / "local" / "current.json").read_text(), '{"version":"1.0.0"}')
        self.assertEqual(sorted(os.listdir(self.root / "local")), ["1.0.0", "current.json"])
        self.assertEqual(os.listdir(self.root / "downloads"), [])
        self.assertEqual((self.root / "local.manifest.json").read_bytes(),
                         Path(self.store.path("stable/local.json")).read_bytes())
        self.assertEqual((self.root / "local.manifest.json.minisig").read_bytes(),
                         Path(self.store.path("stable/local.json.minisig")).read_bytes())
        self.assertEqual((self.root / "local.stable.version").read_text(), "1.0.0")
        lines = self.log_lines()
        self.assertEqual(len(lines), 3, lines)  # start, self-test, done: nothing else
        self.assertEqual(lines[0], "local install start (stable)")
        self.assertTrue(lines[1].startswith("local selftest: python true soffice "), lines)
        self.assertEqual(lines[-1], "local install done")

        status = self.s.ok("doc_runtime_status")
        self.assertEqual(status["local"]["state"], "ready", status)
        self.assertEqual(status["local"]["version"], "1.0.0")
        self.assertIsNone(status["install"])
        licenses = self.s.ok("doc_runtime_licenses")
        self.assertEqual(licenses["local"]["sourcesUrl"], self.store.base_url + "local/1.0.0/sources/index.html")

    @unittest.skipUnless(HAVE_SANDBOX, "no /usr/bin/bwrap")
    def test_2_same_version_again_fetches_no_file(self):
        before = len(self.store.requests())
        answer, events = self.install("local", channel=None)
        self.assertEqual(answer.get("ok", answer), None)
        self.assertEqual(self.phases(events), ["manifest", "selftest", "done"])
        paths = [r["path"] for r in self.store.requests()[before:]]
        self.assertEqual(paths, ["/doc-runtime/stable/local.json", "/doc-runtime/stable/local.json.minisig"])

    @unittest.skipUnless(HAVE_SANDBOX, "no /usr/bin/bwrap")
    def test_3_cancel_keeps_the_partial_and_the_next_install_resumes(self):
        self.publish("local", "1.1.0", padding=3 << 20)
        self.store.control([{"match": "local/1.1.0/local.tar.zst", "delay": 0.3}])
        self.s.events.clear()
        running = self.s.post("doc_runtime_install", {"component": "local"})
        self.s.wait_event(lambda e: e["event"] == "doc-runtime-install-progress"
                          and e["payload"]["phase"] == "download", timeout=120)
        self.assertEqual(self.s.err("doc_runtime_install", {"component": "local"}),
                         {"code": "busy", "message": "Diese Komponente wird bereits installiert."})
        self.assertEqual(self.s.err("doc_runtime_remove", {"component": "local"}),
                         {"code": "busy", "message": "Die Installation läuft noch. Brich sie zuerst ab."})
        self.assertIsNone(self.s.ok("doc_runtime_remove", {"component": "vm"}))  # the other one meanwhile
        self.assertIsNone(self.s.ok("doc_runtime_cancel_install", {"component": "local"}))
        self.assertEqual(self.s.answer(running, timeout=120), {"id": running, "err": CANCELLED})
        self.settle()
        progress = [e["payload"] for e in self.s.events if e["event"] == "doc-runtime-install-progress"]
        self.assertEqual(progress[-1], {"component": "local", "phase": "cancelled", "bytesDone": 0, "bytesTotal": 0})
        partial = self.root / "downloads" / "local-local.tar.zst.partial"
        kept = partial.stat().st_size
        self.assertGreater(kept, 0)
        self.assertTrue(Path(str(partial) + ".json").exists())
        self.assertEqual((self.root / "local" / "current.json").read_text(), '{"version":"1.0.0"}')
        self.assertIsNone(self.s.ok("doc_runtime_status")["install"])  # cancelled shows nothing

        self.store.control([])
        before = len(self.store.requests())
        self.s.events.clear()
        resumed = self.s.post("doc_runtime_install", {"component": "local"})
        self.s.wait_event(lambda e: e["event"] == "doc-runtime-install-progress"
                          and e["payload"]["phase"] == "selftest", timeout=120)
        # From the rename on a cancel comes too late: the install finishes.
        self.assertIsNone(self.s.ok("doc_runtime_cancel_install", {"component": "local"}))
        self.assertEqual(self.s.answer(resumed, timeout=300), {"id": resumed, "ok": None})
        self.settle()
        self.assertEqual(self.phases(self.take_events())[-1], "done")
        asked = [r for r in self.store.requests()[before:] if r["path"].endswith("local.tar.zst")]
        self.assertEqual(len(asked), 1, asked)
        self.assertEqual(asked[0]["range"], f"bytes={kept}-")
        self.assertTrue(asked[0]["ifRange"])
        self.assertEqual((self.root / "local" / "current.json").read_text(), '{"version":"1.1.0"}')
        self.assertEqual(sorted(os.listdir(self.root / "local")), ["1.1.0", "current.json"])

    @unittest.skipUnless(HAVE_SANDBOX, "no /usr/bin/bwrap")
    def test_4_failed_self_test_keeps_the_previous_version(self):
        self.publish("local", "2.0.0", broken=True)
        selftest_before = json.loads((self.root / "selftest.json").read_text())["local"]
        answer, events = self.install("local")
        err = answer.get("err")
        self.assertEqual(err["code"], "spawn_failed", answer)
        self.assertTrue(err["message"].startswith(
            "Der Selbsttest der Python-Laufzeit ist fehlgeschlagen: python: exit Some(1), timeout false: "), err)
        self.assertIn("stub broken on purpose", err["message"])
        self.assertEqual(self.phases(events)[-2:], ["selftest", "error"])
        self.assertEqual((self.root / "local" / "current.json").read_text(), '{"version":"1.1.0"}')
        self.assertEqual(sorted(os.listdir(self.root / "local")), ["1.1.0", "current.json"])
        self.assertEqual(json.loads((self.root / "selftest.json").read_text())["local"], selftest_before)
        self.assertEqual((self.root / "local.stable.version").read_text(), "1.1.0")
        status = self.s.ok("doc_runtime_status")
        self.assertEqual(status["local"]["version"], "1.1.0")
        self.assertEqual(status["local"]["state"], "ready", status)
        self.assertEqual(status["install"], {"component": "local", "phase": "error", "bytesDone": 0, "bytesTotal": 0,
                                             "error": err})
        ran = self.s.ok("doc_runtime_run", {"conversationId": "c-after", "runtime": "local", "callId": "r1",
                                            "program": "python", "args": ["-c", "print(6 * 7)"],
                                            "purpose": "model"}, timeout=120)
        self.assertEqual(ran["stdout"], "42\n", ran)
        self.assertEqual(self.log_lines()[-1][:len("local install failed: ")], "local install failed: ")

    @unittest.skipUnless(HAVE_SANDBOX, "no /usr/bin/bwrap")
    def test_4b_new_version_without_its_entry_keeps_the_previous_version(self):
        manifest = self.publish("local", "2.0.1")
        # A signed release whose entry point is not in its archive.
        manifest["platforms"]["linux-x64"]["entry"] = "bin/not-there"
        self.store.publish("stable/local.json", json.dumps(manifest, indent=2))
        self.store.sign("stable/local.json")
        answer, events = self.install("local")
        self.assertEqual(answer.get("err"), {"code": "not_installed",
                                             "message": "Die Python-Laufzeit wurde nach der Installation nicht "
                                                        "gefunden."}, answer)
        self.assertEqual(self.phases(events)[-2:], ["selftest", "error"])
        self.assertEqual((self.root / "local" / "current.json").read_text(), '{"version":"1.1.0"}')
        self.assertEqual(sorted(os.listdir(self.root / "local")), ["1.1.0", "current.json"])
        self.assertEqual((self.root / "local.stable.version").read_text(), "1.1.0")
        status = self.s.ok("doc_runtime_status")
        self.assertEqual(status["local"]["version"], "1.1.0")
        self.assertEqual(status["local"]["state"], "ready", status)

    def test_5_vm_install_and_removals(self):
        manifest = self.publish("vm", "1.0.0")
        # What an interrupted earlier attempt left goes before the new folder is filled and moved.
        for leftover in ("1.0.0.staging", "1.0.0"):
            (self.root / "vm" / leftover).mkdir(parents=True)
            (self.root / "vm" / leftover / "junk").write_bytes(b"j")
        answer, events = self.install("vm")
        self.assertEqual(answer.get("ok", answer), None)
        self.assertEqual(self.phases(events), ["manifest", "download", "verify", "extract", "done"])
        files = manifest["platforms"]["linux-x64"]["files"]
        marker = json.loads((self.root / "vm" / "1.0.0" / ".installed").read_text())
        self.assertEqual(marker["sizeBytes"], sum(f["rawSize"] for f in files))
        self.assertEqual(marker["kernelCmdline"], "console=hvc0 root=/dev/vda")
        self.assertEqual([f["name"] for f in marker["files"]], ["rootfs.img", "kernel", "initrd"])
        self.assertEqual((self.root / "vm" / "1.0.0" / "kernel").stat().st_size, 20_000)
        self.assertEqual(sorted(os.listdir(self.root / "vm")), ["1.0.0", "current.json"])
        self.assertFalse((self.root / "vm" / "1.0.0" / "junk").exists())
        status = self.s.ok("doc_runtime_status")
        self.assertTrue(status["vm"]["installed"], status)
        self.assertEqual(status["vm"]["version"], "1.0.0")

        local_installed = (self.root / "local").exists()
        selftest = (self.root / "selftest.json").exists()
        (self.root / "downloads" / "local-left.partial").write_bytes(b"p")
        (self.root / "downloads" / "vm-left.partial").write_bytes(b"p")
        self.s.events.clear()
        self.assertIsNone(self.s.ok("doc_runtime_remove", {"component": "vm"}))
        self.s.wait_event("doc-runtime-status")
        self.assertFalse((self.root / "vm").exists())
        self.assertFalse((self.root / "vm.manifest.json").exists())
        self.assertTrue((self.root / "vm.stable.version").exists())
        self.assertEqual((self.root / "local").exists(), local_installed)
        self.assertEqual((self.root / "selftest.json").exists(), selftest)
        self.assertEqual(os.listdir(self.root / "downloads"), ["local-left.partial"])
        self.assertFalse(self.s.ok("doc_runtime_status")["vm"]["installed"])

        self.s.events.clear()
        self.assertIsNone(self.s.ok("doc_runtime_remove", {"component": "local"}))
        self.s.wait_event("doc-runtime-status")
        for gone in ("local", "local.manifest.json", "local.manifest.json.minisig", "selftest.json"):
            self.assertFalse((self.root / gone).exists(), gone)
        self.assertEqual(os.listdir(self.root / "downloads"), [])
        self.assertEqual(self.log_lines()[-2:], ["vm removed", "local removed"])
        status = self.s.ok("doc_runtime_status")
        self.assertFalse(status["local"]["installed"])
        self.assertIsNone(status["install"])  # the earlier failure is gone with the component
        if local_installed:
            # The stable channel still remembers 1.1.0: an older stable release is refused.
            self.publish("local", "1.0.1")
            answer, _ = self.install("local")
            self.assertEqual(answer["err"]["code"], "manifest_incompatible", answer)
            self.assertEqual(answer["err"]["message"], "Das Manifest nennt Version 1.0.1, installiert war schon "
                                                       "1.1.0. Eine ältere Version wird nicht installiert.")

    def test_7_disk_need_counts_unpacked_sizes_and_the_margin(self):
        def entry(name):
            return {"name": name, "url": f"vm/9.0.0/{name}", "sha256": "a" * 64, "size": 1 << 60,
                    "rawSha256": "b" * 64, "rawSize": 1 << 50, "kind": "raw"}
        manifest = {"schema": 1, "component": "vm", "version": "9.0.0", "publishedAt": "now",
                    "minAppVersion": "0.0.0", "protocolVersion": 1, "platforms": {"linux-x64": {
                        "installedSize": 1, "kernelCmdline": "console=hvc0",
                        "files": [entry("rootfs.img.zst"), entry("kernel"), entry("initrd.zst")]}}}
        self.store.publish("staging/vm.json", json.dumps(manifest))
        self.store.sign("staging/vm.json")
        before = len(self.store.requests())
        answer, events = self.install("vm", channel="staging")
        need_mb = (3 * (1 << 50) + (2 << 30)) >> 20
        self.assertEqual(answer["err"]["code"], "disk_space_insufficient", answer)
        self.assertTrue(answer["err"]["message"].startswith(f"Zu wenig freier Speicher: {need_mb} MB nötig, "),
                        answer)
        self.assertEqual(self.phases(events), ["manifest", "error"])
        self.assertEqual([r["path"] for r in self.store.requests()[before:]],
                         ["/doc-runtime/staging/vm.json", "/doc-runtime/staging/vm.json.minisig"])
        self.assertEqual(self.log_lines()[-1], "vm install failed: " + json.dumps(answer["err"], ensure_ascii=False,
                                                                                  separators=(",", ":")))

    def test_6_arguments_are_checked_first(self):
        for args in ({}, {"component": "both"}, {"component": "vm", "channel": "nightly"}):
            refused = self.s.call("doc_runtime_install", args)
            self.assertIsInstance(refused.get("err"), str, refused)
        self.assertIsInstance(self.s.call("doc_runtime_remove", {})["err"], str)
        self.assertIsNone(self.s.ok("doc_runtime_cancel_install", {"component": "vm"}))


if __name__ == "__main__":
    headless.unittest_main()
