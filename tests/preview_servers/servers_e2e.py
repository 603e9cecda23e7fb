#!/usr/bin/env python3
"""Preview servers through the real program: real Python and Node servers started from a
project's launch file, their readiness, reuse, retries on a taken port, the per-project limit,
their logs and their stop."""

import json
import os
import socket
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
import headless  # noqa: E402
from processes import Leftovers, session_alive  # noqa: E402

HTTP_SERVER = ["sh", "-c", 'exec python3 -m http.server --bind 127.0.0.1 "$PORT"']

# An HTTP server on PORT that logs no requests; in "progress" mode it prints a progress line
# ended by a carriage return and replaces it once the test opens the FIFO "go".
SERVE = r"""
import http.server, os, sys, threading
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
srv = http.server.ThreadingHTTPServer(("127.0.0.1", int(os.environ["PORT"])), Quiet)
if sys.argv[1:] == ["progress"]:
    print("boot", flush=True)
    sys.stdout.write("10%\r"); sys.stdout.flush()
    def later():
        # "go" is a FIFO: opening it waits until the test opens its other end.
        with open("go"):
            pass
        sys.stdout.write("100%\n"); sys.stdout.flush()
    threading.Thread(target=later, daemon=True).start()
srv.serve_forever()
"""

# Ignores PORT, listens on the port it is given and announces it.
NODE_SERVER = r"""
const http = require('http');
const q = Number(process.argv[2]);
http.createServer((req, res) => res.end('hi')).listen(q, '127.0.0.1', () => console.log(`  Local: http://localhost:${q}/`));
"""

BUSY = ["sh", "-c", 'echo "$PORT" >> ports.txt; echo "Error: listen EADDRINUSE: address already in use :::$PORT" >&2; exit 1']


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Program:
    def __init__(self, home, grant):
        env = {"AMBREL_HEADLESS_DIALOGS": json.dumps([str(g) for g in grant])}
        self.s = headless.Session(home=home, extra_env=env)
        self.s.send({"show": "main"})
        for g in grant:
            assert self.s.call("zorivu_pick_folder", {"scope": "code"}).get("ok"), g
        self.started = []

    def call(self, cmd, args=None, timeout=180):
        return self.s.call(cmd, args, timeout=timeout)

    def start(self, name, **args):
        got = self.call("code_preview_server_start", {"name": name, **args})
        for sid in [e["payload"]["id"] for e in self.s.events if e["event"] == "code-dev-status"
                    and e["payload"]["status"] == "started"]:
            if sid not in self.started:
                self.started.append(sid)
                self.leftovers.append(Leftovers("session", sid))
        return got

    def __enter__(self):
        self.leftovers = []
        self.s.__enter__()
        return self

    def __exit__(self, *exc):
        self.s.__exit__(*exc)
        for left in self.leftovers:
            left.kill()
        return False


