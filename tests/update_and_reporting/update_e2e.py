"""Self-update through the real program: a per-user tree in a temp prefix, a loopback HTTPS update
server (test CA, minisign keys) reached through AMBREL_TEST_UPDATER, staging, and installing on
request, at quit and at start-up."""

import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import unittest
from pathlib import Path

SOURCE = Path(os.environ["AMBREL_SOURCE_DIR"])
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))
import headless  # noqa: E402

HTTPS_SERVER = SOURCE / "tests" / "framework" / "net" / "https_server.py"
NOBODY = 65534
AS_USER = ("setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups") if os.geteuid() == 0 else ()
REAL_BIN = os.environ["AMBREL_BIN"]
# A reserved name the test switch pins to loopback, so a proxy can stand between.
TEST_NAME = "updates.test"


def sh(cmd, cwd):
    subprocess.run(cmd, shell=True, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def chown_tree(path, uid):
    if os.geteuid() != 0:
        return
    for root, dirs, files in os.walk(path):
        os.lchown(root, uid, uid)
        for n in dirs + files:
            os.lchown(os.path.join(root, n), uid, uid)


class Run:
    def __init__(self, lines, returncode, stderr):
        self.lines, self.returncode, self.stderr = lines, returncode, stderr

    def describe(self):
        return f"exit status {self.returncode}\nstdout:\n" + "\n".join(self.lines) + f"\nstderr:\n{self.stderr[-3000:]}"


class Keys:
    """A test CA with a certificate for 127.0.0.1, and two minisign keys."""

    def __init__(self, d):
        self.d = d
        sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=Test-CA "
           "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign", d)
        sh("openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1", d)
        (d / "ext.cnf").write_text(f"subjectAltName=IP:127.0.0.1,DNS:{TEST_NAME}\n")
        sh("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
           "-extfile ext.cnf", d)
        sh("minisign -G -W -p key.pub -s key.sec", d)
        sh("minisign -G -W -p other.pub -s other.sec", d)

    def sign(self, path, key="key", legacy=False):
        sig = self.d / "out.minisig"
        sh(f"minisign -S {'-l' if legacy else ''} -s {key}.sec -m '{path}' -x '{sig}' -t 'ambrel release'", self.d)
        return base64.b64encode(sig.read_bytes()).decode()

    def pubkey(self):
        return base64.b64encode((self.d / "key.pub").read_bytes()).decode()


class UpdateTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="ambrel-update-"))
        cls.keys = Keys(cls.work)
        cls.root = cls.work / "srv"
        cls.root.mkdir()
        cls.log = cls.work / "requests.log"
        cls.control = cls.work / "control.json"
        cls.server = subprocess.Popen([sys.executable, str(HTTPS_SERVER), str(cls.root), str(cls.work / "server.pem"),
                                       str(cls.work / "server.key"), str(cls.log), str(cls.control)],
                                      stdout=subprocess.PIPE, text=True)
        cls.port = int(cls.server.stdout.readline().split()[1])

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait()
        cls.server.stdout.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.prefix = Path(tempfile.mkdtemp(prefix="ambrel-prefix-"))
        self.addCleanup(shutil.rmtree, self.prefix, True)
        self.tree = self.prefix / "lib" / "ambrel-desktop"
        (self.tree / "0.16.5" / "bin").mkdir(parents=True)
        (self.tree / "0.16.5" / "version").write_text("0.16.5\n")
        os.link(REAL_BIN, self.tree / "0.16.5" / "bin" / "ambrel-desktop")
        # The launcher runs headless calls in the core beside the desktop program.
        programs = Path(os.path.realpath(REAL_BIN)).parent.parent / "libexec" / "ambrel-desktop"
        (self.tree / "0.16.5" / "libexec" / "ambrel-desktop").mkdir(parents=True)
        for name in ("ambrel-desktop-headless", "ambrel-desktop-crash-reporter"):
            os.link(programs / name, self.tree / "0.16.5" / "libexec" / "ambrel-desktop" / name)
        (self.tree / "current").symlink_to("0.16.5")
        (self.prefix / "bin").mkdir()
        (self.prefix / "bin" / "ambrel-desktop").symlink_to("../lib/ambrel-desktop/current/bin/ambrel-desktop")
        self.home = headless.Home()
        self.addCleanup(self.home.cleanup)
        self.switch = self.home.root / "test-updater.json"
        self.switch.write_text(json.dumps({
            "endpoint": f"https://127.0.0.1:{self.port}/update/{{{{target}}}}/{{{{arch}}}}/{{{{current_version}}}}",
            "pubkey": self.keys.pubkey(), "caFile": str(self.work / "ca.pem")}))
        os.chmod(self.switch, 0o600)
        for p in (self.prefix, self.home.root):
            os.chmod(p, 0o755)
            chown_tree(p, NOBODY)
        os.chmod(self.work, 0o755)
        os.chmod(self.work / "ca.pem", 0o644)
        self.stage_dir = self.home.data / "dev.ambrel.desktop" / "staged-update"
        self.offer("0.17.0")
        self.log.write_text("")
        self.control.write_text("")

    def package(self, version, name="pkg.tar", program="#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/restarted-with\"\n"):
        src = self.work / "pkgsrc"
        shutil.rmtree(src, ignore_errors=True)
        (src / "bin").mkdir(parents=True)
        (src / "version").write_text(version + "\n")
        (src / "bin" / "ambrel-desktop").write_text(program)
        os.chmod(src / "bin" / "ambrel-desktop", 0o755)
        with tarfile.open(self.root / name, "w:gz") as t:
            for p in ("version", "bin", "bin/ambrel-desktop"):
                t.add(src / p, arcname=p, recursive=False)
        return self.root / name

    def offer(self, version, inside=None, key="key", legacy=False, host="127.0.0.1", size=False):
        pkg = self.package(inside or version)
        manifest = {"version": version, "url": f"https://{host}:{self.port}/pkg.tar",
                    "signature": self.keys.sign(pkg, key, legacy)}
        if size:
            manifest["size"] = pkg.stat().st_size
        d = self.root / "update" / "linux" / "x86_64"
        d.mkdir(parents=True, exist_ok=True)
        (d / "0.16.5").write_text(json.dumps(manifest))
        self.signature = manifest["signature"]
        self.size = pkg.stat().st_size

    def run_program(self, calls, args=("--headless",), timeout=60, user=AS_USER):
        """Runs the tree's program; each call waits for the answer of the one before."""
        env = self.home.env({"AMBREL_TEST_UPDATER": str(self.switch)})
        proc = subprocess.Popen([*user, str(self.prefix / "bin" / "ambrel-desktop"), *args], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=self.home.home)
        # Read line by line, so a call can wait for a line the program writes while it runs.
        err = self.stderr_lines = []
        reader = threading.Thread(target=lambda: err.extend(proc.stderr), daemon=True)
        reader.start()
        lines = []
        for n, call in enumerate(calls, 1):
            if callable(call):
                call()
                continue
            if "await_any" in call:
                # Reads on until one of these ids is answered.
                while True:
                    raw = proc.stdout.readline()
                    if not raw:
                        break
                    lines.append(raw.decode().rstrip("\n"))
                    if json.loads(lines[-1]).get("id") in call["await_any"]:
                        break
                continue
            if "together" in call:
                # Both sent at once; their answers are read at the end.
                for m, c in enumerate(call["together"]):
                    proc.stdin.write((json.dumps(dict(c, id=100 + m), separators=(",", ":")) + "\n").encode())
                proc.stdin.flush()
                continue
            try:
                proc.stdin.write((json.dumps(dict(call, id=n), separators=(",", ":")) + "\n").encode())
                proc.stdin.flush()
            except BrokenPipeError:
                break
            while True:
                raw = proc.stdout.readline()
                if not raw:
                    break
                lines.append(raw.decode().rstrip("\n"))
                if json.loads(lines[-1]).get("id") == n:
                    break
        try:
            proc.stdin.close()
        except BrokenPipeError:
            pass
        lines += [raw.decode().rstrip("\n") for raw in proc.stdout]
        code = proc.wait(timeout=timeout)
        reader.join()
        return Run(lines, code, b"".join(err).decode("utf-8", "replace"))

    def answers(self, result):
        return {v["id"]: v.get("ok", {"err": v.get("err")}) for v in map(json.loads, result.lines) if "id" in v}

    def links(self):
        return {n: os.readlink(self.tree / n) for n in ("current", "previous") if (self.tree / n).is_symlink()}

    def entries(self):
        return sorted(os.listdir(self.tree))

    STAGE = {"cmd": "auto_update_stage", "args": {"checkTimeoutMs": 30000}}
    DISARM = {"cmd": "auto_update_disarm"}

    def test_stage_then_again_then_capped(self):
        # Twice in one run: a new start would install the staged release.
        r = self.run_program([self.STAGE, lambda: self.log.write_text(""), self.STAGE, self.DISARM])
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertEqual(self.answers(r)[1], {"status": "staged", "version": "0.17.0", "attempts": 0,
                                              "downloaded": True, "reason": None}, r.describe())
        self.assertEqual(self.answers(r)[3]["downloaded"], False, r.describe())
        self.assertNotIn("/pkg.tar", self.log.read_text().splitlines())
        meta = (self.stage_dir / "update.json").read_text()
        self.assertEqual(meta, json.dumps({"version": "0.17.0", "signature": self.signature, "size": self.size,
                                           "attempts": 0}, separators=(",", ":")))
        self.assertEqual(os.stat(self.stage_dir).st_mode & 0o7777, 0o700)
        for f in ("update.json", "update.bin"):
            self.assertEqual(os.stat(self.stage_dir / f).st_mode & 0o7777, 0o600)
        self.assertEqual(sorted(os.listdir(self.stage_dir)), ["update.bin", "update.json"])
        meta = json.loads((self.stage_dir / "update.json").read_text())
        meta["attempts"] = 3
        (self.stage_dir / "update.json").write_text(json.dumps(meta))
        r = self.run_program([self.STAGE])
        self.assertEqual(self.answers(r)[1], {"status": "capped", "version": "0.17.0", "attempts": 3,
                                              "downloaded": False, "reason": None}, r.describe())
        self.assertTrue(self.stage_dir.exists())
        self.assertEqual(self.links(), {"current": "0.16.5"})

    def test_the_updater_plugin_reaches_the_test_server_through_the_switch(self):
        r = self.run_program([{"cmd": "plugin:updater|check", "args": {}}, self.DISARM])
        answer = self.answers(r)[1]
        self.assertIsInstance(answer, dict, r.describe())
        self.assertEqual((answer.get("version"), answer.get("signature")), ("0.17.0", self.signature), r.describe())
        self.assertIn("/update/linux/x86_64/0.16.5", self.log.read_text())

    def test_running_version_offered_is_none_and_clears_the_stage(self):
        self.run_program([self.STAGE, self.DISARM])
        self.offer("0.16.5")
        r = self.run_program([self.STAGE])
        self.assertEqual(self.answers(r)[1], {"status": "none", "version": None, "attempts": 0,
                                              "downloaded": False, "reason": None}, r.describe())
        self.assertFalse(self.stage_dir.exists())

    def test_disarmed_asks_nothing(self):
        r = self.run_program([self.DISARM, self.STAGE])
        self.assertEqual(self.answers(r)[2], {"status": "unsupported", "version": None, "attempts": 0,
                                              "downloaded": False, "reason": "disarmed"}, r.describe())
        self.assertEqual(self.log.read_text(), "")

    def test_install_on_request_with_the_legacy_signature(self):
        self.offer("0.17.0", legacy=True)
        r = self.run_program([self.STAGE, {"cmd": "auto_update_apply_staged"}, self.DISARM])
        self.assertEqual(self.answers(r)[2], True, r.describe())
        self.assertEqual(self.links(), {"current": "0.17.0", "previous": "0.16.5"})
        self.assertEqual(self.entries(), ["0.16.5", "0.17.0", "current", "previous"])

    def test_the_installer_itself_refuses_a_managed_or_unwritable_tree(self):
        # Staged while the tree is the user's and taken away before the install is asked for, so
        # only the installer's own check stands in the way.
        current = self.tree / "current"
        cases = [
            ("owned by root", "managed", lambda: chown_tree(self.prefix, 0), lambda: chown_tree(self.prefix, NOBODY)),
            ("tree not writable", "not_writable", lambda: os.chmod(self.tree, 0o555),
             lambda: os.chmod(self.tree, 0o755)),
            ("no current link", "not_writable", current.unlink, lambda: current.symlink_to("0.16.5")),
        ]
        for what, error, take_away, give_back in cases:
            with self.subTest(what=what):
                if what == "owned by root" and os.geteuid() != 0:
                    self.skipTest("needs root")
                shutil.rmtree(self.stage_dir, ignore_errors=True)
                try:
                    r = self.run_program([self.STAGE, take_away, {"cmd": "auto_update_apply_staged"}, self.DISARM])
                finally:
                    give_back()
                self.assertEqual(self.answers(r)[1]["status"], "staged", r.describe())
                self.assertEqual(self.answers(r)[3], {"err": error}, r.describe())
                self.assertEqual(self.entries(), ["0.16.5", "current"], r.describe())
                self.assertEqual(self.links(), {"current": "0.16.5"})

    def test_bad_bytes_leave_the_old_version(self):
        def spoil(how):
            data = bytearray((self.stage_dir / "update.bin").read_bytes())
            if how == "flip":
                data[len(data) // 2] ^= 1
            else:
                data += b"x"
            (self.stage_dir / "update.bin").write_bytes(bytes(data))

        cases = [("flip", "staged update failed signature verification"), ("extra", "staged update is incomplete")]
        for how, error in cases:
            with self.subTest(how=how):
                r = self.run_program([self.STAGE, lambda: spoil(how), {"cmd": "auto_update_apply_staged"}, self.DISARM])
                self.assertEqual(self.answers(r)[3], {"err": error}, r.describe())
                self.assertEqual(self.entries(), ["0.16.5", "current"])
                shutil.rmtree(self.stage_dir)

    def test_another_version_inside_or_another_key_is_refused(self):
        self.offer("0.17.0", inside="0.16.0")
        r = self.run_program([self.STAGE, {"cmd": "auto_update_apply_staged"}, self.DISARM])
        self.assertEqual(self.answers(r)[2], {"err": "the package holds version 0.16.0, not the offered 0.17.0"},
                         r.describe())
        self.assertEqual(self.entries(), ["0.16.5", "current"])
        self.offer("0.17.0", key="other")
        r = self.run_program([self.STAGE])
        self.assertTrue(self.answers(r)[1]["err"].startswith("signature verification failed"), r.describe())
        self.assertEqual(self.entries(), ["0.16.5", "current"])

    def test_a_package_spoiled_on_the_way_stages_nothing(self):
        # The pre-hashed form is checked as the bytes arrive, the legacy one over the file written.
        for legacy in (False, True):
            self.offer("0.17.0", legacy=legacy)
            cases = [({"flip": True}, "signature verification failed"),
                     ({"extra": 3}, "signature verification failed"),
                     ({"truncate": 100, "length": self.size}, "error sending request for url"),
                     ({"status": 500}, "Download request failed with status: 500")]
            for rules, error in cases:
                with self.subTest(legacy=legacy, rules=rules):
                    self.control.write_text(json.dumps(dict(rules, match="pkg.tar")))
                    r = self.run_program([self.STAGE, self.DISARM])
                    self.assertTrue(self.answers(r)[1].get("err", "").startswith(error), r.describe())
                    left = sorted(os.listdir(self.stage_dir)) if self.stage_dir.exists() else []
                    self.assertEqual(left, [], r.describe())
            self.control.write_text("")
            r = self.run_program([self.STAGE, self.DISARM])
            self.assertEqual(self.answers(r)[1]["status"], "staged", r.describe())
            self.assertEqual((self.stage_dir / "update.bin").read_bytes(), (self.root / "pkg.tar").read_bytes())
            self.assertEqual(sorted(os.listdir(self.stage_dir)), ["update.bin", "update.json"])
            shutil.rmtree(self.stage_dir)

    def test_a_package_past_the_manifests_size_is_cut_off(self):
        self.offer("0.17.0", size=True)
        # Endless for all the program knows: no length announced, 8 MiB more than the manifest says.
        self.control.write_text(json.dumps({"match": "pkg.tar", "extra": 8 << 20, "length": None}))
        r = self.run_program([self.STAGE, self.DISARM])
        self.assertEqual(self.answers(r)[1].get("err"), f"the update package is larger than {self.size} bytes, "
                         "the size the update manifest gives", r.describe())
        left = sorted(os.listdir(self.stage_dir)) if self.stage_dir.exists() else []
        self.assertEqual(left, [], r.describe())
        self.control.write_text("")
        r = self.run_program([self.STAGE, self.DISARM])
        self.assertEqual(self.answers(r)[1]["status"], "staged", r.describe())

    def test_stage_through_a_proxy(self):
        proxy = shutil.which("tinyproxy") or ("/usr/bin/tinyproxy" if os.path.exists("/usr/bin/tinyproxy") else None)
        if not proxy:
            self.skipTest("tinyproxy is not installed")
        d = Path(tempfile.mkdtemp(prefix="ambrel-proxy-"))
        self.addCleanup(shutil.rmtree, d, True)
        log = d / "tinyproxy.log"
        log.write_text("")
        os.chmod(d, 0o777)
        os.chmod(log, 0o666)
        # The kernel's pick: a port made from the pid may be another test's, which then answers instead.
        port = headless.free_port()
        (d / "tinyproxy.conf").write_text(f"Port {port}\nListen 127.0.0.1\nTimeout 30\nLogFile \"{log}\"\n"
                                          "LogLevel Connect\nMaxClients 10\nAllow 127.0.0.1\n")
        p = subprocess.Popen([proxy, "-d", "-c", str(d / "tinyproxy.conf")], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        self.addCleanup(p.wait)
        self.addCleanup(p.terminate)
        self.assertTrue(headless.wait_until(lambda: headless.accepts(port), 10), "tinyproxy did not start")
        self.assertIsNone(p.poll(), "tinyproxy did not start")
        stage = {"cmd": "auto_update_stage", "args": {"checkTimeoutMs": 30000, "proxy": f"http://127.0.0.1:{port}"}}
        staged = {"status": "staged", "version": "0.17.0", "attempts": 0, "downloaded": True, "reason": None}
        # A loopback address is never proxied; a name is (the download may reuse the check's tunnel).
        for host, tunnelled in (("127.0.0.1", False), (TEST_NAME, True)):
            with self.subTest(host=host):
                shutil.rmtree(self.stage_dir, ignore_errors=True)
                log.write_text("")
                self.offer("0.17.0", host=host)
                text = json.loads(self.switch.read_text())
                text["endpoint"] = text["endpoint"].replace("127.0.0.1", host)
                self.switch.write_text(json.dumps(text))
                r = self.run_program([stage, self.DISARM])
                self.assertEqual(self.answers(r)[1], staged, r.describe())
                self.assertEqual(f"CONNECT 127.0.0.1:{self.port} " in log.read_text(), tunnelled, log.read_text())

    def test_install_at_quit(self):
        r = self.run_program([self.STAGE])
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertEqual(self.links(), {"current": "0.17.0", "previous": "0.16.5"})
        report = json.loads((self.home.data / "dev.ambrel.desktop" / "update-report.json").read_text())
        self.assertEqual(report, {"trigger": "quit", "fromVersion": "0.16.5", "toVersion": "0.17.0", "attempt": 1,
                                  "error": None})

    def test_install_at_startup_restarts_the_new_binary(self):
        self.run_program([self.STAGE, self.DISARM])
        restarted = self.home.home / "restarted-with"

        def wait_for_restart():
            headless.wait_until(restarted.exists, 30, 0.1)

        r = self.run_program([wait_for_restart, {"cmd": "install_context"}], args=("--headless", "--extra-argument"))
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertEqual(self.links(), {"current": "0.17.0", "previous": "0.16.5"}, r.describe())
        self.assertEqual((self.home.home / "restarted-with").read_text(), "--headless\n--extra-argument\n")
        report = json.loads((self.home.data / "dev.ambrel.desktop" / "update-report.json").read_text())
        self.assertEqual(report["trigger"], "startup")
        self.assertEqual(report["attempt"], 1)

    def test_overlapping_stages(self):
        # The package is cut short after a stall, so the first run holds the download a while.
        self.control.write_text(json.dumps({"match": "pkg.tar", "truncate": 10, "length": 100000, "stall": 3}))
        # The stage that finds the other under way answers at once; the disarm waits for it.
        r = self.run_program([{"together": [self.STAGE, self.STAGE]}, {"await_any": [100, 101]}, self.DISARM])
        got = self.answers(r)
        errors = sorted(str(got[i].get("err")) for i in (100, 101))
        self.assertIn("a background download is already running", errors, r.describe())
        # Afterwards a new run works.
        self.control.write_text("")
        r = self.run_program([self.STAGE, self.DISARM])
        self.assertEqual(self.answers(r)[1]["status"], "staged", r.describe())

    def test_three_failing_starts_then_no_fourth(self):
        # Signed and offered as 0.17.0, but holding 0.16.0: each start-up install fails after counting.
        self.offer("0.17.0", inside="0.16.0")
        r = self.run_program([self.STAGE, self.DISARM])
        self.assertEqual(self.answers(r)[1]["status"], "staged", r.describe())
        report = self.home.data / "dev.ambrel.desktop" / "update-report.json"
        for attempt in (1, 2, 3):
            def wait_for_report():
                # The line follows the report's write; the end of input does not wait for it.
                skipped = b"[auto-update] startup install skipped: "
                headless.wait_until(lambda: report.exists() and json.loads(report.read_text()).get("error")
                                    and any(skipped in line for line in self.stderr_lines), 30, 0.1)

            r = self.run_program([wait_for_report, {"cmd": "auto_update_take_report"}, self.DISARM])
            self.assertEqual(self.answers(r)[2], {
                "trigger": "startup", "fromVersion": "0.16.5", "toVersion": "0.17.0", "attempt": attempt,
                "error": "the package holds version 0.16.0, not the offered 0.17.0", "runningVersion": "0.16.5"},
                r.describe())
            self.assertIn("[auto-update] startup install skipped: the package holds version 0.16.0", r.stderr)
            self.assertEqual(self.entries(), ["0.16.5", "current"])
        self.log.write_text("")
        r = self.run_program([{"cmd": "auto_update_take_report"}, self.DISARM])
        self.assertEqual(self.answers(r)[1], None, r.describe())
        self.assertEqual(self.log.read_text(), "")
        self.assertEqual(json.loads((self.stage_dir / "update.json").read_text())["attempts"], 3)

    def test_an_unsafe_switch_is_ignored(self):
        good = json.loads(self.switch.read_text())
        cases = [
            ("group-writable", good, 0o620, "is writable by others"),
            ("plain http", dict(good, endpoint=good["endpoint"].replace("https:", "http:")), 0o600, "not HTTPS"),
            ("another host", dict(good, endpoint=good["endpoint"].replace("127.0.0.1", "example.invalid")), 0o600,
             "not HTTPS on 127.0.0.1"),
            ("a name beyond .test", dict(good, endpoint=good["endpoint"].replace("127.0.0.1", "updates.test.example")),
             0o600, "not HTTPS on 127.0.0.1"),
        ]
        for what, content, mode, why in cases:
            with self.subTest(what=what):
                self.switch.write_text(json.dumps(content))
                os.chmod(self.switch, mode)
                r = self.run_program([{"cmd": "auto_update_stage", "args": {"checkTimeoutMs": 2000}}])
                self.assertIn("[auto-update] test updater ignored: ", r.stderr)
                self.assertIn(why, r.stderr)
                self.assertNotEqual(self.answers(r)[1].get("status"), "staged", r.describe())
                self.assertEqual(self.log.read_text(), "")

    def test_a_recent_quit_marker_ends_the_start(self):
        marker = self.home.data / "dev.ambrel.desktop" / "quit-install.json"
        marker.parent.mkdir(parents=True, exist_ok=True)
        chown_tree(self.home.data, NOBODY)
        for age, ends in ((10, True), (121, False)):
            with self.subTest(age=age):
                marker.write_text(json.dumps({"version": "0.16.5", "writtenAt": int(time.time()) - age}))
                r = self.run_program([{"cmd": "install_context"}])
                self.assertEqual(r.returncode, 0, r.describe())
                self.assertEqual(1 in self.answers(r), not ends, r.describe())
                self.assertFalse(marker.exists())

    def test_a_root_owned_tree_is_managed(self):
        if os.geteuid() != 0:
            self.skipTest("needs root")
        chown_tree(self.prefix, 0)
        r = self.run_program([{"cmd": "install_context"}, self.STAGE], user=())
        got = self.answers(r)
        self.assertEqual(got[1], {"isPerMachine": True, "isPolicyDisabled": False, "canSelfUpdate": False,
                                  "isForcedAutoUpdate": False}, r.describe())
        self.assertEqual(got[2]["reason"], "managed")

    def test_a_tree_on_a_read_only_mount_is_not_writable_but_not_the_machines(self):
        # The prefix bind-mounted read-only over itself, in a mount namespace of the program's own.
        read_only = ("unshare", "--mount", "sh", "-c", 'mount --make-rprivate / && mount --bind "$1" "$1" && '
                     'mount -o remount,bind,ro "$1" && shift && exec "$@"', "sh", str(self.prefix))
        if subprocess.run([*read_only, "true"], capture_output=True).returncode != 0:
            self.skipTest("no mount namespace with a read-only bind mount here")
        r = self.run_program([{"cmd": "install_context"}, self.STAGE], user=(*read_only, *AS_USER))
        got = self.answers(r)
        self.assertEqual(got[1], {"isPerMachine": False, "isPolicyDisabled": False, "canSelfUpdate": True,
                                  "isForcedAutoUpdate": False}, r.describe())
        self.assertEqual(got[2], {"status": "unsupported", "version": None, "attempts": 0, "downloaded": False,
                                  "reason": "not_writable"}, r.describe())
        self.assertEqual(self.log.read_text(), "")

    def test_the_build_tree_is_not_writable(self):
        r = headless.run([{"id": 1, "cmd": "install_context"}, {"id": 2, "cmd": "auto_update_stage",
                                                                 "args": {"checkTimeoutMs": 1000}}])
        got = self.answers(r)
        self.assertEqual(got[1]["isPerMachine"], False, r.describe())
        self.assertEqual(got[2]["reason"], "not_writable")


class ExitReportTest(unittest.TestCase):
    TAKE = {"id": 1, "cmd": "take_exit_report", "args": {"includeLegacy": True}}

    def report(self, home):
        r = headless.run([self.TAKE, dict(self.TAKE, id=2)], home=home)
        got = {v["id"]: v["ok"] for v in map(json.loads, r.lines) if "id" in v}
        return got[1], got[2]

    def test_clean_exit_kill_and_boot_time(self):
        home = headless.Home()
        self.addCleanup(home.cleanup)
        with open("/proc/stat") as f:
            btime = next(int(line.split()[1]) for line in f if line.startswith("btime "))
        first, _ = self.report(home)
        self.assertEqual(first, {"instanceKey": "default", "cleanExitAtMs": None, "panicAtMs": None,
                                 "processAliveAtMs": None, "bootTimeMs": btime * 1000, "legacyCleanExitAtMs": None,
                                 "updateHandover": False})
        # That run ended through the exit path.
        report, again = self.report(home)
        self.assertIsNotNone(report["processAliveAtMs"])
        self.assertGreaterEqual(report["cleanExitAtMs"], report["processAliveAtMs"])
        self.assertEqual((again["cleanExitAtMs"], again["processAliveAtMs"], again["bootTimeMs"]),
                         (None, None, btime * 1000))
        # Killed without warning: alive, but no clean exit.
        with headless.Session(home=home) as s:
            s.call("take_exit_report", {"includeLegacy": False})
            s.proc.kill()
            s.proc.wait()
        report, _ = self.report(home)
        self.assertIsNone(report["cleanExitAtMs"])
        self.assertIsNotNone(report["processAliveAtMs"])

    def test_a_fatal_signal_counts_as_a_panic_and_a_kill_does_not(self):
        for sig, panicked in ((signal.SIGSEGV, True), (signal.SIGABRT, True), (signal.SIGKILL, False)):
            with self.subTest(signal=sig.name):
                home = headless.Home()
                self.addCleanup(home.cleanup)
                alive = home.data / "dev.ambrel.desktop" / "telemetry-alive-default"
                with headless.Session(home=home) as s:
                    s.call("take_exit_report", {"includeLegacy": False})
                    # The first heartbeat is written during start-up; a signal that came before
                    # it would leave none (the next one is 30 s away).
                    deadline = time.monotonic() + 30
                    while not alive.exists() and time.monotonic() < deadline:
                        s.pump(0.05)
                    self.assertTrue(alive.exists())
                    os.kill(s.proc.pid, sig)
                    self.assertEqual(s.proc.wait(timeout=30), -sig, s.stderr[-3000:])
                report, _ = self.report(home)
                self.assertIsNone(report["cleanExitAtMs"])
                self.assertIsNotNone(report["processAliveAtMs"])
                if panicked:
                    self.assertGreaterEqual(report["panicAtMs"] or 0, report["processAliveAtMs"], report)
                else:
                    self.assertIsNone(report["panicAtMs"])

    def test_sigterm_exits_cleanly(self):
        home = headless.Home()
        self.addCleanup(home.cleanup)
        with headless.Session(home=home) as s:
            s.call("take_exit_report", {"includeLegacy": False})
            started = time.monotonic()
            s.proc.terminate()
            self.assertEqual(s.proc.wait(timeout=10), 0)
            self.assertLess(time.monotonic() - started, 5.5)
        report, _ = self.report(home)
        self.assertGreaterEqual(report["cleanExitAtMs"], report["processAliveAtMs"])

    def test_legacy_marker_only_on_request(self):
        home = headless.Home()
        self.addCleanup(home.cleanup)
        legacy = home.data / "dev.ambrel.desktop" / "telemetry-clean-exit"
        legacy.parent.mkdir(parents=True, exist_ok=True)
        legacy.write_text(" 123\n")
        r = headless.run([{"id": 1, "cmd": "take_exit_report", "args": {"includeLegacy": False}}], home=home)
        self.assertIsNone(json.loads(r.answer(1))["ok"]["legacyCleanExitAtMs"])
        self.assertTrue(legacy.exists())
        first, second = self.report(home)
        self.assertEqual((first["legacyCleanExitAtMs"], second["legacyCleanExitAtMs"]), (123, None))
        self.assertFalse(legacy.exists())


class UiErrorLogTest(unittest.TestCase):
    def test_log_ui_error_answers_the_path_and_reads_its_arguments(self):
        r = headless.run([
            {"id": 1, "cmd": "log_ui_error", "args": {"boundary": "b", "message": "m", "stack": None}},
            {"id": 2, "cmd": "log_ui_error", "args": {"boundary": "b", "message": 5}},
        ], keep_home=True)
        self.addCleanup(r.home.cleanup)
        log = r.home.log_dir / "ui-errors.log"
        got = {v["id"]: v for v in map(json.loads, r.lines) if "id" in v}
        self.assertEqual(got[1], {"id": 1, "ok": str(log)}, r.describe())
        self.assertIn("err", got[2])
        record = json.loads(log.read_text())
        self.assertEqual(list(record), ["at", "boundary", "componentStack", "message", "stack", "version"])
        self.assertEqual((record["componentStack"], record["stack"], record["version"]), (None, None, "0.16.5"))


if __name__ == "__main__":
    headless.unittest_main()
