#!/usr/bin/python3
"""The GitHub commands through the real program and the real gh, against the loopback GitHub
stand-in (tests/github/fake_github): real git repositories whose remotes name the stand-in's
host, gh pointed at it through GH_HOST, GH_CONFIG_DIR, SSL_CERT_FILE and HTTPS_PROXY with a
throw-away token, the program through AMBREL_TEST_GITHUB_HOST."""

import json
import os
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

SOURCE = Path(os.environ["AMBREL_SOURCE_DIR"])
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))
sys.path.insert(0, str(SOURCE / "tests" / "github" / "fake_github"))
import headless  # noqa: E402
from server import FakeGitHub  # noqa: E402

HOST = "github.test"
OTHER = "evil.test"  # served too, so a request that reached it would show
REAL_GIT = "/usr/bin/git"
OUTSIDE = ("Zugriff außerhalb der freigegebenen Ordner: der angeforderte Pfad liegt nicht in einem "
           "freigegebenen Ordner.")
TIME_LIMIT = "Der gh-Befehl hat das Zeitlimit überschritten."
LOG = "\ufeff2026-01-01T00:00:00.0000000Z line one\n2026-01-01T00:00:01.0000000Z \n" \
      "2026-01-01T00:00:02.0000000Z boom: expected 3, got 4\n"


def needs(*commands):
    """Skips a test while one of `commands` is not implemented in the command table yet."""
    done = {c.name for c in headless.command_list() if "impl" in c.flags}
    missing = [c for c in commands if c not in done]
    return unittest.skipIf(missing, f"not implemented yet: {', '.join(missing)}")


def job_url(job, run=5, host=HOST, repo="octo/widgets"):
    return f"https://{host}/{repo}/actions/runs/{run}/job/{job}"


def pr_url(n, repo="octo/widgets"):
    return f"https://{HOST}/{repo}/pull/{n}"


def comment(db_id, body, login="rev", kind="User", assoc="MEMBER", **extra):
    node = {"databaseId": db_id, "author": {"__typename": kind, "login": login}, "authorAssociation": assoc,
            "body": body, "url": f"{pr_url(42)}#c{db_id}"}
    node.update(extra)
    return node


CHECKS = [
    {"name": "lint", "workflowName": "CI", "status": "COMPLETED", "conclusion": "SUCCESS",
     "detailsUrl": job_url(70)},
    # A job URL on another host: never read, and it uses up none of the three reads.
    {"name": "elsewhere", "workflowName": "CI", "status": "COMPLETED", "conclusion": "FAILURE",
     "detailsUrl": job_url(99, run=9, host=OTHER)},
    {"name": "build", "workflowName": "CI", "status": "COMPLETED", "conclusion": "FAILURE",
     "detailsUrl": job_url(71)},
    {"name": "deploy", "status": "IN_PROGRESS", "detailsUrl": job_url(75)},
    {"context": "ext/ci", "state": "FAILURE", "targetUrl": "https://ci.test/builds/1"},
    {"name": "stale", "status": "COMPLETED", "conclusion": "STALE"},
    {"name": "test", "workflowName": "CI", "status": "COMPLETED", "conclusion": "FAILURE",
     "detailsUrl": job_url(72)},
    {"name": "docs", "workflowName": "CI", "status": "COMPLETED", "conclusion": "FAILURE",
     "detailsUrl": job_url(73, run=6)},
    {"name": "package", "workflowName": "CI", "status": "COMPLETED", "conclusion": "FAILURE",
     "detailsUrl": job_url(74, run=7)},
]

THREADS = {"totalCount": 3, "nodes": [
    {"isResolved": False, "isOutdated": False, "path": "src/a.c", "line": None, "originalLine": 12,
     "comments": {"totalCount": 7, "nodes": [comment(100 + i, f"c{i}") for i in range(1, 8)]}},
    {"isResolved": True, "path": "src/b.c", "line": 1, "comments": {"nodes": [comment(200, "done")]}},
    {"isOutdated": True, "path": "README.md", "line": 5,
     "comments": {"nodes": [{"author": None, "authorAssociation": "NONE", "body": "x" * 601, "url": "u3"}]}},
]}
REVIEWS = {"nodes": [
    comment(301, "lgtm", state="APPROVED"),
    comment(302, "   ", state="COMMENTED"),
    comment(303, "please fix", state="CHANGES_REQUESTED"),
]}
COMMENTS = {"nodes": [comment(401, "first", login="ci-bot", kind="Bot", assoc="NONE"), comment(402, "")]}


