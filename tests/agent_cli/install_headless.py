"""The pinned agent program through the real program: status, install from a loopback HTTPS
release server (and its faults), the release signature, the developer override with the stand-in
program, and the product pin."""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import headless  # noqa: E402

V = "2.1.292"
FAILED = "vizari_cli_install_failed: Die Vizari-CLI konnte nicht eingerichtet werden ({})."
SIGNATURE = "Signatur von Zirurudez nicht bestätigt: "
FAKE = os.environ.get("FAKE_VIZARI", "")


def sh(command, cwd):
    subprocess.run(command, shell=True, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Fixture:
    """A CA, a server certificate for 127.0.0.1, a release file, two minisign keys and the server."""

    def __init__(self):
        self.dir = Path(tempfile.mkdtemp(prefix="agent-cli-install-"))
        d = self.dir
        sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=Test-CA "
           "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign", d)
        sh("openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1", d)
        (d / "ext.cnf").write_text("subjectAltName=IP:127.0.0.1\n")
        sh("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
           "-extfile ext.cnf", d)
        sh("minisign -G -W -p key.pub -s key.sec", d)
        sh("minisign -G -W -p other.pub -s other.sec", d)
        # Larger than a few body pieces and the hold threshold of the download.
        self.payload = bytes((i * 7919 + i // 251) & 0xFF for i in range(5 * 1024 * 1024 + 17))
        self.size = len(self.payload)
        self.sha = hashlib.sha256(self.payload).hexdigest()
        release = d / "root/vizari-code-releases" / V / "linux-x64"
        release.mkdir(parents=True)
        self.program = release / "vizari"
        self.program.write_bytes(self.payload)
        self.control = d / "control.json"
        self.control.write_text("")
        self.log = d / "requests.log"
        self.log.write_text("")
        self.server = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests/framework/net/https_server.py"),
             str(d / "root"), str(d / "server.pem"), str(d / "server.key"), str(self.log), str(self.control)],
            stdout=subprocess.PIPE)
        line = self.server.stdout.readline().decode()
        assert line.startswith("PORT "), line
        self.port = int(line.split()[1])

    def sign(self, key, legacy=False):
        sh(f"minisign -S {'-l ' if legacy else ''}-s {key}.sec -m {self.program} -x {self.program}.minisig", self.dir)

    def env(self, **extra):
        env = {"ZORV_VIZARI_CLI_PIN": json.dumps({"version": V, "protocolCheckedWith": V, "platforms": {
                   "linux-x64": {"sha256": self.sha, "size": self.size}}}),
               "ZORV_VIZARI_CLI_RELEASE_URL": f"https://127.0.0.1:{self.port}/vizari-code-releases",
               "ZORV_VIZARI_CLI_CA_FILE": str(self.dir / "ca.pem")}
        env.update(extra)
        return env

    def requests(self):
        return self.log.read_text().splitlines()

    def close(self):
        self.server.terminate()
        self.server.wait()
        self.server.stdout.close()
        subprocess.run(["rm", "-rf", str(self.dir)])


def fixture():
    global _fixture
    if _fixture is None:
        _fixture = Fixture()
    return _fixture


_fixture = None


