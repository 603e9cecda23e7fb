#!/usr/bin/python3
"""The run, cancel, status, licence, VM-stop and recheck commands through the real program:
argument and order checks, a pending cancel, components not installed, and real local runs of
Debian's python3 (a venv laid out as the installed local component) under the sandbox."""

import json
import os
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "e2e"))
import headless  # noqa: E402

CANCELLED = {"code": "cancelled", "message": "Die Ausführung wurde abgebrochen."}
HAVE_SANDBOX = os.path.isfile("/usr/bin/bwrap")


def lay_out_local(root: Path, version: str = "1.0.0", system_packages: bool = False) -> Path:
    """A venv of Debian's python3 as the local component's version folder."""
    folder = root / "local" / version
    folder.parent.mkdir(parents=True, exist_ok=True)
    venv = ["/usr/bin/python3", "-m", "venv", "--without-pip"] + (["--system-site-packages"] if system_packages else [])
    subprocess.run(venv + [str(folder / "python")], check=True)
    (folder / ".installed").write_text(json.dumps({"version": version, "files": [], "entry": "python/bin/python3",
                                                   "protocolVersion": 1, "sizeBytes": 1234}))
    (root / "local" / "current.json").write_text(json.dumps({"version": version}))
    return folder


class Runs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = headless.Home()
        cls.s = headless.Session(home=cls.home)
        cls.root = cls.home.data / "dev.ambrel.desktop" / "doc-runtime"

    @classmethod
    def tearDownClass(cls):
        cls.s.close()
        cls.home.cleanup()

    def call(self, cmd, **args):
        answer = self.s.call(cmd, args, timeout=120)
        answer.pop("id", None)
        return answer

    def run_args(self, conv, call_id, runtime="local", program="python", args=(), **more):
        return dict(conversationId=conv, runtime=runtime, callId=call_id, program=program, args=list(args),
                    purpose="model", **more)

    def test_1_nothing_installed(self):
        status = self.call("doc_runtime_status")["ok"]
        self.assertEqual(status["platform"], "linux-x64")
        self.assertEqual(status["local"]["state"], "not_installed")
        self.assertEqual(status["local"]["sandbox"], "bubblewrap" if HAVE_SANDBOX else None)
        self.assertEqual(status["vm"], {"supported": bool(shutil.which("qemu-system-x86_64")), "installed": False,
                                        "state": "not_installed", "backend": "qemu"}
                         | ({} if shutil.which("qemu-system-x86_64") else
                            {"unsupportedReason": "virtualization_unavailable"}))
        self.assertIsNone(status["install"])
        self.assertEqual(self.call("doc_runtime_licenses"), {"ok": {}})
        self.assertEqual(self.call("doc_runtime_vm_stop"), {"ok": None})
        self.assertEqual(self.call("doc_runtime_recheck_odafc"),
                         {"err": {"code": "not_installed", "message": "Die lokale Umgebung ist nicht installiert."}})

    def test_2_checks_before_any_session(self):
        bash = self.call("doc_runtime_run", **self.run_args("c-bash", "b1", program="bash"))
        self.assertEqual(bash["err"]["code"], "program_not_allowed")
        bad_id = self.call("doc_runtime_run", **self.run_args("c-bash", "a.b", program="bash"))
        self.assertEqual(bad_id["err"], {"code": "spawn_failed", "message": "Ungültige Aufruf-ID."})
        self.assertFalse((self.root / "sessions" / "c-bash").exists())
        # Enumerations are case-sensitive and refused by the argument reader, not as a record.
        refused = self.call("doc_runtime_run", **self.run_args("c-bash", "b1", runtime="VM"))
        self.assertIsInstance(refused["err"], str)
        refused = self.call("doc_runtime_run", **self.run_args("c-bash", "b1", program="Python"))
        self.assertIsInstance(refused["err"], str)

    def test_3_a_cancel_before_the_run(self):
        self.assertEqual(self.call("doc_runtime_cancel", callId="early"), {"ok": None})
        self.assertEqual(self.call("doc_runtime_cancel", callId="early"), {"ok": None})
        first = self.call("doc_runtime_run", **self.run_args("c-cancel", "early", runtime="vm", program="bash"))
        self.assertEqual(first["err"], CANCELLED)
        self.assertFalse((self.root / "sessions" / "c-cancel").exists())
        second = self.call("doc_runtime_run", **self.run_args("c-cancel", "early", runtime="vm", program="bash"))
        self.assertEqual(second["err"], {"code": "not_installed", "message": "Die Dokument-VM ist nicht installiert."})
        self.assertTrue((self.root / "sessions" / "c-cancel" / "outputs").is_dir())