def fixture():
    widgets = {
        "pullRequests": [
            {"number": 42, "title": "Fix the widget", "headRefName": "feature/x", "additions": 10, "deletions": 2,
             "mergeable": "MERGEABLE", "mergeStateStatus": "CLEAN", "reviewDecision": "CHANGES_REQUESTED",
             "updatedAt": "2026-01-02T00:00:00Z", "reviewRequests": ["octo"], "checks": CHECKS,
             "reviewThreads": THREADS, "reviews": REVIEWS, "comments": COMMENTS},
            {"number": 43, "title": "Review me", "headRefName": "alice/feat", "updatedAt": "2026-01-05T00:00:00Z",
             "author": {"__typename": "User", "login": "alice"}, "reviewRequests": ["octo"]},
            {"number": 44, "title": "Work in progress", "headRefName": "wip", "isDraft": True,
             "reviewDecision": "REVIEW_REQUIRED", "updatedAt": "2026-01-03T00:00:00Z"},
            {"number": 45, "title": "Not mine", "headRefName": "bob", "updatedAt": "2026-01-09T00:00:00Z",
             "author": {"__typename": "User", "login": "bob"}},
            {"number": 46, "title": "Same time", "headRefName": "alice/two", "updatedAt": "2026-01-03T00:00:00Z",
             "author": {"__typename": "User", "login": "alice"}, "reviewRequests": ["octo"]},
            {"number": 47, "title": "Closed", "headRefName": "old", "state": "CLOSED",
             "updatedAt": "2026-01-08T00:00:00Z"},
        ],
        "rest": {
            "pulls/42": {"number": 42, "title": "Fix the widget", "html_url": pr_url(42), "state": "open",
                         "state_reason": None, "draft": False, "merged": False,
                         "user": {"login": "octo", "avatar_url": "https://avatars.test/u/1"},
                         "updated_at": "2026-01-02T00:00:00Z", "closed_at": None, "merged_at": None,
                         "additions": 10, "deletions": 2, "changed_files": 3, "comments": 1},
            "issues/7": {"number": 7, "title": "Crash", "html_url": f"https://{HOST}/octo/widgets/issues/7",
                         "state": "closed", "state_reason": "completed", "user": None,
                         "updated_at": "2026-01-04T00:00:00Z", "closed_at": "2026-01-04T00:00:00Z",
                         "comments": 5_000_000_000},
        },
        "jobs": {
            "71": {"run_id": 5, "name": "build",
                   "steps": [{"name": "Set up job"}, {"name": "Run tests", "conclusion": "failure"}], "log": LOG},
            "73": {"run_id": 6, "name": "docs",
                   "steps": [{"name": "Build docs", "conclusion": "failure"}], "log": "\n   \n"},
            "74": {"run_id": 7, "name": "package",
                   "steps": [{"name": "Pack", "conclusion": "failure"}], "log": "never read\n"},
        },
    }
    return {"hosts": {
        HOST: {
            "viewer": "octo",
            "rules": [
                {"method": "POST", "path": "/api/graphql", "contains": '"repo":"slow"', "delaySeconds": 25},
                # The review-thread query of octo/quiet (pr view names the repository "repo", not "name").
                {"method": "POST", "path": "/api/graphql", "contains": '"name":"quiet"', "status": 200,
                 "body": {"errors": [{"message": "Something went wrong while executing your query."}]}},
                {"method": "POST", "path": "/api/graphql", "contains": "review-requested:@me repo:octo/broken",
                 "status": 502, "body": {"message": "the search is down"}},
                {"method": "GET", "path": "/api/v3/repos/octo/secret/pulls/1", "status": 403,
                 "body": {"message": "Resource not accessible by integration"}},
            ],
            "repos": {
                "octo/widgets": widgets,
                "octo/slow": {"pullRequests": [{"number": 1, "headRefName": "feature/slow"}]},
                "octo/huge": {"pullRequests": [{"number": 2, "headRefName": "feature/huge", "title": "t" * 300_000}],
                              "rest": {"issues/1": {"number": 1, "title": "t" * 300_000}}},
                "octo/quiet": {"pullRequests": [{"number": 5, "headRefName": "feature/q", "checks": CHECKS[:1]}]},
                "octo/broken": {"pullRequests": [{"number": 3, "headRefName": "x",
                                                  "updatedAt": "2026-01-01T00:00:00Z"}]},
            },
        },
        OTHER: {"viewer": "octo", "repos": {"octo/widgets": widgets}},
    }}