class InstallTest(unittest.TestCase):
    @classmethod
    def tearDownClass(cls):
        global _fixture
        if _fixture:
            _fixture.close()
            _fixture = None

    def root(self, s):
        return s.home.data / "dev.ambrel.desktop" / "vizari-code"

    def parts(self, s):
        return sorted(p.name for p in self.root(s).glob("*.part")) if self.root(s).exists() else []

    def test_install_faults_then_install_and_no_second_download(self):
        f = fixture()
        n, k = f.size, f.size // 3
        faults = [
            # The head alone, then silence: only a check of the announced length can answer this.
            ({"length": n + 1, "truncate": 0, "stall": 20}, f"Größe {n + 1} statt {n} Bytes"),
            ({"length": None, "extra": 1}, "mehr Daten als erwartet"),
            ({"truncate": k}, f"Größe {k} statt {n} Bytes"),
            ({"flip": True}, "Prüfsumme stimmt nicht mit der geprüften Version überein"),
            ({"status": 404}, "HTTP 404"),
        ]
        with headless.Session(extra_env=f.env()) as s:
            self.assertEqual(s.call("vizari_cli_status")["ok"], {"state": "missing", "version": None, "pinnedVersion": V})
            self.assertEqual(s.call("vizari_cli_probe")["ok"], {"version": None, "install": {
                "state": "missing", "version": None, "pinnedVersion": V}})
            # A leftover of a crashed run goes; a folder named like one stays.
            self.root(s).mkdir(parents=True)
            (self.root(s) / "1.0.0-abc.part").write_bytes(b"old")
            (self.root(s) / "keep.part").mkdir()
            for rules, detail in faults:
                with self.subTest(rules=rules):
                    f.control.write_text(json.dumps(rules))
                    s.events.clear()
                    answer = s.call("vizari_cli_ensure", timeout=60)
                    self.assertEqual(answer.get("err"), FAILED.format(detail), answer)
                    self.assertEqual(self.parts(s), ["keep.part"])
                    self.assertFalse((self.root(s) / V).exists())
                    if "status" in rules or "length" in rules and "extra" not in rules:
                        self.assertEqual(s.events, [])

            f.control.write_text("")
            s.events.clear()
            before = len(f.requests())
            answer = s.call("vizari_cli_ensure", timeout=60)
            short = f.sha[:12]
            program = self.root(s) / V / short / "vizari"
            self.assertEqual(answer.get("ok"), {"state": "ready", "version": V, "pinnedVersion": V,
                                                "path": str(program)}, answer)
            progress = [e["payload"] for e in s.events if e.get("event") == "vizari-cli-install-progress"]
            self.assertGreaterEqual(len(progress), 2)
            self.assertEqual(progress[-1], {"received": n, "total": n})
            self.assertEqual([p["received"] for p in progress], sorted(p["received"] for p in progress))
            self.assertEqual((program.parent / ".verified").read_bytes(), f"{f.sha}\n{n}\n".encode())
            self.assertEqual(program.read_bytes(), f.payload)
            self.assertEqual(program.stat().st_mode & 0o777, 0o755)
            # Every folder but the installed version's goes with a successful install.
            self.assertEqual(self.parts(s), [])
            self.assertEqual(f.requests()[before:], [f"/vizari-code-releases/{V}/linux-x64/vizari"])

            # Ready: a second install sends nothing.
            again = s.call("vizari_cli_ensure", timeout=60)
            self.assertEqual(again["ok"], answer["ok"])
            self.assertEqual(len(f.requests()), before + 1)
            self.assertEqual(s.call("vizari_cli_probe")["ok"], {"version": V, "install": answer["ok"]})
            self.assertEqual(s.close(), 0)

    def test_install_removes_other_versions(self):
        f = fixture()
        f.control.write_text("")
        with headless.Session(extra_env=f.env()) as s:
            (self.root(s) / "2.0.0/aaaaaaaaaaaa").mkdir(parents=True)
            (self.root(s) / V / "bbbbbbbbbbbb").mkdir(parents=True)
            (self.root(s) / "notes.txt").write_text("stays")
            self.assertEqual(s.call("vizari_cli_ensure", timeout=60)["ok"]["state"], "ready")
            self.assertEqual(sorted(p.name for p in self.root(s).iterdir()), [V, "notes.txt"])
            self.assertEqual([p.name for p in (self.root(s) / V).iterdir()], [f.sha[:12]])

    def test_a_link_planted_at_a_part_name_is_never_written_through(self):
        f = fixture()
        f.control.write_text("")
        with headless.Session(extra_env=f.env()) as s:
            outside = s.home.data / "outside"
            self.root(s).mkdir(parents=True)
            # A link to nothing is no leftover part file, and a download must not create its target.
            (self.root(s) / f"{V}-{f.sha[:12]}.part").symlink_to(outside)
            answer = s.call("vizari_cli_ensure", timeout=60)
            self.assertEqual(answer.get("ok", {}).get("state"), "ready", answer)
            self.assertFalse(os.path.lexists(outside))
            program = self.root(s) / V / f.sha[:12] / "vizari"
            self.assertFalse(program.is_symlink())
            self.assertEqual(program.read_bytes(), f.payload)
            self.assertEqual(oct(program.stat().st_mode & 0o777), oct(0o755))

    def test_two_installs_at_once_download_once(self):
        f = fixture()
        f.control.write_text("")
        before = len(f.requests())
        with headless.Session(extra_env=f.env()) as s:
            s.send({"id": 1, "cmd": "vizari_cli_ensure"}, {"id": 2, "cmd": "vizari_cli_ensure"})
            answers = {i: s.answer(i, 60) for i in (1, 2)}
            self.assertEqual(answers[1].get("ok", {}).get("state"), "ready", answers)
            self.assertEqual(answers[2].get("ok"), answers[1]["ok"])
        self.assertEqual(len(f.requests()), before + 1)

    def test_release_signature(self):
        f = fixture()
        f.control.write_text("")
        signature_file = f.program.parent / "vizari.minisig"
        cases = [
            ("other", False, SIGNATURE + "the signature was made with another key"),
            ("garbage", False, SIGNATURE + "signature: expected four lines"),
            ("key", True, None),  # the legacy form, over the bytes themselves
            ("key", False, None),
        ]
        with headless.Session(extra_env=f.env(ZORV_VIZARI_CLI_PUBKEY_FILE=str(f.dir / "key.pub"))) as s:
            # No signature file at all.
            (f.program.parent / "vizari.minisig").unlink(missing_ok=True)
            answer = s.call("vizari_cli_ensure", timeout=60)
            self.assertEqual(answer.get("err"), FAILED.format(SIGNATURE + "HTTP 404"), answer)
            for key, legacy, error in cases:
                with self.subTest(key=key, legacy=legacy):
                    if key == "garbage":
                        signature_file.write_text("untrusted comment: nothing\n")
                    else:
                        f.sign(key, legacy)
                    answer = s.call("vizari_cli_ensure", timeout=60)
                    if error:
                        self.assertEqual(answer.get("err"), FAILED.format(error), answer)
                        self.assertEqual(self.parts(s), [])
                    else:
                        self.assertEqual(answer.get("ok", {}).get("state"), "ready", answer)
                        shutil.rmtree(s.home.data / "dev.ambrel.desktop" / "vizari-code")
        signature_file.unlink(missing_ok=True)

    def test_a_developer_file_past_its_cap_is_refused_unread(self):
        f = fixture()
        big = f.dir / "big.pub"
        big.write_bytes(b"k" * (2 * 1024 * 1024))
        big.chmod(0o644)
        try:
            before = len(f.requests())
            with headless.Session(extra_env=f.env(ZORV_VIZARI_CLI_PUBKEY_FILE=str(big))) as s:
                answer = s.call("vizari_cli_ensure", timeout=60)
                self.assertEqual(answer.get("err"), FAILED.format(f"Schlüssel: {big} is too large"), answer)
                self.assertEqual(len(f.requests()), before, "nothing is downloaded")
        finally:
            big.unlink()

    def test_product_pin_has_no_linux_entry(self):
        with headless.Session() as s:
            unsupported = ("vizari_cli_unsupported_platform: Für dieses System (linux x86_64) gibt es keine "
                           "geprüfte Vizari-CLI.")
            want = {"state": "error", "version": None, "pinnedVersion": V, "error": unsupported}
            self.assertEqual(s.call("vizari_cli_status")["ok"], want)
            self.assertEqual(s.call("vizari_cli_ensure")["ok"], want)
            self.assertEqual(s.call("vizari_cli_probe")["ok"], {"version": None, "install": want})


