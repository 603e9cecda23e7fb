#!/usr/bin/python3
"""A loopback stand-in of the GitHub service for tests that run the real gh.

It is an HTTPS CONNECT proxy on 127.0.0.1: gh reaches it through HTTPS_PROXY, and for every
host of the fixture it ends the tunnel itself with a certificate of a throw-away CA made at
start (gh trusts it through SSL_CERT_FILE), then answers REST (/api/v3/…), GraphQL
(/api/graphql) and job-log downloads from the fixture's data. A tunnel to any other host is
refused. Every request is recorded: host, method, path, whether an Authorization header came.
See README.md beside this file for the fixture format and both ways to start it."""

from __future__ import annotations

import argparse
import http.server
import io
import json
import os
import re
import secrets
import shutil
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import zipfile
from pathlib import Path
from urllib.parse import unquote, urlsplit

sys.path.insert(0, str(Path(__file__).resolve().parent))
import graphql  # noqa: E402

_HOST_RULE = re.compile(r"^[a-z0-9-]+(\.[a-z0-9-]+)*\.test$")


def make_certificates(folder: Path, hosts: list[str]) -> tuple[Path, Path, Path]:
    """A throw-away CA and one server certificate naming every host; answers (ca.pem, cert, key)."""
    folder.mkdir(parents=True, exist_ok=True)
    ca_key, ca, key, csr, cert, ext = (folder / n for n in ("ca.key", "ca.pem", "server.key", "server.csr",
                                                           "server.pem", "server.ext"))
    ext.write_text("subjectAltName=" + ",".join(f"DNS:{h}" for h in hosts) + "\n"
                   "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    steps = [
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=fake-github test CA",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
        ["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key, "-out", csr, "-subj", f"/CN={hosts[0]}"],
        ["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
         "-days", "2", "-extfile", ext],
    ]
    for step in steps:
        subprocess.run([str(s) for s in step], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ca_key.unlink()
    return ca, cert, key


def _connection(value, args):
    """A connection value ({"nodes": [...], "totalCount": …} or a bare list) cut by first/last."""
    if isinstance(value, list):
        value = {"nodes": value}
    nodes = list(value.get("nodes") or [])
    out = dict(value)
    out.setdefault("totalCount", len(nodes))
    out.setdefault("pageInfo", {"hasNextPage": False, "endCursor": None, "hasPreviousPage": False,
                                "startCursor": None})
    first, last = args.get("first"), args.get("last")
    if isinstance(first, int):
        nodes = nodes[:first]
    if isinstance(last, int):
        nodes = nodes[-last:] if last else []
    out["nodes"] = nodes
    return out


_CONNECTIONS = {"reviewThreads", "reviews", "comments", "contexts", "reviewRequests", "labels", "assignees",
                "files", "commits", "latestReviews"}


class Host:
    """The data of one served host (see README.md)."""

    def __init__(self, name: str, data: dict):
        self.name = name
        self.viewer = data.get("viewer", "octo")
        self.token = data.get("token") or "fake-" + secrets.token_hex(16)
        self.rules = data.get("rules", [])
        self.repos = {}
        for full, repo in (data.get("repos") or {}).items():
            owner, _, repo_name = full.partition("/")
            self.repos[full.lower()] = self._repo(owner, repo_name, repo)

    def _repo(self, owner, name, repo):
        prs = []
        for pr in repo.get("pullRequests", []):
            p = {"__typename": "PullRequest", "state": "OPEN", "isDraft": False, "isCrossRepository": False,
                 "mergeable": "UNKNOWN", "additions": 0, "deletions": 0, "baseRefName": repo.get(
                     "defaultBranch", "main"), "updatedAt": "2026-01-01T00:00:00Z",
                 "author": {"__typename": "User", "login": self.viewer}, "reviewRequests": []}
            p.update(pr)
            p.setdefault("url", f"https://{self.name}/{owner}/{name}/pull/{p['number']}")
            p.setdefault("id", f"PR_{owner}_{name}_{p['number']}")
            p.setdefault("headRepositoryOwner", {"__typename": "User", "id": "U_" + owner, "login": owner})
            p["_repo"] = f"{owner}/{name}"
            prs.append(p)
        return {"owner": owner, "name": name, "defaultBranch": repo.get("defaultBranch", "main"),
                "pullRequests": prs, "rest": repo.get("rest", {}), "jobs": repo.get("jobs", {}),
                "runs": repo.get("runs", {})}

    # GraphQL -------------------------------------------------------------------------------

    def graphql(self, query: str, variables: dict):
        errors = []
        root = {"__root": True}

        def check_node(c):
            node = dict(c)
            if "context" in node:
                node.setdefault("__typename", "StatusContext")
            else:
                node.setdefault("__typename", "CheckRun")
                node.setdefault("checkSuite", {"workflowRun": {"workflow": {"name": c.get("workflowName")}}
                                               if c.get("workflowName") else None})
            return node

        def lookup(obj, name, args):
            if obj.get("__root"):
                if name == "viewer":
                    return {"__typename": "User", "login": self.viewer, "id": "U_" + self.viewer}
                if name == "repository":
                    full = f"{args.get('owner')}/{args.get('name')}"
                    repo = self.repos.get(full.lower())
                    if repo is None:
                        errors.append({"type": "NOT_FOUND", "path": ["repository"],
                                       "message": f"Could not resolve to a Repository with the name '{full}'."})
                        return None
                    return {"__typename": "Repository", "_repo": repo, "name": repo["name"],
                            "owner": {"login": repo["owner"]}, "defaultBranchRef": {"name": repo["defaultBranch"]},
                            "nameWithOwner": full}
                if name == "search":
                    return self._search(args)
                return None
            if "_repo" in obj and isinstance(obj["_repo"], dict):
                repo = obj["_repo"]
                if name == "pullRequest":
                    for pr in repo["pullRequests"]:
                        if pr["number"] == args.get("number"):
                            return pr
                    errors.append({"type": "NOT_FOUND", "path": ["repository", "pullRequest"],
                                   "message": "Could not resolve to a PullRequest with the number of "
                                              f"{args.get('number')}."})
                    return None
                if name == "pullRequests":
                    states = args.get("states")
                    found = [pr for pr in repo["pullRequests"]
                             if (args.get("headRefName") is None or pr.get("headRefName") == args["headRefName"])
                             and (not states or pr["state"] in states)]
                    return _connection(found, args)
            if obj.get("__typename") == "PullRequest" and name == "commits" and "commits" not in obj:
                checks = [check_node(c) for c in obj.get("checks", [])]
                contexts = _connection(checks, {})
                return {"totalCount": 1, "nodes": [{"commit": {"oid": "0" * 40,
                                                               "statusCheckRollup": {"contexts": contexts}}}]}
            if name == "contexts" and isinstance(obj.get(name), list):
                return _connection([check_node(c) for c in obj[name]], args)
            value = obj.get(name)
            if name == "id" and value is None and "login" in obj:
                return "U_" + str(obj["login"])
            if name in _CONNECTIONS and isinstance(value, (list, dict)):
                return _connection(value, args)
            if name == "pageInfo" and value is None:
                return {"hasNextPage": False, "endCursor": None}
            return value

        try:
            doc = graphql.parse(query)
            data = graphql.execute(doc, root, variables or {}, lookup)
        except graphql.GraphQLError as e:
            return {"errors": [{"message": f"Parse error: {e}"}]}
        answer = {"data": data}
        if errors:
            answer["errors"] = errors
        return answer

    def _search(self, args):
        words = str(args.get("query") or "").split()
        want = {}
        for w in words:
            key, _, value = w.partition(":")
            want[key] = self.viewer if value == "@me" else value
        found = []
        for repo in self.repos.values():
            if "repo" in want and want["repo"].lower() != f"{repo['owner']}/{repo['name']}".lower():
                continue
            for pr in repo["pullRequests"]:
                if "author" in want and (pr.get("author") or {}).get("login") != want["author"]:
                    continue
                if "review-requested" in want and want["review-requested"] not in pr.get("reviewRequests", []):
                    continue
                if want.get("state", "").lower() == "open" and pr["state"] != "OPEN":
                    continue
                found.append(pr)
        out = _connection(found, {"first": args.get("first")})
        out["issueCount"] = len(found)
        return out

    # REST ----------------------------------------------------------------------------------

    def rest(self, method: str, path: str):
        """Answers (status, headers, body bytes) for a path below /api/v3/."""
        m = re.match(r"^repos/([^/]+)/([^/]+)/(.*)$", path)
        repo = self.repos.get(f"{m.group(1)}/{m.group(2)}".lower()) if m else None
        if repo is None or method != "GET":
            return _json(404, {"message": "Not Found", "documentation_url": "https://docs.github.com/rest"})
        sub = m.group(3)
        if sub in repo["rest"]:
            return _json(200, repo["rest"][sub])
        jm = re.match(r"^actions/jobs/(\d+)(/logs)?$", sub)
        if jm and jm.group(1) in repo["jobs"]:
            job = repo["jobs"][jm.group(1)]
            if jm.group(2):
                return 200, {"Content-Type": "text/plain"}, job.get("log", "").encode()
            return _json(200, self._job(repo, int(jm.group(1)), job))
        if re.match(r"^actions/workflows/\d+$", sub):
            return _json(200, {"id": int(sub.rsplit("/", 1)[1]), "name": "CI", "path": ".github/workflows/ci.yml",
                               "state": "active"})
        rm = re.match(r"^actions/runs/(\d+)(/logs|/jobs|/attempts/\d+/logs)?$", sub)
        if rm:
            run_id = int(rm.group(1))
            jobs = [(int(k), j) for k, j in repo["jobs"].items() if j.get("run_id", 1) == run_id]
            if not jobs:
                return _json(404, {"message": "Not Found"})
            if rm.group(2) is None:
                return _json(200, self._run(repo, run_id, jobs))
            if rm.group(2) == "/jobs":
                body = [self._job(repo, i, j) for i, j in jobs]
                return _json(200, {"total_count": len(body), "jobs": body})
            return 200, {"Content-Type": "application/zip"}, self._run_archive(jobs)
        return _json(404, {"message": "Not Found", "documentation_url": "https://docs.github.com/rest"})

    def _job(self, repo, job_id, job):
        base = f"https://{self.name}/api/v3/repos/{repo['owner']}/{repo['name']}"
        run_id = job.get("run_id", 1)
        steps = []
        for i, step in enumerate(job.get("steps", []), 1):
            s = {"name": f"step {i}", "status": "completed", "conclusion": "success", "number": i,
                 "started_at": "2026-01-01T00:00:00Z", "completed_at": "2026-01-01T00:01:00Z"}
            s.update(step)
            steps.append(s)
        return {"id": job_id, "run_id": run_id, "run_url": f"{base}/actions/runs/{run_id}",
                "url": f"{base}/actions/jobs/{job_id}",
                "html_url": f"https://{self.name}/{repo['owner']}/{repo['name']}/actions/runs/{run_id}/job/{job_id}",
                "head_sha": "0" * 40, "status": job.get("status", "completed"),
                "conclusion": job.get("conclusion", "failure"), "name": job.get("name", "build"),
                "started_at": "2026-01-01T00:00:00Z", "completed_at": "2026-01-01T00:02:00Z", "steps": steps}

    def _run(self, repo, run_id, jobs):
        base = f"https://{self.name}/api/v3/repos/{repo['owner']}/{repo['name']}"
        run = {"id": run_id, "name": "CI", "display_title": "CI", "head_branch": "feature/x", "head_sha": "0" * 40,
               "run_number": run_id, "run_attempt": 1, "event": "pull_request", "status": "completed",
               "conclusion": "failure", "workflow_id": 1, "created_at": "2026-01-01T00:00:00Z",
               "updated_at": "2026-01-01T00:02:00Z", "url": f"{base}/actions/runs/{run_id}",
               "html_url": f"https://{self.name}/{repo['owner']}/{repo['name']}/actions/runs/{run_id}",
               "jobs_url": f"{base}/actions/runs/{run_id}/jobs", "logs_url": f"{base}/actions/runs/{run_id}/logs",
               "workflow_url": f"{base}/actions/workflows/1"}
        run.update(repo["runs"].get(str(run_id), {}))
        return run

    def _run_archive(self, jobs):
        """The run's log archive: one folder per job with one file per step, "N_step name.txt", and
        the job's whole log as "N_job name.txt" beside the folders."""
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w") as z:
            for index, (_, job) in enumerate(jobs, 1):
                name = job.get("name", "build")
                logs = job.get("stepLogs") or {}
                for i, step in enumerate(job.get("steps", []), 1):
                    number = step.get("number", i)
                    text = logs.get(str(number), job.get("log", "") if step.get("conclusion") == "failure" else "")
                    z.writestr(f"{name}/{number}_{step.get('name', f'step {i}')}.txt", text)
                z.writestr(f"{index}_{name}.txt", job.get("log", ""))
        return buf.getvalue()


def _json(status, value):
    return status, {"Content-Type": "application/json; charset=utf-8"}, json.dumps(value).encode()


class FakeGitHub:
    """The stand-in. `fixture` is the dict of README.md; `folder` keeps the CA, the gh
    configuration and requests.jsonl (a temporary folder when not given)."""

    def __init__(self, fixture: dict, folder: str | os.PathLike | None = None):
        self.hosts = {}
        for name, data in (fixture.get("hosts") or {}).items():
            if not _HOST_RULE.match(name):
                raise ValueError(f"{name!r}: the stand-in serves only host names under .test")
            self.hosts[name] = Host(name, data or {})
        if not self.hosts:
            raise ValueError("the fixture names no host")
        self._own = folder is None
        self.folder = Path(folder or tempfile.mkdtemp(prefix="fake-github-"))
        self.ca, self._cert, self._key = make_certificates(self.folder / "tls", list(self.hosts))
        self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._tls.load_cert_chain(self._cert, self._key)
        self._tls.set_alpn_protocols(["http/1.1"])
        self._lock = threading.Lock()
        self._requests: list[dict] = []
        self._log = open(self.folder / "requests.jsonl", "a", encoding="utf-8")
        self.stopping = threading.Event()
        self._server = _ProxyServer(("127.0.0.1", 0), _ProxyHandler)
        self._server.fake = self
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, name="fake-github", daemon=True)
        self.config_dir = self.write_config(self.folder / "gh-config")

    def start(self) -> "FakeGitHub":
        self._thread.start()
        return self

    def stop(self):
        self.stopping.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=5)
        self._log.close()
        if self._own:
            shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def write_config(self, folder: Path, hosts: list[str] | None = None) -> Path:
        """A gh configuration folder signed in to `hosts` (every served host when None) with
        each host's throw-away token."""
        folder.mkdir(parents=True, exist_ok=True)
        names = list(self.hosts) if hosts is None else hosts
        text = "".join(f"{h}:\n    oauth_token: {self.hosts[h].token}\n    user: {self.hosts[h].viewer}\n"
                       f"    git_protocol: https\n" for h in names)
        (folder / "hosts.yml").write_text(text)
        (folder / "config.yml").write_text("git_protocol: https\nprompt: disabled\n")
        os.chmod(folder / "hosts.yml", 0o600)
        return folder

    def gh_env(self, host: str | None = None, config_dir: Path | None = None) -> dict[str, str]:
        """The variables that point gh at the stand-in."""
        return {"GH_HOST": host or next(iter(self.hosts)), "GH_CONFIG_DIR": str(config_dir or self.config_dir),
                "SSL_CERT_FILE": str(self.ca), "HTTPS_PROXY": f"http://127.0.0.1:{self.port}",
                "NO_PROXY": "", "no_proxy": "", "http_proxy": "", "https_proxy": ""}

    def requests(self) -> list[dict]:
        with self._lock:
            return list(self._requests)

    def clear(self):
        with self._lock:
            self._requests.clear()

    def record(self, entry: dict):
        with self._lock:
            self._requests.append(entry)
            self._log.write(json.dumps(entry) + "\n")
            self._log.flush()


