#!/usr/bin/env python3
"""Agent sessions started through the real program against the fake agent program: what the
program is started with (arguments, settings, environment, working folder, its own process
group) for each product and access, as the fake records it."""

import hashlib
import json
import os
import shutil
import stat
import sys
import unittest
from pathlib import Path

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import headless  # noqa: E402
import keyring_session  # noqa: E402

FAKE = os.environ["FAKE_VIZARI"]

GATE_SETTINGS = (
    '{"disableAllHooks":true,"disableSkillShellExecution":true,"permissions":{"ask":["Read","Write","Edit",'
    '"NotebookEdit","Bash","Monitor","Grep","Glob","WebFetch","WebSearch","EnterPlanMode","ExitPlanMode",'
    '"mcp__zorv-browser","mcp__zorv-computer","mcp__zorv-lodestar","mcp__*"]}}'
)


class Program:
    """The program with folder G granted in both workspaces and the fake as the agent program."""

    def __init__(self, pinned_version=None):
        self.home = headless.Home()
        self.g = (self.home.root / "G").resolve()
        (self.g / "one").mkdir(parents=True)
        (self.g / "two").mkdir()
        self.record = self.home.root / "record.ndjson"
        env = {
            "AMBREL_HEADLESS_DIALOGS": json.dumps([str(self.g), str(self.g)]),
            "ZORV_VIZARI_CLI_PATH": FAKE,
            "FAKE_VIZARI_RECORD": str(self.record),
            "GITHUB_TOKEN": "ghp_not_for_the_agent",
            "ZIRURUDEZ_BASE_URL": "https://inherited.example",
        }
        if pinned_version:
            # The fake as the installed, verified pinned program instead of an override.
            data = Path(FAKE).read_bytes()
            sha = hashlib.sha256(data).hexdigest()
            folder = self.home.data / "dev.ambrel.desktop" / "vizari-code" / pinned_version / sha[:12]
            folder.mkdir(parents=True)
            shutil.copy(FAKE, folder / "vizari")
            (folder / ".verified").write_text(f"{sha}\n{len(data)}\n")
            env.pop("ZORV_VIZARI_CLI_PATH")
            env["ZORV_VIZARI_CLI_PIN"] = json.dumps({"version": pinned_version, "protocolCheckedWith": pinned_version,
                                                     "platforms": {"linux-x64": {"sha256": sha, "size": len(data)}}})
            self.pinned = folder / "vizari"
        # Organisation access reads its credentials from the real keyring.
        keyring_session.shared()
        env.update(keyring_session.bus_env())
        self.session = headless.Session(home=self.home, extra_env=env)
        keyring_session.store_org_credentials(self.session)
        self.session.last_id = 100
        for scope in ("code", "zorivu"):
            answer = self.session.call("zorivu_pick_folder", {"scope": scope})
            assert "ok" in answer, answer

    def spawn(self, **options):
        base = {"scope": "code", "cwd": str(self.g), "model": "vizari-fable-5", "permissionMode": "default"}
        base.update(options)
        return self.session.call("vizari_cli_spawn", {"options": base})

    def started(self, count, within=20.0):
        """The first `count` session records of the fake."""
        def sessions():
            lines = self.record.read_text().splitlines() if self.record.exists() else []
            return [json.loads(line) for line in lines if line.startswith('{"mode":"session"')]
        # The fake writes a file of its own; nothing the test holds announces a line.
        if not headless.wait_until(lambda: len(sessions()) >= count, within, 0.02):
            raise TimeoutError(f"{len(sessions())} session records")
        return sessions()

    def cleanup(self):
        self.session.close()
        self.session.rest()
        self.session.__exit__(None, None, None)
        self.home.cleanup()


def after(argv, flag):
    return argv[argv.index(flag) + 1]