@unittest.skipUnless(FAKE, "FAKE_VIZARI is not set")
class OverrideTest(unittest.TestCase):
    def status(self, calls=("vizari_cli_status", "vizari_cli_status", "vizari_cli_probe"), **env):
        """The answers of `calls` in one run, padded with None to three, the recorded starts and stderr."""
        record = Path(tempfile.mkdtemp(prefix="fake-vizari-")) / "record"
        with headless.Session(extra_env={"ZORV_VIZARI_CLI_PATH": FAKE, "FAKE_VIZARI_RECORD": str(record), **env}) as s:
            answers = [s.call(c, timeout=40)["ok"] for c in calls] + [None] * (3 - len(calls))
            first, second, probe = answers
            s.close()
            starts = record.read_text().splitlines() if record.exists() else []
            return first, second, probe, starts, s.stderr

    def test_override_versions(self):
        canonical = os.path.realpath(FAKE)
        first, second, probe, starts, _ = self.status(FAKE_VIZARI_VERSION="v2.1.300-beta.1")
        self.assertEqual(first, {"state": "override", "version": "2.1.300", "pinnedVersion": V, "path": FAKE})
        self.assertEqual(second, first)
        self.assertEqual(probe, {"version": "2.1.300", "install": first})
        self.assertEqual(len(starts), 1, starts)

        first, second, _, starts, _ = self.status(FAKE_VIZARI_VERSION="2.1.259")
        self.assertEqual(first["state"], "error")
        self.assertEqual(first["error"], "Die Vizari-CLI ist zu alt: gefunden 2.1.259, nötig ist mindestens 2.1.260. "
                                         f"Aktualisiere sie mit „vizari update“ und sende die Nachricht erneut. "
                                         f"Verwendete Datei: {canonical}")
        self.assertEqual(second, first)
        self.assertEqual(len(starts), 1, starts)

    def test_override_that_hangs_is_killed_with_its_group(self):
        first, _, _, starts, _ = self.status(("vizari_cli_status",), FAKE_VIZARI_VERSION_HANG="1")
        self.assertEqual(first["error"], "Die Version der Vizari-CLI ließ sich nicht feststellen (keine Antwort nach "
                                         f"10 s), deshalb startet keine Sitzung. Verwendete Datei: "
                                         f"{os.path.realpath(FAKE)}")
        self.assertEqual(len(starts), 1, starts)
        for line in starts:
            pid = json.loads(line)["pid"]
            self.assertFalse(Path(f"/proc/{pid}").exists(), f"process {pid} still runs")


if __name__ == "__main__":
    headless.unittest_main()
