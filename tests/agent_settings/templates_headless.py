#!/usr/bin/python3
"""Hook templates through the real program: the offer by detect file, the local settings file
written and approved, a second add that changes nothing, and the template's script itself under
dash and bash with mawk and gawk, against a fake check and against cargo on a broken crate."""

import hashlib
import json
import os
import shutil
import stat
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import headless  # noqa: E402

GOLDEN = Path(__file__).with_name("tsc.settings.local.golden.json")
HEAD = "npx --no-install tsc --noEmit -p . reports problems after this change:"


def cargo_script(tsc_script):
    """The cargo template's script: the tsc one with its check and pattern in their places."""
    script = tsc_script.replace("npx --no-install tsc --noEmit -p .", "cargo check --quiet --message-format short")
    return script.replace("*.ts|*.tsx|*.mts|*.cts|tsconfig.json|*/tsconfig.json", "*.rs|Cargo.toml|*/Cargo.toml")


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


class Templates(unittest.TestCase):
    def setUp(self):
        self.home = headless.Home()
        self.addCleanup(self.home.cleanup)
        self.p = self.home.root / "P"
        self.p.mkdir()
        env = {"AMBREL_HEADLESS_DIALOGS": json.dumps([str(self.p)])}
        self.session = headless.Session(home=self.home, extra_env=env)
        self.addCleanup(self.session.__exit__, None, None, None)
        assert "ok" in self.session.call("zorivu_pick_folder", {"scope": "code"})

    def ok(self, cmd, args):
        answer = self.session.call(cmd, args)
        self.assertIn("ok", answer, answer)
        return answer["ok"]

    def test_offer_add_and_add_again(self):
        root = {"root": str(self.p)}
        self.assertEqual(self.ok("agent_settings_hook_templates", root), [])
        (self.p / "tsconfig.json").mkdir()
        self.assertEqual(self.ok("agent_settings_hook_templates", root), [])
        (self.p / "tsconfig.json").rmdir()
        (self.p / "tsconfig.json").write_text("{}")
        (self.p / "Cargo.toml").write_text("")
        offered = self.ok("agent_settings_hook_templates", root)
        self.assertEqual([(t["id"], t["event"], t["check"]) for t in offered],
                         [("tsc", "PostToolUse", "npx --no-install tsc --noEmit -p ."),
                          ("cargo", "PostToolUse", "cargo check --quiet --message-format short")])
        golden = GOLDEN.read_text()
        self.assertEqual(offered[0]["group"], json.loads(golden)["hooks"]["PostToolUse"][0])
        tsc_script = offered[0]["group"]["hooks"][0]["command"]
        self.assertEqual(offered[1]["group"]["hooks"], [{"command": cargo_script(tsc_script), "timeout": 120,
                                                         "type": "command"}])

        local = self.p / ".ambrel" / "settings.local.json"
        added = self.ok("agent_settings_add_hook_template", root | {"templateId": "tsc"})
        self.assertEqual(local.read_text(), golden)
        hooks = json.loads(golden)["hooks"]
        digest = hashlib.sha256((canonical(hooks) + "\n" + str(local)).encode()).hexdigest()
        self.assertEqual(added, {"path": str(local), "changed": True, "approved": True, "hooksHash": digest})
        approvals = json.loads((self.home.data / "dev.ambrel.desktop" / "hook-approvals.json").read_text())
        self.assertEqual(approvals["files"][str(local)]["hash"], digest)
        again = self.ok("agent_settings_add_hook_template", root | {"templateId": "tsc"})
        self.assertEqual(again, {"path": str(local), "changed": False, "approved": True, "hooksHash": digest})
        self.assertEqual(local.read_text(), golden)

    def test_unapproved_hooks_stay_unapproved_and_refusals(self):
        root = {"root": str(self.p)}
        (self.p / "Cargo.toml").write_text("")
        local = self.p / ".ambrel" / "settings.local.json"
        local.parent.mkdir()
        local.write_text('{"zz": 1, "permissions": {"allow": []}, "hooks": {"Stop": []}}')
        added = self.ok("agent_settings_add_hook_template", root | {"templateId": "cargo"})
        self.assertEqual((added["changed"], added["approved"]), (True, False))
        self.assertEqual(list(json.loads(local.read_text())), ["hooks", "permissions", "zz"])
        cases = [
            ({"templateId": "eslint"}, 'Unbekannte Vorlage "eslint".'),
            ({"templateId": "tsc"}, "Die Vorlage passt nicht zu diesem Ordner, tsconfig.json fehlt."),
            ({"templateId": "cargo", "root": str(self.p / "sub")}, "Der Ordner ist nicht freigegeben."),
        ]
        for change, error in cases:
            with self.subTest(error=error):
                self.assertEqual(self.session.call("agent_settings_add_hook_template", root | change)["err"], error)
        local.write_text('{"hooks": []}')
        self.assertEqual(self.session.call("agent_settings_add_hook_template", root | {"templateId": "cargo"})["err"],
                         '"hooks" in der Datei ist kein Objekt und wird nicht verändert.')
        local.write_text('{"hooks": {"PostToolUse": {}}}')
        self.assertEqual(self.session.call("agent_settings_add_hook_template", root | {"templateId": "cargo"})["err"],
                         '"hooks.PostToolUse" in der Datei ist keine Liste und wird nicht verändert.')
        local.unlink()
        (self.p / "other.json").write_text("{}")
        local.symlink_to(self.p / "other.json")
        self.assertEqual(self.session.call("agent_settings_add_hook_template", root | {"templateId": "cargo"})["err"],
                         "Die Einstellungsdatei ist ein Verweis oder keine Datei und wird nicht beschrieben.")


