#!/usr/bin/python3
"""The stand-in answers what the real gh asks: gh's own commands against it, in a temporary git
repository whose remote names the stand-in's host."""

import json
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from server import FakeGitHub  # noqa: E402

HOST = "github.test"
FIXTURE = {"hosts": {HOST: {"viewer": "octo", "repos": {"octo/widgets": {
    "pullRequests": [
        {"number": 42, "title": "Fix", "headRefName": "feature/x", "additions": 3, "reviewRequests": ["octo"],
         "checks": [{"name": "build", "workflowName": "CI", "status": "COMPLETED", "conclusion": "FAILURE",
                     "detailsUrl": f"https://{HOST}/octo/widgets/actions/runs/5/job/77"},
                    {"context": "ext", "state": "PENDING", "targetUrl": "https://ci.test/1"}],
         "reviewThreads": {"totalCount": 120, "nodes": [{"isResolved": False, "path": f"f{i}"} for i in range(120)]}},
        {"number": 43, "title": "Theirs", "headRefName": "y", "author": {"__typename": "User", "login": "alice"}},
    ],
    "rest": {"issues/7": {"number": 7, "title": "Crash"}},
    "jobs": {"77": {"run_id": 5, "name": "build", "steps": [{"name": "Setup"}, {"name": "Test", "conclusion": "failure"}],
                    "log": "2026-01-01T00:00:00.0000000Z boom\n"}},
}}}}}


class StandIn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = FakeGitHub(FIXTURE).start()
        cls.tmp = Path(tempfile.mkdtemp(prefix="fake-github-test-"))
        cls.repo = cls.tmp / "repo"
        cls.repo.mkdir()
        (cls.tmp / "home").mkdir()
        (cls.tmp / "tmp").mkdir()
        cls.base_env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": str(cls.tmp / "home"),
                        "TMPDIR": str(cls.tmp / "tmp"), "GIT_CONFIG_NOSYSTEM": "1", "GH_PROMPT_DISABLED": "1",
                        "GH_NO_UPDATE_NOTIFIER": "1", "NO_COLOR": "1"}
        for args in (["init", "-q", "-b", "feature/x"], ["remote", "add", "origin", f"https://{HOST}/octo/widgets.git"],
                     ["-c", "user.name=T", "-c", "user.email=t@example.org", "commit", "-q", "--allow-empty", "-m", "i"]):
            subprocess.run(["git", *args], cwd=cls.repo, env=cls.base_env, check=True)

    @classmethod
    def tearDownClass(cls):
        cls.fake.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def gh(self, *args, config_dir=None):
        env = dict(self.base_env, **self.fake.gh_env(HOST, config_dir))
        return subprocess.run(["gh", *args], cwd=self.repo, env=env, capture_output=True, text=True, timeout=60)

    def ok(self, *args):
        run = self.gh(*args)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.stdout

    def test_pr_view_of_the_branch(self):
        got = json.loads(self.ok("pr", "view", "--json", "number,additions,statusCheckRollup"))
        self.assertEqual((got["number"], got["additions"]), (42, 3))
        rollup = [(c["__typename"], c.get("name") or c.get("context"), c.get("conclusion") or c.get("state"))
                  for c in got["statusCheckRollup"]]
        self.assertEqual(rollup, [("CheckRun", "build", "FAILURE"), ("StatusContext", "ext", "PENDING")])
        self.assertEqual(got["statusCheckRollup"][0]["workflowName"], "CI")

    def test_pr_list_searches(self):
        fields = "number,author"
        mine = json.loads(self.ok("pr", "list", "--author", "@me", "--json", fields))
        review = json.loads(self.ok("pr", "list", "--search", "review-requested:@me", "--json", fields))
        self.assertEqual([p["number"] for p in mine], [42])
        self.assertEqual([p["number"] for p in review], [42])

    def test_rest_and_graphql(self):
        self.assertEqual(json.loads(self.ok("api", "--hostname", HOST, "repos/octo/widgets/issues/7"))["title"], "Crash")
        missing = self.gh("api", "--hostname", HOST, "repos/octo/widgets/issues/8")
        self.assertIn("HTTP 404", missing.stderr)
        query = "query($number:Int!){repository(owner:\"octo\",name:\"widgets\"){pullRequest(number:$number)" \
                "{reviewThreads(first:100){totalCount nodes{path}}}}}"
        got = json.loads(self.ok("api", "graphql", "--hostname", HOST, "-f", f"query={query}", "-F", "number=42"))
        threads = got["data"]["repository"]["pullRequest"]["reviewThreads"]
        self.assertEqual((threads["totalCount"], len(threads["nodes"])), (120, 100))

    def test_job_log(self):
        out = self.ok("run", "view", "--job", "77", "--log-failed", "-R", "octo/widgets")
        self.assertEqual(out, "build\tTest\t2026-01-01T00:00:00.0000000Z boom\n")

    def test_requests_recorded_and_token_required(self):
        self.fake.clear()
        signed_out = self.fake.write_config(self.tmp / "signed-out", hosts=[])
        run = self.gh("api", "--hostname", HOST, "repos/octo/widgets/issues/7", config_dir=signed_out)
        self.assertIn("HTTP 401", run.stderr)
        self.assertEqual(self.fake.requests(), [{"host": HOST, "method": "GET", "path":
                                                 "/api/v3/repos/octo/widgets/issues/7", "auth": False}])

    def test_other_hosts_refused(self):
        self.fake.clear()
        with socket.create_connection(("127.0.0.1", self.fake.port)) as s:
            s.sendall(b"CONNECT api.example.org:443 HTTP/1.1\r\nHost: api.example.org:443\r\n\r\n")
            self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 403"))
        self.assertEqual(self.fake.requests(), [{"host": "api.example.org", "method": "CONNECT", "path": "",
                                                 "auth": False, "refused": True}])

    def test_hosts_outside_test_refused(self):
        with self.assertRaises(ValueError):
            FakeGitHub({"hosts": {"github.com": {}}})


if __name__ == "__main__":
    if shutil.which("gh") is None or shutil.which("openssl") is None:
        print("gh or openssl is missing (tools/install-deps installs them)", file=sys.stderr)
        sys.exit(77)
    unittest.main()