class Repos:
    """The working folders under `root`: clones of the stand-in's repositories (remote and branch
    set, one commit), a plain folder, a repository without remote, a file."""

    def __init__(self, root: Path, env: dict):
        self.root = root
        self.env = env
        root.mkdir(parents=True, exist_ok=True)
        self.widgets = self.repo("widgets", "octo/widgets", "feature/x")
        self.lonely = self.repo("lonely", "octo/widgets", "lonely/branch")
        self.slow = self.repo("slow", "octo/slow", "feature/slow")
        self.huge = self.repo("huge", "octo/huge", "feature/huge")
        self.broken = self.repo("broken", "octo/broken", "x")
        self.quiet = self.repo("quiet", "octo/quiet", "feature/q")
        self.noremote = self.repo("noremote", None, "main")
        self.plain = root / "plain"
        self.plain.mkdir()
        self.file = root / "file.txt"
        self.file.write_text("not a folder\n")

    def git(self, *args, cwd):
        subprocess.run([REAL_GIT, *args], cwd=cwd, env=self.env, check=True, capture_output=True)

    def repo(self, name, remote, branch):
        path = self.root / name
        path.mkdir()
        self.git("init", "-q", "-b", branch, cwd=path)
        if remote:
            self.git("remote", "add", "origin", f"https://{HOST}/{remote}.git", cwd=path)
        self.git("-c", "user.name=Tess", "-c", "user.email=tess@example.org", "commit", "-q", "--allow-empty",
                 "-m", "init", cwd=path)
        return path


def git_env(home: headless.Home):
    return home.env({"GIT_CONFIG_NOSYSTEM": "1"})


class Program:
    """One headless program with `roots` granted in the code workspace and gh pointed at `fake`."""

    def __init__(self, fake: FakeGitHub, roots=(), config_dir=None, path=None, home=None, dialogs=None):
        self.home = home or headless.Home()
        if path is not None:
            (self.home.home / ".profile").write_text(f'export PATH="{path}"\n')
        env = dict(fake.gh_env(HOST, config_dir), AMBREL_TEST_GITHUB_HOST=HOST, SHELL="/bin/bash",
                   GIT_CONFIG_NOSYSTEM="1", AMBREL_HEADLESS_DIALOGS=json.dumps([str(r) for r in (dialogs or roots)]))
        if path is not None:
            env["PATH"] = path  # the program merges its own PATH after the login shell's
        self.s = headless.Session(home=self.home, extra_env=env)
        for _ in roots:
            self.grant()

    def grant(self):
        got = self.s.call("zorivu_pick_folder", {"scope": "code"})
        assert "ok" in got, got

    def call(self, cmd, args, timeout=90):
        return self.s.call(cmd, args, timeout=timeout)

    def ok(self, cmd, args, timeout=90):
        return self.s.ok(cmd, args, timeout=timeout)

    def err(self, cmd, args, timeout=90):
        return self.s.err(cmd, args, timeout=timeout)

    def close(self) -> str:
        """Ends the program; answers its standard error."""
        self.s.close()
        return self.s.stderr


def without_pr(state, folder, message):
    return {"state": state, "folder": str(Path(folder).resolve()), "message": message, "checks": [], "checksOmitted": 0,
            "reviewThreads": [], "openThreadCount": 0, "reviewThreadsComplete": True, "conversation": [],
            "notes": []}


def run_gh(fake, home: headless.Home, args, cwd, config_dir=None):
    """gh itself with the program's environment, for texts the program passes on."""
    env = home.env(dict(fake.gh_env(HOST, config_dir), GH_PROMPT_DISABLED="1", GH_NO_UPDATE_NOTIFIER="1",
                        NO_COLOR="1", CLICOLOR="0", GIT_CONFIG_NOSYSTEM="1"))
    return subprocess.run(["gh", *args], cwd=cwd, env=env, capture_output=True, text=True, timeout=60)


def keys(value):
    return list(value.keys())


