#!/usr/bin/env python3
"""Conversation titles through the real program against the fake agent program: the command
line, input and working folder of a run as the fake records them, the cleaned answer, the answer
and exit limits, the time-out (shortened by the developer builds' switch) with the run's whole
process group gone afterwards, and the organisation credential file removed after every run."""

import json
import os
import sys
import unittest
from pathlib import Path

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import headless  # noqa: E402
import keyring_session  # noqa: E402

FAKE = os.environ["FAKE_VIZARI"]

TOO_LATE = "Die Vizari-CLI hat nicht rechtzeitig einen Titel geliefert."
NOT_A_TITLE = "Die Antwort der Vizari-CLI ist kein Titel."
NO_TITLE = "Die Vizari-CLI konnte keinen Titel erzeugen."
TOO_LARGE = "Die Eingabe für den Titel ist zu groß."
NO_TEXT = "Für den Titel fehlt der Text."


def title_args(system_prompt):
    return ["--print", "--output-format", "text", "--model", "vorudi", "--system-prompt", system_prompt,
            "--tools", "", "--strict-mcp-config", "--setting-sources", "", "--no-session-persistence"]


def process_state(pid):
    """(group id, state letter) of a process, or None when it is gone."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    fields = stat[stat.rindex(")") + 2:].split()
    return int(fields[2]), fields[0]


def live_members(pgid):
    """Processes of the group that have not ended (a zombie nobody reaps counts as ended)."""
    found = [(int(e.name), process_state(e.name)) for e in Path("/proc").iterdir() if e.name.isdigit()]
    return [pid for pid, state in found if state and state[0] == pgid and state[1] != "Z"]


class Program:
    """The program with the fake as the agent program; each title run plays the actions last
    given to script()."""

    def __init__(self, deadline_ms=None):
        self.home = headless.Home()
        self.record = self.home.root / "record.ndjson"
        self.actions = self.home.root / "title.ndjson"
        env = {"ZORV_VIZARI_CLI_PATH": FAKE, "FAKE_VIZARI_RECORD": str(self.record),
               "FAKE_VIZARI_TITLE": str(self.actions)}
        if deadline_ms is not None:
            env["AMBREL_TEST_TITLE_DEADLINE_MS"] = str(deadline_ms)
        # Organisation access reads its credentials from the real keyring.
        keyring_session.shared()
        env.update(keyring_session.bus_env())
        self.session = headless.Session(home=self.home, extra_env=env)
        keyring_session.store_org_credentials(self.session)
        self.script([{"readStdin": True}, {"emit": "Titel"}])

    def script(self, actions):
        self.actions.write_text("".join(json.dumps(a) + "\n" for a in actions))

    def entries(self):
        text = self.record.read_text() if self.record.exists() else ""
        return [json.loads(line) for line in text.splitlines()]

    def runs(self):
        return [e for e in self.entries() if e.get("mode") == "title"]

    def title(self, prompt="Worum geht es?", system_prompt="Schreibe einen Titel.", **request):
        """The answer's value or error text, and the fake's record of the run (None without one)."""
        before = len(self.runs())
        request.update({"systemPrompt": system_prompt, "prompt": prompt})
        answer = self.session.call("vizari_cli_title", {"request": request}, timeout=90)
        runs = self.runs()
        run = runs[before] if len(runs) > before else None
        return answer.get("ok", answer.get("err")), run

    def cleanup(self):
        self.session.close()
        self.session.rest()
        self.session.__exit__(None, None, None)
        self.home.cleanup()


class TitleE2E(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.p = Program()

    @classmethod
    def tearDownClass(cls):
        cls.p.cleanup()

    def test_the_run_and_its_cleaned_answer(self):
        cases = [
            ("Schreibe einen Titel.", "\n  Titel  \n".encode(), "Titel"),
            ("", "\u3000\t Erste Zeile\n„Zweite“ **Zeile**\r\n\n".encode(), "Erste Zeile\n„Zweite“ **Zeile**"),
            ("x", b"Tit\xffel\xe2\x82\n", "Tit\ufffdel\ufffd"),
            ("x", b" \n\t ", ""),
        ]
        for system_prompt, printed, expected in cases:
            with self.subTest(printed=printed):
                self.p.script([{"readStdin": True}, {"emitHex": printed.hex()}])
                prompt = "Das Gespräch:\n  über Züge  \n"
                answer, run = self.p.title(prompt=prompt, system_prompt=system_prompt)
                self.assertEqual(answer, expected)
                self.assertEqual(run["argv"], title_args(system_prompt))
                self.assertEqual(run["cwd"], str(self.p.home.tmp))
                self.assertEqual(run["pgid"], run["pid"])
                self.assertNotIn("GOOGLE_APPLICATION_CREDENTIALS", run["env"])
                stdin = [e for e in self.p.entries() if "stdinAll" in e][-1]
                self.assertEqual(bytes.fromhex(stdin["stdinAll"]).decode(), prompt)

    def test_the_answer_limit(self):
        for size, expected in [(16383, "x" * 16383), (16384, NOT_A_TITLE), (100000, NOT_A_TITLE)]:
            with self.subTest(size=size):
                # A refused answer ends the run even when the program would go on.
                self.p.script([{"emitBytes": size, "lf": False}, {"linger": True}] if size >= 16384
                              else [{"emitBytes": size, "lf": False}])
                answer, run = self.p.title()
                self.assertEqual(answer, expected)
                self.assertEqual(live_members(run["pgid"]), [])

    def test_a_failed_run_gives_no_title(self):
        for end in ({"exit": 1}, {"exit": 2}, {"signal": 15}):
            with self.subTest(end=end):
                self.p.script([{"emit": "Titel"}, end])
                self.assertEqual(self.p.title()[0], NO_TITLE)

    def test_request_limits_before_any_run(self):
        self.p.script([{"readStdin": True}, {"emit": "Titel"}])
        self.assertEqual(self.p.title(prompt="p" * 65536, system_prompt="s" * 65536)[0], "Titel")
        refused = [
            ({"prompt": "p" * 65537}, TOO_LARGE),
            ({"system_prompt": "s" * 65537}, TOO_LARGE),
            ({"prompt": " " * 65537}, TOO_LARGE),
            ({"prompt": " \t\r\n "}, NO_TEXT),
            ({"prompt": "\u3000\u00a0\u2028"}, NO_TEXT),
            ({"prompt": ""}, NO_TEXT),
        ]
        for fields, error in refused:
            with self.subTest(fields=list(fields)):
                answer, run = self.p.title(**fields)
                self.assertEqual(answer, error)
                self.assertIsNone(run)

    def test_argument_errors(self):
        call = lambda request: self.p.session.call("vizari_cli_title", {"request": request}).get("err")
        wrapped = "invalid args `request` for command `vizari_cli_title`: "
        self.assertEqual(call({"systemPrompt": ""}), wrapped + "missing field `prompt`")
        self.assertEqual(call({"prompt": "a"}), wrapped + "missing field `systemPrompt`")
        self.assertTrue(call({"prompt": 5, "systemPrompt": ""}).startswith(wrapped + "invalid type: integer `5`"))
        self.assertTrue(call({"prompt": "a", "systemPrompt": "", "access": {"kind": "x"}})
                        .startswith(wrapped + "unknown variant `x`"))

    def test_organisation_credentials_are_removed_after_each_run(self):
        for actions, expected in [([{"emit": "Titel"}], "Titel"), ([{"emit": "Titel"}, {"exit": 1}], NO_TITLE)]:
            with self.subTest(expected=expected):
                self.p.script(actions)
                answer, run = self.p.title(access={"kind": "org_cloud"})
                self.assertEqual(answer, expected)
                self.assertTrue(run["credentialsExist"])
                self.assertFalse(Path(run["env"]["GOOGLE_APPLICATION_CREDENTIALS"]).exists())


class TimeoutE2E(unittest.TestCase):
    """The deadline shortened to 1.5 s; every run that outstays it is killed with its group."""

    @classmethod
    def setUpClass(cls):
        cls.p = Program(deadline_ms=1500)

    @classmethod
    def tearDownClass(cls):
        cls.p.cleanup()

    def test_runs_that_outstay_the_deadline(self):
        cases = {
            "output never closed": [{"emit": "Titel"}, {"linger": True}],
            "output closed, program lingers": [{"emit": "Titel"}, {"closeStdout": True}, {"linger": True}],
            "program gone, its child keeps the output": [{"emit": "Titel"}, {"grandchild": {}}, {"exit": 0}],
        }
        for name, actions in cases.items():
            with self.subTest(name):
                self.p.script(actions)
                answer, run = self.p.title(access={"kind": "org_cloud"})
                self.assertEqual(answer, TOO_LATE)
                self.assertEqual(live_members(run["pgid"]), [])
                self.assertFalse(Path(run["env"]["GOOGLE_APPLICATION_CREDENTIALS"]).exists())
        grandchild = [e["grandchild"] for e in self.p.entries() if "grandchild" in e]
        self.assertEqual(len(grandchild), 1)
        self.assertIn((process_state(grandchild[0]) or (0, "Z"))[1], "Z")

if __name__ == "__main__":
    unittest.main()