class SpawnE2E(unittest.TestCase):
    def setUp(self):
        self.p = Program()
        self.addCleanup(self.p.cleanup)

    def test_code_and_documents_sessions(self):
        first = self.p.spawn()
        self.assertEqual(first, {"id": 101 + 2, "ok": {"id": "1", "cliVersion": "2.1.292"}})
        code = self.p.started(1)[0]
        argv = code["argv"]
        self.assertEqual(after(argv, "--settings"), GATE_SETTINGS)
        self.assertEqual(after(argv, "--setting-sources"), "project,local")
        self.assertEqual(code["pgid"], code["pid"])
        self.assertEqual(code["cwd"], str(self.p.g))
        self.assertNotIn("GITHUB_TOKEN", code["env"])
        self.assertNotIn("ZIRURUDEZ_BASE_URL", code["env"])
        self.assertEqual(code["env"].get("VIZARI_CODE_ENABLE_SDK_FILE_CHECKPOINTING"), "true")
        self.assertNotIn("VIZARI_CONFIG_DIR", code["env"])

        second = self.p.spawn(scope="zorivu", product="zorivu", addDirs=[str(self.p.g / "one"), str(self.p.g / "two")],
                              systemPrompt="  Du bist Didazo.  ")
        self.assertEqual(second["ok"]["id"], "2", second)
        docs = self.p.started(2)[1]
        argv = docs["argv"]
        self.assertEqual(after(argv, "--setting-sources"), "")
        deny = json.loads(after(argv, "--settings"))["permissions"]["deny"]
        self.assertEqual(len(deny), 440)
        self.assertEqual(deny[:5], ["Read(~/.ssh)", "Read(~/.ssh/**)", "Read(**/.ssh)", "Read(**/.ssh/**)",
                                    "Edit(~/.ssh)"])
        self.assertEqual(argv[-4:], ["--add-dir", str(self.p.g / "one"), "--add-dir", str(self.p.g / "two")])
        self.assertEqual(docs["env"].get("VIZARI_CODE_ADDITIONAL_DIRECTORIES_VIZARI_MD"), "1")
        self.assertNotIn("VIZARI_CONFIG_DIR", docs["env"])
        prompt = Path(after(argv, "--system-prompt-file"))
        self.assertEqual(prompt.read_text(), "  Du bist Didazo.  ")
        self.assertEqual(stat.S_IMODE(prompt.stat().st_mode), 0o600)

        # Organisation access in the code product: the settings go by file, no configuration folder.
        third = self.p.spawn(access={"kind": "org_api_key"}, inheritUserSettings=True)
        self.assertEqual(third["ok"]["id"], "3", third)
        org = self.p.started(3)[2]
        self.assertEqual(after(org["argv"], "--setting-sources"), "user,project,local")
        self.assertEqual(org["settingsFile"]["path"], after(org["argv"], "--settings"))
        self.assertNotIn("deny", json.loads(org["settingsFile"]["content"])["permissions"])
        self.assertNotIn("VIZARI_CONFIG_DIR", org["env"])
        # The access variables reach the program both ways: in its environment and in the settings.
        key = json.loads(org["settingsFile"]["content"])["env"]["ZIRURUDEZ_API_KEY"]
        self.assertTrue(key)
        self.assertEqual(org["env"].get("ZIRURUDEZ_API_KEY"), key)

    def test_organisation_cloud_session(self):
        answer = self.p.spawn(scope="zorivu", product="zorivu", cwd=str(self.p.g), model="vizari-zuzid-4-5",
                              access={"kind": "org_cloud"}, appendSystemPrompt="  Hallo  ")
        self.assertEqual(answer["ok"], {"id": "1", "cliVersion": "2.1.292"}, answer)
        run = self.p.started(1)[0]
        argv = run["argv"]
        self.assertEqual(after(argv, "--model"), "zuzid")
        self.assertTrue(after(argv, "--tools").endswith(",TodoWrite"))
        settings = run["settingsFile"]
        self.assertEqual(settings["path"], after(argv, "--settings"))
        self.assertEqual(settings["mode"], "0600")
        content = json.loads(settings["content"])
        self.assertEqual(len(content["permissions"]["deny"]), 440)
        self.assertEqual(content["apiKeyHelper"], "")
        self.assertEqual(content["env"]["VIZARI_CODE_USE_VERTEX"], "1")
        self.assertTrue(content["env"]["ZIRURUDEZ_BASE_URL"].startswith("https://"))
        self.assertNotEqual(content["env"]["ZIRURUDEZ_BASE_URL"], "https://inherited.example")
        self.assertEqual(run["env"].get("VIZARI_CONFIG_DIR"),
                         str(self.p.home.data / "dev.ambrel.desktop" / "vizari-zorivu-config"))
        credentials = Path(run["env"]["GOOGLE_APPLICATION_CREDENTIALS"])
        prompt = Path(after(argv, "--append-system-prompt-file"))
        self.assertEqual(prompt.read_text(), "Hallo")
        for path in (Path(settings["path"]), credentials, prompt):
            self.assertTrue(path.exists(), path)

        self.assertIn("ok", self.p.session.call("vizari_cli_kill", {"id": "1"}))
        ended = self.p.session.wait_event(lambda e: e.get("event") == "vizari-cli-exit", timeout=20)["payload"]
        self.assertEqual((ended["id"], ended["reason"]), ("1", "killed"))
        for path in (Path(settings["path"]), credentials, prompt):
            self.assertFalse(path.exists(), path)

    def test_refused_start_takes_no_id_and_writes_nothing(self):
        refused = self.p.spawn(appendSystemPrompt="x", model="vizari-fable")
        self.assertEqual(refused["err"], "Unerlaubter Wert für Modell: vizari-fable")
        malformed = self.p.spawn(effort=5)
        self.assertEqual(malformed["err"], "invalid args `options` for command `vizari_cli_spawn`: "
                                           "invalid type: integer `5`, expected a string")
        prompts = self.p.home.cache / "dev.ambrel.desktop" / "vizari-cli-prompts"
        self.assertFalse(prompts.exists() and any(prompts.iterdir()))
        self.assertEqual(self.p.spawn()["ok"]["id"], "1")