class Script(unittest.TestCase):
    """The template's script as the hook runner starts it, with ZORV_FILE set."""

    def setUp(self):
        self.dir = Path(os.environ.get("TMPDIR", "/tmp")) / f"templates-{os.getpid()}-{self.id().split('.')[-1]}"
        shutil.rmtree(self.dir, ignore_errors=True)
        self.dir.mkdir(parents=True)
        self.addCleanup(shutil.rmtree, self.dir, True)
        group = json.loads(GOLDEN.read_text())["hooks"]["PostToolUse"][0]
        self.script = group["hooks"][0]["command"]

    def run_script(self, shell, awk, file, path_first=None):
        bin_dir = self.dir / f"bin-{Path(awk).name}"
        bin_dir.mkdir(exist_ok=True)
        link = bin_dir / "awk"
        if not link.exists():
            link.symlink_to(awk)
        path = ":".join(p for p in [str(path_first or ""), str(bin_dir), "/usr/bin:/bin"] if p)
        env = {"PATH": path, "ZORV_FILE": file, "HOME": str(self.dir)}
        return subprocess.run([shell, "-c", self.script], cwd=self.dir, env=env, capture_output=True)

    def test_a_file_outside_the_pattern_ends_silently(self):
        for shell in ("/bin/dash", "/bin/bash"):
            done = self.run_script(shell, "/usr/bin/mawk", "app.css")
            self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"", b""))

    def test_a_failing_check_reports_its_first_forty_lines(self):
        fake = self.dir / "fake"
        fake.mkdir()
        lines = [f"line {n}\twith \"quote\" and \\ back\x1b[0m" for n in range(1, 46)]
        (fake / "npx").write_text("#!/bin/sh\ncat <<'EOF'\n" + "\n".join(lines) + "\nEOF\nexit 2\n")
        (fake / "npx").chmod(0o755)
        expected = HEAD + "\n" + "".join(l.replace("\x1b", "") + "\n" for l in lines[:40]) + "(5 more lines not shown)"
        for shell in ("/bin/dash", "/bin/bash"):
            for awk in ("/usr/bin/mawk", "/usr/bin/gawk"):
                with self.subTest(shell=shell, awk=awk):
                    done = self.run_script(shell, awk, "src/a.ts", fake)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    out = done.stdout.decode()
                    self.assertEqual(out.count("\n"), 1, out)
                    jq = subprocess.run(["jq", "-e", ".hookSpecificOutput.additionalContext"], input=done.stdout,
                                        capture_output=True)
                    self.assertEqual(jq.returncode, 0, out)
                    parsed = json.loads(out)
                    self.assertEqual(parsed["hookSpecificOutput"]["hookEventName"], "PostToolUse")
                    self.assertEqual(parsed["hookSpecificOutput"]["additionalContext"], expected)

    def test_cargo_reports_a_type_error(self):
        cargo = shutil.which("cargo")
        self.assertIsNotNone(cargo, "cargo is installed by tools/install-deps")
        crate = self.dir / "crate"
        (crate / "src").mkdir(parents=True)
        (crate / "Cargo.toml").write_text('[package]\nname = "tiny"\nversion = "0.1.0"\nedition = "2021"\n')
        (crate / "src" / "main.rs").write_text('fn main() { let n: u32 = "text"; println!("{n}"); }\n')
        env = dict(os.environ, ZORV_FILE="src/main.rs", CARGO_NET_OFFLINE="true",
                   CARGO_TARGET_DIR=str(self.dir / "target"))
        env["PATH"] = os.path.dirname(cargo) + ":" + env.get("PATH", "/usr/bin:/bin")
        done = subprocess.run(["/bin/sh", "-c", cargo_script(self.script)], cwd=crate, env=env, capture_output=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        context = json.loads(done.stdout)["hookSpecificOutput"]["additionalContext"]
        self.assertTrue(context.startswith("cargo check --quiet --message-format short reports problems"), context)
        self.assertIn("mismatched types", context)


if __name__ == "__main__":
    unittest.main()