class _ProxyServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    block_on_close = False


class _ProxyHandler(socketserver.StreamRequestHandler):
    def handle(self):
        fake: FakeGitHub = self.server.fake
        line = self.rfile.readline(65537).decode("latin-1").strip()
        headers = []
        while True:
            h = self.rfile.readline(65537)
            if h in (b"\r\n", b"\n", b""):
                break
            headers.append(h.decode("latin-1").strip())
        parts = line.split()
        if len(parts) != 3:
            return
        method, target, _ = parts
        if method != "CONNECT":
            url = urlsplit(target)
            fake.record({"host": (url.hostname or "").lower(), "method": method, "path": url.path,
                         "auth": any(h.lower().startswith("authorization:") for h in headers), "refused": True})
            self.wfile.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        host, _, port = target.rpartition(":")
        host = host.lower()
        if host not in fake.hosts or port != "443":
            fake.record({"host": host, "method": "CONNECT", "path": "", "auth": False, "refused": True})
            self.wfile.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        self.wfile.write(b"HTTP/1.1 200 Connection Established\r\n\r\n")
        self.wfile.flush()
        try:
            tls = fake._tls.wrap_socket(self.connection, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            _ApiHandler(tls, self.client_address, self.server, fake.hosts[host])
        except (ssl.SSLError, OSError):
            pass
        finally:
            try:
                tls.close()
            except OSError:
                pass


class _ApiHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def __init__(self, sock, address, server, host: Host):
        self.host = host
        self.fake: FakeGitHub = server.fake
        super().__init__(sock, address, server)

    def log_message(self, *args):
        pass

    def do_GET(self):
        self._serve()

    def do_POST(self):
        self._serve()

    def do_PATCH(self):
        self._serve()

    def do_DELETE(self):
        self._serve()

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = urlsplit(self.path).path
        # gh sends an empty header when it has no token
        auth = (self.headers.get("Authorization") or "").strip() or None
        entry = {"host": self.host.name, "method": self.command, "path": path, "auth": auth is not None}
        request = None
        if path == "/api/graphql" and self.command == "POST":
            try:
                request = json.loads(body or b"{}")
                entry["operation"] = _operation_name(request.get("query", ""))
                entry["variables"] = request.get("variables")
            except ValueError:
                request = {}
        self.fake.record(entry)
        status, headers, data = self._answer(path, body, auth, request)
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _answer(self, path, body, auth, request):
        text = body.decode("utf-8", "replace")
        for rule in self.host.rules:
            if rule.get("method", self.command) != self.command:
                continue
            if "path" in rule and rule["path"] != path:
                continue
            if "pathPrefix" in rule and not path.startswith(rule["pathPrefix"]):
                continue
            if "contains" in rule and rule["contains"] not in text:
                continue
            if rule.get("delaySeconds") and self.fake.stopping.wait(float(rule["delaySeconds"])):
                return 503, {}, b""
            if "status" not in rule:
                break  # a delay alone: answer from the data afterwards
            value = rule.get("body", {})
            if isinstance(value, str):
                return rule["status"], {"Content-Type": "text/plain"}, value.encode()
            return _json(rule["status"], value)
        if auth is None:
            return _json(401, {"message": "Requires authentication",
                               "documentation_url": "https://docs.github.com/rest"})
        if auth.split()[-1] != self.host.token:
            return _json(401, {"message": "Bad credentials", "documentation_url": "https://docs.github.com/rest"})
        if path == "/api/graphql":
            if request is None:
                return _json(404, {"message": "Not Found"})
            return _json(200, self.host.graphql(request.get("query", ""), request.get("variables") or {}))
        if path.startswith("/api/v3/"):
            return self.host.rest(self.command, unquote(path[len("/api/v3/"):]))
        return _json(404, {"message": "Not Found"})


def _operation_name(query: str) -> str | None:
    m = re.search(r"\b(?:query|mutation)\s+([_A-Za-z][_0-9A-Za-z]*)", query)
    return m.group(1) if m else None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--fixture", required=True, help="fixture JSON file (README.md)")
    ap.add_argument("--dir", required=True, help="folder for the CA, gh-config/ and requests.jsonl")
    args = ap.parse_args()
    fake = FakeGitHub(json.loads(Path(args.fixture).read_text()), args.dir).start()
    env = fake.gh_env()
    (Path(args.dir) / "env").write_text("".join(f"export {k}='{v}'\n" for k, v in env.items()))
    print(json.dumps({"port": fake.port, "env": env}), flush=True)
    try:
        sys.stdin.read()  # runs until its input closes
    except KeyboardInterrupt:
        pass
    fake.stop()


if __name__ == "__main__":
    main()
