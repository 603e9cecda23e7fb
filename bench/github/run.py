#!/usr/bin/python3
"""bench/github: the GitHub commands through `ambrel-desktop --headless` and the real gh against
the loopback GitHub stand-in (tests/github/fake_github), beside a shell doing the same gh work,
in one run (sides alternating, medians):

  1. code_gh_pull_requests (30 authored and 30 review-requested rows), against the same two
     `gh pr list` runs from a shell (the bare process work: a jq start-up alone costs more than
     our merge of 60 rows);                                                          target <= 1.2x
  2. code_gh_pr_agent_status of a pull request with three failed jobs, against its five gh
     commands run one after another from a shell;                                   target <= 1.2x
  3. with a fake gh that prints two recorded 30-row answers, 200 code_gh_pull_requests calls in
     one headless run, against a shell loop running that fake twice per call and one
     `jq -s` over all the loop's answers merging each call's pair
     (`add | unique_by(.url) | sort_by(.updatedAt) | reverse`);                      target <= 1.3x

    bench/github/run.py [--bin build/bin/ambrel-desktop] [--repeat 7] [--calls 200]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "tests" / "github" / "fake_github"))
import headless  # noqa: E402
from server import FakeGitHub  # noqa: E402

HOST = "github.test"
FIELDS = "number,title,url,isDraft,headRefName,updatedAt,author,reviewDecision"
VIEW_FIELDS = ("number,title,url,state,isDraft,mergeable,mergeStateStatus,reviewDecision,baseRefName,headRefName,"
               "author,statusCheckRollup")
QUERY = ("query($owner:String!,$name:String!,$number:Int!){viewer{login} repository(owner:$owner,name:$name)"
         "{pullRequest(number:$number){reviewThreads(first:100){totalCount nodes{isResolved isOutdated path line "
         "originalLine comments(first:50){totalCount nodes{databaseId author{__typename login} authorAssociation "
         "body url}}}} reviews(last:30){nodes{databaseId state author{__typename login} authorAssociation body url}} "
         "comments(last:30){nodes{databaseId author{__typename login} authorAssociation body url}}}}}")
JOBS = (71, 72, 73)
MERGE = "add | unique_by(.url) | sort_by(.updatedAt) | reverse"


def fixture():
    prs = [{"number": 1, "title": "Agent view", "headRefName": "feature/x", "mergeable": "MERGEABLE",
            "checks": [{"name": f"job{j}", "workflowName": "CI", "status": "COMPLETED", "conclusion": "FAILURE",
                        "detailsUrl": f"https://{HOST}/octo/widgets/actions/runs/{j}/job/{j}"} for j in JOBS]
            + [{"name": f"ok{i}", "status": "COMPLETED", "conclusion": "SUCCESS"} for i in range(10)],
            "reviewThreads": {"nodes": [{"isResolved": False, "path": f"f{i}.c", "line": i + 1, "comments": {
                "nodes": [{"databaseId": i * 10 + c, "author": {"__typename": "User", "login": "rev"},
                           "authorAssociation": "MEMBER", "body": "please look " * 8, "url": "u"} for c in range(3)]}}
                for i in range(10)]},
            "reviews": {"nodes": [{"databaseId": 900, "state": "COMMENTED", "body": "ok", "author": {"login": "rev"}}]},
            "comments": {"nodes": [{"databaseId": 901 + i, "body": f"comment {i}", "author": {"login": "a"}}
                                   for i in range(20)]}}]
    for n in range(2, 62):
        pr = {"number": n, "title": f"Change {n}", "headRefName": f"b{n}",
              "updatedAt": f"2026-01-{1 + n % 28:02}T{n % 24:02}:00:00Z"}
        if n >= 32:
            pr.update(author={"__typename": "User", "login": "alice"}, reviewRequests=["octo"])
        prs.append(pr)
    jobs = {str(j): {"run_id": j, "name": f"job{j}", "steps": [{"name": "Set up"}, {"name": "Test", "conclusion":
                     "failure"}], "log": "".join(f"2026-01-01T00:00:{i % 60:02}.0000000Z line {i}\n"
                                                 for i in range(200))} for j in JOBS}
    return {"hosts": {HOST: {"viewer": "octo", "repos": {"octo/widgets": {"pullRequests": prs, "jobs": jobs}}}}}


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def shell(script, cwd, env):
    subprocess.run(["/bin/bash", "-c", script], cwd=cwd, env=env, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def ok(session, cmd, args):
    msg = session.call(cmd, args, timeout=600)
    if "err" in msg:
        sys.exit(f"{cmd}: {msg['err']}")
    return msg["ok"]


def report(label, ours, theirs, target):
    r = statistics.median(ours) / statistics.median(theirs)
    print(f"{label:<52} ours {statistics.median(ours) * 1000:9.1f} ms   shell {statistics.median(theirs) * 1000:9.1f} ms"
          f"   ratio {r:5.2f}x (target <= {target}x)", flush=True)


def quoted(text):
    return "'" + text.replace("'", "'\\''") + "'"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build/bin/ambrel-desktop")
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--calls", type=int, default=200)
    opts = ap.parse_args()
    os.environ["AMBREL_BIN"] = os.path.abspath(opts.bin)
    for tool in ("gh", "jq", "git", "openssl"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing (tools/install-deps installs it)")
    home = headless.Home()
    fake = FakeGitHub(fixture()).start()
    try:
        repo = home.root / "widgets"
        repo.mkdir()
        genv = home.env({"GIT_CONFIG_NOSYSTEM": "1"})
        for args in (["init", "-q", "-b", "feature/x"], ["remote", "add", "origin", f"https://{HOST}/octo/widgets.git"],
                     ["-c", "user.name=B", "-c", "user.email=b@example.org", "commit", "-q", "--allow-empty", "-m", "i"]):
            subprocess.run(["git", *args], cwd=repo, env=genv, check=True)
        gh_env = dict(fake.gh_env(HOST), GH_PROMPT_DISABLED="1", GH_NO_UPDATE_NOTIFIER="1", NO_COLOR="1", CLICOLOR="0")
        env = dict(gh_env, AMBREL_TEST_GITHUB_HOST=HOST, GIT_CONFIG_NOSYSTEM="1",
                   AMBREL_HEADLESS_DIALOGS=json.dumps([str(repo)]))
        shell_env = home.env(dict(gh_env, GIT_CONFIG_NOSYSTEM="1"))

        lists = (f"gh pr list --state open --limit 30 --author @me --json {FIELDS} > /dev/null && "
                 f"gh pr list --state open --limit 30 --search review-requested:@me --json {FIELDS} > /dev/null")
        five = " && ".join([f"gh pr view --json {VIEW_FIELDS} > /dev/null"]
                           + [f"gh run view --job {j} --log-failed -R octo/widgets > /dev/null" for j in JOBS]
                           + [f"gh api graphql --hostname {HOST} -f query={quoted(QUERY)} -f owner=octo -f name=widgets "
                              "-F number=1 > /dev/null"])

        s = headless.Session(home=home, extra_env=env)
        ok(s, "zorivu_pick_folder", {"scope": "code"})
        listed = ok(s, "code_gh_pull_requests", {"cwd": str(repo)})
        if listed["state"] != "ok" or len(listed["pullRequests"]) != 60:
            sys.exit(f"unexpected list answer: {json.dumps(listed)[:400]}")
        agent = ok(s, "code_gh_pr_agent_status", {"folder": str(repo)})
        if agent["state"] != "ok" or sum("logTail" in c for c in agent["checks"]) != 3:
            sys.exit(f"unexpected agent answer: {json.dumps(agent)[:400]}")
        shell(lists, repo, shell_env)
        shell(five, repo, shell_env)

        ours_list, theirs_list, ours_agent, theirs_agent = [], [], [], []
        for _ in range(opts.repeat):
            ours_list.append(timed(lambda: ok(s, "code_gh_pull_requests", {"cwd": str(repo)})))
            theirs_list.append(timed(lambda: shell(lists, repo, shell_env)))
            ours_agent.append(timed(lambda: ok(s, "code_gh_pr_agent_status", {"folder": str(repo)})))
            theirs_agent.append(timed(lambda: shell(five, repo, shell_env)))
        s.close()
        report("pull-request list (2 gh pr list)", ours_list, theirs_list, 1.2)
        report("agent status, 3 failed jobs (5 gh commands)", ours_agent, theirs_agent, 1.2)

        # A fake gh that prints two recorded 30-row answers.
        recorded = home.root / "recorded"
        recorded.mkdir()
        for name, flag in (("authored", "--author"), ("review", "--search")):
            run = subprocess.run(["gh", "pr", "list", "--state", "open", "--limit", "30", flag,
                                  "@me" if flag == "--author" else "review-requested:@me", "--json", FIELDS],
                                 cwd=repo, env=shell_env, check=True, capture_output=True)
            (recorded / f"{name}.json").write_bytes(run.stdout)
        fake_bin = home.root / "fake-bin"
        fake_bin.mkdir()
        fake_gh = fake_bin / "gh"
        fake_gh.write_text("#!/bin/sh\n"
                           f'for a in "$@"; do [ "$a" = --author ] && exec cat {recorded}/authored.json; done\n'
                           f"exec cat {recorded}/review.json\n")
        fake_gh.chmod(0o755)
        (home.home / ".profile").write_text(f'export PATH="{fake_bin}:$PATH"\n')
        # One jq for all calls: a jq start-up per call would cost more than the whole call on our side.
        loop = (f"for i in $(seq {opts.calls}); do {fake_gh} pr list --author @me; {fake_gh} pr list --search "
                f"review-requested:@me; done | jq -s '[range(0; length; 2) as $i | .[$i:$i + 2] | {MERGE}] | "
                f"if length == {opts.calls} and all(length == 60) then . else error(\"merged\") end' > /dev/null")
        ours_many, theirs_many = [], []
        s = headless.Session(home=home, extra_env=env)
        ok(s, "zorivu_pick_folder", {"scope": "code"})
        if len(ok(s, "code_gh_pull_requests", {"cwd": str(repo)})["pullRequests"]) != 60:
            sys.exit("the fake gh was not used")

        def many():
            for _ in range(opts.calls):  # one after another, as the shell loop runs them
                ok(s, "code_gh_pull_requests", {"cwd": str(repo)})

        for _ in range(opts.repeat):
            ours_many.append(timed(many))
            theirs_many.append(timed(lambda: shell(loop, repo, shell_env)))
        s.close()
        report(f"{opts.calls} list calls, fake gh (shell loop + one jq)", ours_many, theirs_many, 1.3)
    finally:
        fake.stop()
        home.cleanup()


if __name__ == "__main__":
    main()