class PreviewServersTest(unittest.TestCase):
    def setUp(self):
        self.home = headless.Home()
        self.project = self.home.root / "project"
        (self.project / ".ambrel").mkdir(parents=True)
        (self.project / "serve.py").write_text(SERVE)
        (self.project / "server.js").write_text(NODE_SERVER)

    def tearDown(self):
        self.home.cleanup()

    def launch(self, *entries):
        (self.project / ".ambrel" / "launch.json").write_text(
            json.dumps({"version": "0.0.1", "configurations": list(entries)}))

    def logs(self, p, **args):
        got = p.call("code_preview_server_logs", {"name": "web", **args})
        self.assertIn("ok", got, got)
        return got["ok"]

    def test_a_python_server_answers_is_reused_logged_and_stopped(self):
        self.launch({"name": "web", "command": HTTP_SERVER})
        with Program(self.home, [self.project]) as p:
            got = p.start(" Web ")["ok"]
            port = got["port"]
            self.assertEqual(list(got), ["name", "folder", "command", "url", "port", "reused", "ready", "note"])
            self.assertEqual((got["name"], got["folder"], got["command"], got["url"], got["reused"], got["ready"]),
                             ("web", str(self.project), " ".join(HTTP_SERVER), f"http://localhost:{port}", False, True))
            self.assertTrue(got["note"].startswith("The server answers. Show it with previewInSidebar"))
            page = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", got["url"] + "/"],
                                  capture_output=True, text=True, timeout=30)
            self.assertEqual(page.stdout, "200")

            again = p.start("web")["ok"]
            self.assertEqual((again["reused"], again["ready"], again["url"], again["port"]),
                             (True, True, got["url"], port))
            self.assertNotIn("recentOutput", again)

            heads = headless.wait_until(lambda: len(self.logs(p, grep="GET")["lines"]) == 1, 10)
            self.assertTrue(heads)
            logs = self.logs(p, grep="head")
            self.assertEqual(len(logs["lines"]), 1, logs)  # the readiness probe only, none for the reuse
            self.assertTrue(logs["lines"][0].startswith("[stderr] 127.0.0.1 - - ["), logs)
            self.assertIn('"HEAD / HTTP/1.1" 200', logs["lines"][0])
            self.assertEqual(logs["grep"], "head")
            self.assertEqual(list(logs), ["name", "running", "url", "lines", "buffered", "grep"])
            everything = self.logs(p, lines=1000)
            self.assertGreaterEqual(everything["buffered"], 3)
            self.assertEqual(len(everything["lines"]), everything["buffered"])
            self.assertEqual(len(self.logs(p, lines=0)["lines"]), 1)
            self.assertNotIn("grep", self.logs(p, grep="  "))

            self.assertEqual(p.call("code_preview_server_stop", {"name": "nope"})["err"],
                             'No server named "nope" was started with previewStart. Known: web.')
            sid = p.started[0]
            self.assertEqual(p.call("code_preview_server_stop", {"name": "web", "folder": str(self.project)})["ok"],
                             {"name": "web", "stopped": True, "note": "Stopped."})
            self.assertEqual(session_alive(sid), [])
            self.assertEqual(p.call("code_preview_server_stop", {"name": "web"})["ok"],
                             {"name": "web", "stopped": False,
                              "note": "The server had already exited. previewLogs still shows its last output."})
            ended = self.logs(p)
            self.assertFalse(ended["running"])
            self.assertNotIn("exitCode", ended)  # ended by the stop's signal
            self.assertEqual(p.s.close(), 0)

    def test_a_server_that_ignores_port_is_found_where_it_announces_itself(self):
        q = free_port()
        self.launch({"name": "vite", "command": ["node", "server.js", str(q)]})
        with Program(self.home, [self.project]) as p:
            got = p.start("vite")["ok"]
            self.assertEqual((got["url"], got["port"], got["ready"]), (f"http://localhost:{q}", q, True))
            self.assertEqual(p.start("vite")["ok"]["port"], q)

    def test_a_relative_program_runs_from_the_relative_working_folder(self):
        app = self.project / "app"
        (app / "bin").mkdir(parents=True)
        (app / "serve.py").write_text(SERVE)
        program = app / "bin" / "serve"
        program.write_text('#!/bin/sh\nexec python3 serve.py\n')
        program.chmod(0o755)
        self.launch({"name": "rel", "command": ["bin/serve"], "cwd": "app"})
        with Program(self.home, [self.project]) as p:
            got = p.start("rel")["ok"]
            self.assertEqual((got["ready"], got["command"]), (True, "bin/serve"))
            status = p.call("code_dev_status")["ok"]
            self.assertEqual([(s["cwd"], s["command"]) for s in status], [(str(app), "bin/serve")])

    def test_a_taken_port_is_tried_three_times_then_the_output_is_shown(self):
        fixed = free_port()
        self.launch({"name": "busy", "command": BUSY}, {"name": "fixed", "command": BUSY, "port": fixed})
        with Program(self.home, [self.project]) as p:
            err = p.start("busy")["err"]
            ports = (self.project / "ports.txt").read_text().split()
            self.assertEqual(len(ports), 3)
            self.assertEqual(len(set(ports)), 3)
            self.assertEqual(err, 'The dev server "busy" exited during startup (code 1). Fix the error in the output '
                                  'below, then start the server again with previewStart.\n\nOutput:\n[stderr] Error: '
                                  f'listen EADDRINUSE: address already in use :::{ports[-1]}')
            (self.project / "ports.txt").unlink()
            self.assertTrue(p.start("fixed")["err"].startswith('The dev server "fixed" exited during startup'))
            self.assertEqual((self.project / "ports.txt").read_text().split(), [str(fixed)])
            logs = p.call("code_preview_server_logs", {"name": "fixed"})["ok"]
            self.assertEqual((logs["running"], logs["exitCode"]), (False, 1))

    def test_a_fixed_port_held_on_ipv6_loopback_only_is_in_use(self):
        holder = socket.socket(socket.AF_INET6)
        self.addCleanup(holder.close)
        holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        try:
            holder.bind(("::1", 0))
        except OSError:
            raise unittest.SkipTest("no IPv6 loopback")
        holder.listen()
        port = holder.getsockname()[1]
        self.launch({"name": "web", "command": HTTP_SERVER, "port": port})
        with Program(self.home, [self.project]) as p:
            self.assertEqual(p.start("web")["err"],
                             f'Port {port} from launch.json is already in use by another process. Stop that process, '
                             'or remove "port" from the entry so the app picks a free one and passes it as PORT.')
            self.assertEqual(p.started, [])

    def test_five_servers_run_in_a_project_at_most(self):
        self.launch(*[{"name": f"s{i}", "command": ["python3", "serve.py"]} for i in range(1, 7)])
        with Program(self.home, [self.project]) as p:
            for i in range(1, 6):
                self.assertTrue(p.start(f"s{i}")["ok"]["ready"])
            self.assertEqual(p.start("s6")["err"], '5 servers already run in this project (s1, s2, s3, s4, s5). '
                                                   'Stop one with previewStop before starting "s6".')
            self.assertTrue(p.start("S3")["ok"]["reused"])
            self.assertEqual(p.call("code_preview_server_stop", {"name": "s1"})["ok"]["note"], "Stopped.")
            self.assertFalse(p.start("s6")["ok"]["reused"])

    def test_log_since_hands_a_progress_line_out_again_once_replaced(self):
        self.launch({"name": "web", "command": ["python3", "serve.py", "progress"]})
        os.mkfifo(self.project / "go")
        with Program(self.home, [self.project]) as p:
            self.assertTrue(p.start("web")["ok"]["ready"])
            now = p.call("code_preview_server_log_since", {"name": "web"})["ok"]
            self.assertEqual(now, {"name": "web", "running": True, "first": 2, "lines": [], "cursor": 2, "skipped": 0})
            got = p.call("code_preview_server_log_since", {"name": "web", "cursor": 0})["ok"]
            self.assertEqual((got["first"], got["lines"], got["cursor"], got["skipped"]), (0, ["boot", "10%"], 1, 0))
            with open(self.project / "go", "w"):
                pass
            self.assertTrue(headless.wait_until(lambda: self.logs(p)["lines"] == ["boot", "100%"], 10))
            got = p.call("code_preview_server_log_since", {"name": "web", "cursor": 1})["ok"]
            self.assertEqual((got["first"], got["lines"], got["cursor"], got["skipped"]), (1, ["100%"], 2, 0))
            self.assertEqual(p.call("code_preview_server_logs", {"name": "web", "lines": -1})["err"],
                             "invalid args `lines` for command `code_preview_server_logs`: invalid value: integer "
                             "`-1`, expected u32")


if __name__ == "__main__":
    unittest.main()