def processes_in(folder: Path):
    """Processes whose working folder is `folder`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/cwd") == str(folder):
                found.append(pid)
        except OSError:
            pass
    return found


def assert_no_trace(test, program, tokens):
    """Ends the program; none of `tokens` is in its standard error or any file of its home."""
    stderr = program.close()
    for token in tokens:
        test.assertNotIn(token, stderr)
        for path in program.home.root.rglob("*"):
            if path.is_file() and not path.is_symlink():
                test.assertNotIn(token.encode(), path.read_bytes(), path)


LIST_FIELDS = "number,title,url,isDraft,headRefName,updatedAt,author,reviewDecision"


class StandInCase(unittest.TestCase):
    """A stand-in, a home with the repositories in G, and the program that start() makes."""

    @classmethod
    def setUpClass(cls):
        cls.fake = FakeGitHub(fixture()).start()
        cls.home = headless.Home()
        cls.repos = Repos(cls.home.root / "G", git_env(cls.home))
        cls.start()

    @classmethod
    def tearDownClass(cls):
        cls.p.close()
        cls.home.cleanup()
        cls.fake.stop()


class GitHubCommands(StandInCase):
    @classmethod
    def start(cls):
        cls.p = Program(cls.fake, [cls.repos.root], home=cls.home)
        # The 15 s limit runs beside the other tests: posted now, answered at the end.
        cls.slow_calls = (cls.p.s.post("code_gh_pr_status", {"cwd": str(cls.repos.slow)}),
                          cls.p.s.post("code_gh_pr_agent_status", {"folder": str(cls.repos.slow)}))

    @needs("code_gh_pr_status")
    def test_pr_status(self):
        got = self.p.ok("code_gh_pr_status", {"cwd": str(self.repos.widgets)})
        self.assertEqual(got, {"number": 42, "title": "Fix the widget", "url": pr_url(42), "state": "open",
                               "ci": "failure", "additions": 10, "deletions": 2, "baseRefName": "main"})
        self.assertEqual(keys(got), ["number", "title", "url", "state", "ci", "additions", "deletions",
                                     "baseRefName"])
        # No pull request for the branch, and a repository without remotes: null.
        self.assertIsNone(self.p.ok("code_gh_pr_status", {"cwd": str(self.repos.lonely)}))
        self.assertIsNone(self.p.ok("code_gh_pr_status", {"cwd": str(self.repos.noremote)}))

    @needs("code_gh_pr_status")
    def test_pr_status_error_records(self):
        expected_plain = run_gh(self.fake, self.home, ["pr", "view", "--json", "number"], self.repos.plain)
        first = next(line.strip() for line in expected_plain.stderr.splitlines() if line.strip())
        cases = [
            (self.repos.plain, {"code": "ghFailed", "message": f"gh-Fehler: {first}"}),
            (self.repos.file, {"code": "ghFailed", "message": "Das Arbeitsverzeichnis ist kein Ordner."}),
            (self.home.root, {"code": "ghFailed", "message": OUTSIDE}),
        ]
        for folder, record in cases:
            with self.subTest(folder=folder.name):
                got = self.p.err("code_gh_pr_status", {"cwd": str(folder)})
                self.assertEqual(got, record)
                self.assertEqual(keys(got), ["code", "message"])

    @needs("code_gh_pr_status")
    def test_cut_answer_status(self):
        got = self.p.err("code_gh_pr_status", {"cwd": str(self.repos.huge)})
        self.assertEqual(got["code"], "ghFailed")
        self.assertTrue(got["message"].startswith("gh-Antwort unlesbar: "), got)

    @needs("code_gh_link_preview")
    def test_cut_answer_preview(self):
        self.assertEqual(self.p.ok("code_gh_link_preview", {"owner": "octo", "repo": "huge", "kind": "issue",
                                                             "number": 1}), {"state": "failed", "item": None})

    @needs("code_gh_pr_agent_status")
    def test_agent_threads_unreadable(self):
        got = self.p.ok("code_gh_pr_agent_status", {"folder": str(self.repos.quiet)})
        query = run_gh(self.fake, self.home, ["api", "graphql", "--hostname", HOST, "-f", "query={viewer{login}}",
                                              "-f", "owner=octo", "-f", "name=quiet"], self.repos.quiet)
        reason = next(line.strip() for line in query.stderr.splitlines() if line.strip())
        self.assertEqual(got["state"], "ok")
        self.assertEqual(got["notes"], [f"Review threads could not be read: {reason}"])
        self.assertEqual([c["name"] for c in got["checks"]], ["lint"])
        self.assertEqual((got["reviewThreads"], got["conversation"], got["openThreadCount"],
                          got["reviewThreadsComplete"]), ([], [], 0, False))
        self.assertNotIn("viewerLogin", got)

    @needs("code_gh_pr_agent_status")
    def test_cut_answer_agent(self):
        agent = self.p.ok("code_gh_pr_agent_status", {"folder": str(self.repos.huge)})
        self.assertEqual(agent["state"], "failed")
        self.assertTrue(agent["message"].startswith("gh answered with unreadable JSON: "), agent)

    @needs("code_gh_link_preview")
    def test_link_previews(self):
        def preview(kind, number, owner="octo", repo="widgets"):
            return self.p.ok("code_gh_link_preview", {"owner": owner, "repo": repo, "kind": kind, "number": number})

        pull = preview("pull", 42)
        self.assertEqual(keys(pull), ["state", "item"])
        self.assertEqual(pull["state"], "ok")
        self.assertEqual(pull["item"], {
            "number": 42, "title": "Fix the widget", "url": pr_url(42), "state": "open", "stateReason": "",
            "draft": False, "merged": False, "authorLogin": "octo", "authorAvatarUrl": "https://avatars.test/u/1",
            "updatedAt": "2026-01-02T00:00:00Z", "closedAt": None, "mergedAt": None, "additions": 10,
            "deletions": 2, "changedFiles": 3, "comments": 1})
        self.assertEqual(keys(pull["item"]), ["number", "title", "url", "state", "stateReason", "draft", "merged",
                                              "authorLogin", "authorAvatarUrl", "updatedAt", "closedAt", "mergedAt",
                                              "additions", "deletions", "changedFiles", "comments"])
        issue = preview("issue", 7)
        self.assertEqual(issue["item"], {
            "number": 7, "title": "Crash", "url": f"https://{HOST}/octo/widgets/issues/7", "state": "closed",
            "stateReason": "completed", "draft": False, "merged": False, "authorLogin": "", "authorAvatarUrl": "",
            "updatedAt": "2026-01-04T00:00:00Z", "closedAt": "2026-01-04T00:00:00Z", "mergedAt": None,
            "additions": 0, "deletions": 0, "changedFiles": 0, "comments": 4_294_967_295})
        self.assertEqual(preview("pull", 999), {"state": "notFound", "item": None})
        self.assertEqual(preview("pull", 1, repo="secret"), {"state": "notFound", "item": None})
        paths = [r["path"] for r in self.fake.requests() if r["method"] == "GET"]
        for path in ("/api/v3/repos/octo/widgets/pulls/42", "/api/v3/repos/octo/widgets/issues/7"):
            self.assertIn(path, paths)

    @needs("code_gh_link_preview")
    def test_link_reference_checks(self):
        before = len(self.fake.requests())
        cases = [
            ({"owner": "-bad", "repo": "widgets", "kind": "pull", "number": 1}, "Ungültiger GitHub-Verweis."),
            ({"owner": "octo", "repo": "..", "kind": "pull", "number": 1}, "Ungültiger GitHub-Verweis."),
            ({"owner": "o" * 40, "repo": "widgets", "kind": "pull", "number": 1}, "Ungültiger GitHub-Verweis."),
            ({"owner": "bad-", "repo": "widgets", "kind": "pull", "number": 0}, "Ungültiger GitHub-Verweis."),
            ({"owner": "octo", "repo": "widgets", "kind": "pull", "number": 0}, "Ungültige Nummer."),
            ({"owner": "octo", "repo": "widgets", "kind": "pull", "number": 1_000_000_001}, "Ungültige Nummer."),
            ({"owner": "octo", "repo": "widgets", "kind": "pr", "number": 1}, "Unbekannte Art des Verweises."),
            ({"owner": "octo", "repo": "widgets", "kind": "Issue", "number": 1}, "Unbekannte Art des Verweises."),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                self.assertEqual(self.p.err("code_gh_link_preview", args), text)
        self.assertEqual(self.fake.requests()[before:], [])

    @needs("code_gh_pull_requests")
    def test_pull_request_list(self):
        got = self.p.ok("code_gh_pull_requests", {"cwd": str(self.repos.widgets)})
        self.assertEqual(keys(got), ["folderPath", "state", "message", "pullRequests"])
        self.assertEqual((got["folderPath"], got["state"], got["message"]),
                         (str(self.repos.widgets.resolve()), "ok", None))

        def row(n, title, head, updated, reasons, login="octo", draft=False, decision=""):
            return {"number": n, "title": title, "url": pr_url(n), "isDraft": draft, "headRefName": head,
                    "updatedAt": updated, "authorLogin": login, "reviewDecision": decision,
                    "repository": "octo/widgets", "reasons": reasons}

        self.assertEqual(got["pullRequests"], [
            row(43, "Review me", "alice/feat", "2026-01-05T00:00:00Z", ["reviewRequested"], login="alice"),
            row(44, "Work in progress", "wip", "2026-01-03T00:00:00Z", ["authored"], draft=True,
                decision="REVIEW_REQUIRED"),
            row(46, "Same time", "alice/two", "2026-01-03T00:00:00Z", ["reviewRequested"], login="alice"),
            row(42, "Fix the widget", "feature/x", "2026-01-02T00:00:00Z", ["authored", "reviewRequested"],
                decision="CHANGES_REQUESTED"),
        ])
        self.assertEqual(keys(got["pullRequests"][0]), ["number", "title", "url", "isDraft", "headRefName",
                                                         "updatedAt", "authorLogin", "reviewDecision", "repository",
                                                         "reasons"])
        searches = [r["variables"]["q"] for r in self.fake.requests() if r.get("operation") == "PullRequestSearch"]
        self.assertIn("author:@me repo:octo/widgets state:open type:pr", searches)
        self.assertIn("review-requested:@me repo:octo/widgets state:open type:pr", searches)

    @needs("code_gh_pull_requests")
    def test_pull_request_list_failures(self):
        broken = run_gh(self.fake, self.home, ["pr", "list", "--state", "open", "--limit", "30", "--search",
                                    "review-requested:@me", "--json", LIST_FIELDS], self.repos.broken)
        self.assertNotEqual(broken.returncode, 0)
        cases = [
            (self.repos.broken, "failed", broken.stderr.strip()[:500]),
            (self.repos.noremote, "noRemote", None),
            (self.repos.plain, "notARepository", None),
            (self.repos.huge, "failed", "Die Antwort von gh konnte nicht gelesen werden."),
        ]
        for folder, state, message in cases:
            with self.subTest(folder=folder.name):
                got = self.p.ok("code_gh_pull_requests", {"cwd": str(folder)})
                self.assertEqual(got, {"folderPath": str(folder.resolve()), "state": state, "message": message,
                                       "pullRequests": []})
        self.assertEqual(self.p.err("code_gh_pull_requests", {"cwd": str(self.repos.file)}),
                         "Das Arbeitsverzeichnis ist kein Ordner.")

    @needs("code_gh_pr_agent_status")
    def test_agent_status(self):
        before = len(self.fake.requests())
        got = self.p.ok("code_gh_pr_agent_status", {"folder": str(self.repos.widgets)})
        self.assertEqual(keys(got), ["state", "folder", "pullRequest", "checks", "checksOmitted", "reviewThreads",
                                     "openThreadCount", "reviewThreadsComplete", "conversation", "viewerLogin",
                                     "notes"])
        self.assertEqual((got["state"], got["folder"], got["notes"]), ("ok", str(self.repos.widgets.resolve()), []))
        self.assertEqual(got["pullRequest"], {
            "number": 42, "url": pr_url(42), "title": "Fix the widget", "author": "octo", "state": "open",
            "draft": False, "mergeable": "mergeable", "mergeState": "clean", "reviewDecision": "changes_requested",
            "baseRefName": "main", "headRefName": "feature/x"})
        self.assertEqual(keys(got["pullRequest"]), ["number", "url", "title", "author", "state", "draft",
                                                    "mergeable", "mergeState", "reviewDecision", "baseRefName",
                                                    "headRefName"])

        def check(name, verdict, url=None, workflow="CI", status="completed", conclusion="failure", **log):
            c = {"name": name}
            if workflow:
                c["workflow"] = workflow
            c["status"] = status
            if conclusion:
                c["conclusion"] = conclusion
            c["verdict"] = verdict
            if url:
                c["url"] = url
            c.update(log)
            return c

        checks = got["checks"]
        not_available = checks[3].get("logNote", "")
        self.assertEqual(checks, [
            check("elsewhere", "failure", job_url(99, run=9, host=OTHER)),
            check("build", "failure", job_url(71), logTail=["line one", "boom: expected 3, got 4"]),
            check("ext/ci", "failure", "https://ci.test/builds/1", workflow=None),
            check("test", "failure", job_url(72), logNote=not_available),
            check("docs", "failure", job_url(73, run=6), logNote="The failed steps logged nothing."),
            check("package", "failure", job_url(74, run=7)),
            check("deploy", "pending", job_url(75), workflow=None, status="in_progress", conclusion=None),
            check("lint", "success", job_url(70), conclusion="success"),
            check("stale", "none", workflow=None, conclusion="stale"),
        ])
        self.assertTrue(not_available.startswith("The log is not available: "), not_available)
        self.assertIn("404", not_available)
        self.assertEqual(got["checksOmitted"], 0)
        # Three log reads, in list order; the fourth job and the other host are left alone.
        # (the time-limit calls of setUpClass may still be asking for their own repository)
        new = [r for r in self.fake.requests()[before:] if (r.get("variables") or {}).get("repo") != "slow"]
        jobs = [r["path"].rsplit("/", 1)[1] for r in new if "/actions/jobs/" in r["path"]]
        self.assertEqual(jobs, ["71", "72", "73"])
        self.assertEqual({r["host"] for r in new}, {HOST})
        self.assertEqual([r.get("operation") for r in new if r["path"] == "/api/graphql"],
                         ["PullRequestForBranch", None])
        graphql = [r for r in new if r["path"] == "/api/graphql"][-1]
        self.assertEqual(graphql["variables"], {"owner": "octo", "name": "widgets", "number": 42})

        inline = [{"id": 100 + i, "kind": "inline", "author": "rev", "authorType": "User",
                   "authorAssociation": "member", "url": f"{pr_url(42)}#c{100 + i}", "body": f"c{i}",
                   "truncated": False} for i in (1, 5, 6, 7)]
        self.assertEqual(got["reviewThreads"], [
            {"path": "src/a.c", "line": 12, "outdated": False, "comments": inline, "commentsOmitted": 3},
            {"path": "README.md", "line": 5, "outdated": True,
             "comments": [{"kind": "inline", "author": "ghost", "authorType": "User", "authorAssociation": "none",
                           "url": "u3", "body": "x" * 600 + "…", "truncated": True}], "commentsOmitted": 0},
        ])
        self.assertEqual(keys(got["reviewThreads"][0]), ["path", "line", "outdated", "comments", "commentsOmitted"])
        self.assertEqual(keys(got["reviewThreads"][0]["comments"][0]),
                         ["id", "kind", "author", "authorType", "authorAssociation", "url", "body", "truncated"])
        self.assertEqual((got["openThreadCount"], got["reviewThreadsComplete"], got["viewerLogin"]), (2, True, "octo"))
        self.assertEqual(got["conversation"], [
            {"id": 303, "kind": "review", "author": "rev", "authorType": "User", "authorAssociation": "member",
             "reviewState": "changes_requested", "url": f"{pr_url(42)}#c303", "body": "please fix",
             "truncated": False},
            {"id": 401, "kind": "comment", "author": "ci-bot", "authorType": "Bot", "authorAssociation": "none",
             "url": f"{pr_url(42)}#c401", "body": "first", "truncated": False},
        ])

    @needs("code_gh_pr_agent_status")
    def test_agent_without_pull_request(self):
        cases = [
            (self.repos.lonely, "noPullRequest", 'The branch "lonely/branch" has no pull request.'),
            (self.repos.plain, "notARepository",
             "The folder is not a git repository, so there is no branch and no pull request."),
            (self.repos.noremote, "noGitHubRemote",
             "The repository has no remote on a GitHub host gh knows, so there is no pull request to read."),
        ]
        for folder, state, message in cases:
            with self.subTest(folder=folder.name):
                got = self.p.ok("code_gh_pr_agent_status", {"folder": str(folder)})
                self.assertEqual(got, without_pr(state, folder, message))
                self.assertEqual(keys(got), keys(without_pr(state, folder, message)))
        self.assertEqual(self.p.err("code_gh_pr_agent_status", {"folder": str(self.repos.file)}),
                         "Das Arbeitsverzeichnis ist kein Ordner.")

    @needs("code_dev_tools")
    def test_dev_tools(self):
        path = "/usr/local/bin:/usr/bin:/bin"
        gh, git = shutil.which("gh", path=path), shutil.which("git", path=path)
        got = self.p.ok("code_dev_tools", {"names": ["gh", "git", "no-such-tool-xyz", "../bin/sh", ".hidden", "",
                                                     "a b", "gh"]})
        self.assertEqual(got, [
            {"name": "gh", "available": True, "path": gh},
            {"name": "git", "available": True, "path": git},
            {"name": "no-such-tool-xyz", "available": False, "path": None},
            {"name": "gh", "available": True, "path": gh},
        ])
        self.assertEqual(keys(got[0]), ["name", "available", "path"])

    @needs("code_gh_pr_status")
    def test_zz_time_limit_status(self):
        status = self.p.s.answer(self.slow_calls[0], timeout=60)
        self.assertEqual(status.get("err"), {"code": "ghFailed", "message": TIME_LIMIT})
        # gh's process group is gone with it (the killed processes end a moment after the answer).
        self.assertTrue(headless.wait_until(lambda: processes_in(self.repos.slow) == [], 10),
                        processes_in(self.repos.slow))

    @needs("code_gh_pr_agent_status")
    def test_zz_time_limit_agent(self):
        agent = self.p.s.answer(self.slow_calls[1], timeout=60)
        self.assertEqual(agent.get("ok"), without_pr("failed", self.repos.slow, TIME_LIMIT))
        self.assertTrue(headless.wait_until(lambda: processes_in(self.repos.slow) == [], 10),
                        processes_in(self.repos.slow))

    def test_zzz_no_token_in_the_program(self):
        assert_no_trace(self, self.p, [h.token for h in self.fake.hosts.values()])

    def test_zz_only_the_stand_in_host(self):
        hosts = {r["host"] for r in self.fake.requests()}
        self.assertLessEqual(hosts, {HOST})
        self.assertTrue(all(r["auth"] for r in self.fake.requests()))


class RefusedToken(StandInCase):
    """gh whose token the host refuses, and no trace of that token in the program."""

    @classmethod
    def start(cls):
        cls.config = cls.fake.write_config(cls.fake.folder / "refused")
        (cls.config / "hosts.yml").write_text(f"{HOST}:\n    oauth_token: refused-{os.urandom(8).hex()}\n"
                                              "    user: octo\n")
        cls.p = Program(cls.fake, [cls.repos.root], config_dir=cls.config, home=cls.home)

    @needs("code_gh_link_preview")
    def test_refused_token_preview(self):
        self.assertEqual(self.p.ok("code_gh_link_preview", {"owner": "octo", "repo": "widgets", "kind": "pull",
                                                             "number": 42}), {"state": "notAuthenticated", "item": None})

    @needs("code_gh_pull_requests")
    def test_refused_token_list(self):
        before = len(self.fake.requests())
        self.assertEqual(self.p.ok("code_gh_pull_requests", {"cwd": str(self.repos.widgets)}),
                         {"folderPath": str(self.repos.widgets.resolve()), "state": "notAuthenticated",
                          "message": None, "pullRequests": []})
        # The list stops after the first refused query.
        searches = [r for r in self.fake.requests()[before:] if r.get("operation") == "PullRequestSearch"]
        self.assertEqual(len(searches), 1)

    @needs("code_gh_pr_agent_status")
    def test_refused_token_agent(self):
        message = ("gh is installed but not signed in to GitHub, or its token was rejected. The user can sign in "
                   "with `gh auth login` in their own terminal. Do not run it yourself: it is interactive.")
        self.assertEqual(self.p.ok("code_gh_pr_agent_status", {"folder": str(self.repos.widgets)}),
                         without_pr("notAuthenticated", self.repos.widgets, message))

    def test_zz_no_token_in_the_program(self):
        token = (self.config / "hosts.yml").read_text().split("oauth_token: ")[1].split()[0]
        assert_no_trace(self, self.p, [token])


class GhMissing(StandInCase):
    """No gh on the PATH the program imports from the login shell."""

    @classmethod
    def start(cls):
        cls.bin = cls.home.root / "bin-without-gh"
        cls.bin.mkdir()
        for tool in ("git", "sh", "bash", "env", "cat"):
            found = shutil.which(tool, path="/usr/bin:/bin")
            if found:
                (cls.bin / tool).symlink_to(found)
        cls.p = Program(cls.fake, [cls.repos.root], path=str(cls.bin), home=cls.home)
        cls.w = str(cls.repos.widgets)

    @needs("code_gh_pr_status")
    def test_status(self):
        self.assertEqual(self.p.err("code_gh_pr_status", {"cwd": self.w}), {
            "code": "ghUnavailable", "message": "Die GitHub-CLI (gh) ist nicht installiert oder nicht im PATH gefunden."})
        # Before the folder is looked at.
        self.assertEqual(self.p.err("code_gh_pr_status", {"cwd": str(self.repos.file)})["code"], "ghUnavailable")

    @needs("code_gh_link_preview")
    def test_preview(self):
        self.assertEqual(self.p.ok("code_gh_link_preview", {"owner": "octo", "repo": "widgets", "kind": "issue",
                                                             "number": 7}), {"state": "ghMissing", "item": None})

    @needs("code_gh_pull_requests")
    def test_list(self):
        self.assertEqual(self.p.ok("code_gh_pull_requests", {"cwd": self.w}),
                         {"folderPath": str(self.repos.widgets.resolve()), "state": "ghMissing", "message": None,
                          "pullRequests": []})

    @needs("code_gh_pr_agent_status")
    def test_agent(self):
        self.assertEqual(self.p.ok("code_gh_pr_agent_status", {"folder": self.w}), without_pr(
            "ghMissing", self.repos.widgets,
            "The GitHub CLI (gh) is not installed on this machine, so the app cannot read pull request or CI status. "
            "Tell the user if they need it."))

    @needs("code_dev_tools")
    def test_tools(self):
        self.assertEqual(self.p.ok("code_dev_tools", {"names": ["gh", "git"]}), [
            {"name": "gh", "available": False, "path": None},
            {"name": "git", "available": True, "path": str(self.bin / "git")}])

    def test_zz_nothing_asked(self):
        self.assertEqual(self.fake.requests(), [])


class FolderChoice(StandInCase):
    """code_gh_pr_agent_status without `folder`: the granted roots decide."""

    @classmethod
    def start(cls):
        # Started without roots; each grant() takes the next folder of the dialog script.
        cls.p = Program(cls.fake, home=cls.home, dialogs=[cls.repos.widgets, cls.repos.plain, cls.repos.lonely])

    @needs("code_gh_pr_agent_status")
    def test_roots_decide(self):
        self.assertEqual(self.p.err("code_gh_pr_agent_status", {}),
                         "No project folder is shared with Code, so there is no branch to look up.")
        self.p.grant()
        self.p.grant()
        # Of a repository and a plain folder, the repository is taken; blanks count as no folder.
        for args in ({}, {"folder": "   "}, {"folder": None}):
            with self.subTest(args=args):
                got = self.p.ok("code_gh_pr_agent_status", args)
                self.assertEqual((got["state"], got["folder"]), ("ok", str(self.repos.widgets.resolve())))
        self.p.grant()
        message = self.p.err("code_gh_pr_agent_status", {})
        roots = [str(self.repos.widgets), str(self.repos.plain), str(self.repos.lonely)]
        listed = message.removeprefix("Several shared folders could hold the branch (").removesuffix(
            "). Pass `folder` with the one you mean.")
        self.assertNotEqual(listed, message)
        self.assertEqual(sorted(listed.split(", ")), sorted(roots))


if __name__ == "__main__":
    if shutil.which("gh") is None or shutil.which("openssl") is None:
        print("gh or openssl is missing (tools/install-deps installs them)", file=sys.stderr)
        sys.exit(headless.SKIPPED)
    headless.unittest_main()
