#!/usr/bin/env python3
"""Dev servers through the real program: a real Python web server's address and stop, the
allow-list, and a long line cut on a character boundary."""

import unittest

from tabs_program import Leftovers, Program, headless, session_alive


def status_of(server_id, status):
    return lambda e: (e["event"] == "code-dev-status" and e["payload"]["id"] == server_id
                      and e["payload"]["status"] == status)


# A server that starts a helper in a process group of its own (still in its session), says so,
# and then either ends or runs on ignoring SIGTERM.
SERVER = """
import signal, subprocess, sys, time
helper = subprocess.Popen(["sleep", "313.5"], process_group=0)
signal.signal(signal.SIGTERM, signal.SIG_IGN)
print("up", flush=True)
if sys.argv[1] == "leave":
    sys.exit(0)
time.sleep(300)
"""


class DevServersTest(unittest.TestCase):
    def setUp(self):
        self.home = headless.Home()
        self.g = self.home.root / "work"
        self.g.mkdir()

    def tearDown(self):
        self.home.cleanup()

    def test_python_server_address_and_stop(self):
        with Program(self.home, grant=[self.g]) as p:
            got = p.call("code_dev_start", {"cwd": str(self.g), "command": "python3",
                                            "args": ["-m", "http.server", "0", "--bind", "127.0.0.1"]})
            info = got["ok"]
            self.assertEqual((info["cwd"], info["command"]), (str(self.g), "python3"))
            sid = info["id"]
            self.assertEqual(p.wait_event(status_of(sid, "started"))["payload"],
                             {"id": sid, "status": "started", "exitCode": None, "detectedUrl": None})
            url = p.wait_event(status_of(sid, "url"))["payload"]["detectedUrl"]
            self.assertRegex(url, r"^http://127\.0\.0\.1:\d+/$")
            self.assertEqual(p.call("code_dev_status")["ok"], [info])
            self.assertEqual(p.call("code_dev_stop", {"id": sid})["ok"], None)
            self.assertIsNone(p.wait_event(status_of(sid, "exited"))["payload"]["exitCode"])
            self.assertEqual(p.call("code_dev_stop", {"id": sid})["err"],
                             "Der Dev-Server läuft nicht mehr (bereits beendet oder unbekannt).")
            self.assertEqual(p.call("code_dev_status")["ok"], [])
            p.pump(0.3)
            self.assertEqual([e for e in p.events if e["event"] == "code-dev-status" and e["payload"]["id"] == sid
                              and e["payload"]["status"] == "url"], [])
            self.assertEqual(p.close(), 0)

    def start(self, p, mode):
        sid = p.call("code_dev_start", {"cwd": str(self.g), "command": "python3",
                                        "args": ["-c", SERVER, mode]})["ok"]["id"]
        self.addCleanup(Leftovers("session", sid).kill)
        p.wait_event(lambda e: e["event"] == "code-dev-log" and e["payload"]["id"] == sid
                     and "up" in e["payload"]["lines"])
        return sid

    def test_a_server_ends_with_its_whole_session(self):
        with Program(self.home, grant=[self.g]) as p:
            # It exits by itself: what it left running goes with it.
            left = self.start(p, "leave")
            self.assertEqual(p.wait_event(status_of(left, "exited"))["payload"]["exitCode"], 0)
            self.assertEqual(session_alive(left), [])
            # Stopped, and at exit: all of the session is killed.
            stopped, running = self.start(p, "run"), self.start(p, "run")
            self.assertEqual(p.call("code_dev_stop", {"id": stopped})["ok"], None)
            p.wait_event(status_of(stopped, "exited"))
            self.assertEqual(session_alive(stopped), [])
            self.assertEqual(p.close(), 0)
        self.assertEqual(session_alive(running), [])

    def test_refusals(self):
        allowed = ("npm, pnpm, yarn, bun, deno, node, npx, python, python3, cargo, go, make, php, ruby, "
                   "bundle, rails")
        with Program(self.home, grant=[self.g]) as p:
            cases = [
                ({"command": "NPM"}, f"Befehl 'NPM' ist nicht erlaubt. Erlaubt: {allowed}"),
                ({"command": "npm "}, f"Befehl 'npm ' ist nicht erlaubt. Erlaubt: {allowed}"),
                ({"command": "./npm"}, "Der Befehl darf kein Pfad sein — nur ein erlaubter Befehlsname."),
                ({"command": ""}, "Kein Befehl angegeben."),
                ({"command": "node", "args": ["a\u0000"], "cwd": "relative"},
                 "Ein Argument enthält ein ungültiges Zeichen (NUL)."),
            ]
            for args, error in cases:
                self.assertEqual(p.call("code_dev_start", {"cwd": str(self.g), **args})["err"], error, args)
            f = self.g / "file.txt"
            f.write_text("x")
            self.assertEqual(p.call("code_dev_start", {"cwd": str(f), "command": "node"})["err"],
                             "Das Arbeitsverzeichnis ist kein Ordner.")
            p.close()

    def test_long_line_is_cut_between_characters(self):
        script = "import sys; sys.stdout.write('x' + '\u00e9' * 35000 + '\\n'); sys.stdout.flush(); exit(3)"
        with Program(self.home, grant=[self.g]) as p:
            sid = p.call("code_dev_start", {"cwd": str(self.g), "command": "python3", "args": ["-c", script]})["ok"]["id"]
            self.assertEqual(p.wait_event(status_of(sid, "exited"))["payload"]["exitCode"], 3)
            lines = [line for e in p.events if e["event"] == "code-dev-log" and e["payload"]["id"] == sid
                     and e["payload"]["stream"] == "stdout" for line in e["payload"]["lines"]]
            self.assertEqual(len(lines), 2)
            self.assertNotIn("\ufffd", "".join(lines))
            self.assertEqual("".join(lines), "x" + "\u00e9" * 35000)
            self.assertEqual(len(lines[0].encode()), 65535)
            p.close()


if __name__ == "__main__":
    unittest.main()