@unittest.skipUnless(HAVE_SANDBOX, "no /usr/bin/bwrap")
class LocalRuns(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = headless.Home()
        cls.root = cls.home.data / "dev.ambrel.desktop" / "doc-runtime"
        lay_out_local(cls.root)
        cls.s = headless.Session(home=cls.home)

    @classmethod
    def tearDownClass(cls):
        cls.s.close()
        cls.home.cleanup()

    def run_py(self, conv, call_id, code, **more):
        answer = self.s.call("doc_runtime_run", dict(conversationId=conv, runtime="local", callId=call_id,
                                                     program="python", args=["-c", code], purpose="qa", **more),
                             timeout=120)
        return answer

    def test_outputs_exit_codes_and_capped_output(self):
        status = self.s.ok("doc_runtime_status")
        self.assertEqual(status["local"]["state"], "ready")
        self.assertEqual(status["local"]["version"], "1.0.0")
        self.assertEqual(status["local"]["sizeBytes"], 1234)
        code = ("import os, pathlib\n"
                "o = pathlib.Path(os.environ['ZORV_OUTPUTS_DIR'])\n"
                "(o / 'a.docx').write_bytes(b'a')\n"
                "(o / 'sub').mkdir()\n"
                "(o / 'sub' / 'b.pdf').write_bytes(b'b')\n"
                "# What the program was started with: Python itself adds LC_CTYPE to os.environ.\n"
                "print(len([v for v in open('/proc/self/environ', 'rb').read().split(b'\\0') if v]))\n")
        answer = self.run_py("c-local", "r1", code)
        self.assertIn("ok", answer, answer)
        ok = answer["ok"]
        outputs = os.path.realpath(self.root / "sessions" / "c-local" / "outputs")
        self.assertEqual(ok["changedOutputs"], [outputs + "/a.docx", outputs + "/sub/b.pdf"])
        self.assertEqual(ok["exitCode"], 0, ok)
        self.assertEqual(ok["stdout"], "15\n", ok)
        self.assertEqual(list(ok)[:7], ["runtime", "stdout", "stderr", "exitCode", "timedOut", "truncated",
                                        "durationMs"])
        self.assertNotIn("oomKilled", ok)

        three = self.run_py("c-local", "r2", "import sys; sys.exit(3)")["ok"]
        self.assertEqual(three["exitCode"], 3)
        self.assertNotIn("changedOutputs", three)

        loud = self.run_py("c-local", "r3", "import sys; sys.stdout.write('x' * 100000)")["ok"]
        self.assertTrue(loud["truncated"])
        self.assertEqual(loud["stdout"], "x" * 12288 + "\n[… 69280 Bytes ausgelassen …]\n" + "x" * 18432)

    def test_working_folder(self):
        session = Path(self.s.ok("doc_runtime_session_ensure", {"conversationId": "c-cwd", "runtime": "local"})["root"])
        (session / "uploads" / "f.txt").write_text("f")
        cwd = str(session / "uploads" / "f.txt")
        refused = self.run_py("c-cwd", "w1", "pass", cwd=cwd)
        self.assertEqual(refused["err"], {"code": "not_found", "message": "Das Arbeitsverzeichnis ist kein Ordner: " + cwd})
        here = self.run_py("c-cwd", "w2", "import os; print(os.getcwd())")["ok"]
        self.assertEqual(here["stdout"], os.path.realpath(session) + "\n")
        there = self.run_py("c-cwd", "w3", "import os; print(os.getcwd())", cwd=str(session / "uploads"))["ok"]
        self.assertEqual(there["stdout"], os.path.realpath(session / "uploads") + "\n")


def have_ezdxf() -> bool:
    return subprocess.run(["/usr/bin/python3", "-c", "import ezdxf"], capture_output=True).returncode == 0


# The converter as ezdxf drives it: "in out version format recurse audit file"; writes the drawing.
STAND_IN_CONVERTER = """#!/bin/sh
name="$7"
printf 'AC1032 stand-in' > "$2/${name%.*}.dwg"
"""


@unittest.skipUnless(HAVE_SANDBOX and have_ezdxf(), "no /usr/bin/bwrap or no python3-ezdxf")
class ConverterRecheck(unittest.TestCase):
    def test_recheck_records_the_converter_and_sends_one_status(self):
        home = headless.Home()
        self.addCleanup(home.cleanup)
        root = home.data / "dev.ambrel.desktop" / "doc-runtime"
        lay_out_local(root, system_packages=True)
        record = {"other": [1], "local": {"version": "1.0.0", "at": 5, "detail": "d", "pythonOk": False,
                                          "sofficeOk": False, "sofficePath": None, "odafcOk": False,
                                          "odafcPath": None}}
        (root / "selftest.json").write_text(json.dumps(record))
        converter = home.root / "oda" / "ODAFileConverter"
        converter.parent.mkdir()
        converter.write_text(STAND_IN_CONVERTER)
        converter.chmod(0o755)
        s = headless.Session(home=home, extra_env={"AMBREL_TEST_ODAFC": str(converter)})
        self.addCleanup(s.close)
        status = s.ok("doc_runtime_status")
        self.assertEqual(status["local"]["error"]["code"], "spawn_failed")
        self.assertEqual(status["local"]["error"]["message"], "Der Selbsttest der Python-Laufzeit ist fehlgeschlagen: d")
        s.events.clear()
        self.assertIs(s.ok("doc_runtime_recheck_odafc", timeout=200), True)
        event = s.wait_event(lambda e: e.get("event") == "doc-runtime-status", timeout=30)
        self.assertEqual(event["payload"]["odafcPath"], str(converter))
        s.pump(1.0)
        self.assertEqual([e for e in s.events if e.get("event") == "doc-runtime-status"], [])  # only the one
        after = json.loads((root / "selftest.json").read_text())
        self.assertEqual(after["other"], [1])
        self.assertEqual(after["local"] | {"odafcOk": False, "odafcPath": None}, record["local"])
        self.assertEqual((after["local"]["odafcOk"], after["local"]["odafcPath"]), (True, str(converter)))


if __name__ == "__main__":
    headless.unittest_main()