class PinnedE2E(unittest.TestCase):
    def test_the_verified_pinned_program_runs(self):
        p = Program(pinned_version="2.1.301")
        self.addCleanup(p.cleanup)
        answer = p.spawn()
        self.assertEqual(answer["ok"], {"id": "1", "cliVersion": "2.1.301"}, answer)
        run = p.started(1)[0]
        self.assertEqual(run["pgid"], run["pid"])
        self.assertEqual(after(run["argv"], "--settings"), GATE_SETTINGS)

    def test_a_file_rewritten_behind_the_check_never_runs_again(self):
        p = Program(pinned_version="2.1.301")
        self.addCleanup(p.cleanup)
        self.assertEqual(p.spawn()["ok"]["id"], "1")
        p.started(1)
        p.session.call("vizari_cli_kill", {"id": "1"})
        p.session.wait_event(lambda e: e.get("event") == "vizari-cli-exit", timeout=20)
        # Other bytes of the same size, written into the same file, its times put back.
        before = os.stat(p.pinned)
        with open(p.pinned, "r+b") as f:
            f.seek(before.st_size // 2)
            byte = f.read(1)
            f.seek(before.st_size // 2)
            f.write(bytes([byte[0] ^ 0xFF]))
        os.utime(p.pinned, ns=(before.st_atime_ns, before.st_mtime_ns))
        self.assertEqual(os.stat(p.pinned).st_mtime_ns, before.st_mtime_ns)
        self.assertEqual(p.session.call("vizari_cli_status")["ok"]["state"], "ready")
        refused = p.spawn()
        self.assertEqual(refused.get("err"),
                         "vizari_cli_not_installed: Die eingerichtete Vizari-CLI stimmt nicht mehr mit der geprüften "
                         "Version überein und muss neu eingerichtet werden.", refused)
        self.assertFalse((p.pinned.parent / ".verified").exists())
        self.assertEqual(p.session.call("vizari_cli_status")["ok"]["state"], "missing")
        self.assertEqual(len(p.started(1)), 1)
        p.session.close()
        self.assertIn(f"[vizari_cli_install] Prüfsumme von {p.pinned} stimmt nicht mit dem Pin überein, Marker entfernt",
                      p.session.stderr)


if __name__ == "__main__":
    unittest.main()
