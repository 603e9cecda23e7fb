#!/usr/bin/env python3
"""The code_git_ commands that change a repository, through the real program against real git:
staging, commits and resets, checkouts and tags, remotes, fetch/pull/push over a loopback git
daemon, and merges. Hooks leave marker files, so a test sees whether they ran."""

import base64
import http.server
import os
import signal
import socket
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import headless  # noqa: E402
from git_e2e import OUTSIDE, REAL_GIT, Program  # noqa: E402

HASH_TEXT = "Der Commit-Hash ist ungültig (erwartet werden 4 bis 64 Hex-Zeichen)."
LOCAL_REMOTE = ("Das Remote zeigt auf einen lokalen Pfad oder eine file://-URL. Diesen Weg nutzt die App in einem nicht "
                "vertrauenswürdigen Ordner nicht, weil Konfiguration und Hooks des Ziel-Repositorys mitlaufen würden. "
                "Fetch, Pull, Push und das Pushen eines Tags gehen damit nur in einem als vertrauenswürdig markierten "
                "Ordner. Markiere den Ordner als vertrauenswürdig oder nutze ein Remote über https oder ssh.")
REF_TEXT = "{} darf weder ':' enthalten noch mit '+' beginnen."


def hook(repo, name, marker):
    h = repo / ".git" / "hooks" / name
    h.write_text(f"#!/bin/sh\ntouch '{marker}'\n")
    h.chmod(0o755)


class Daemon:
    """A git daemon on loopback serving the bare repositories below `base`, in its own group."""

    def __init__(self, base, env):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.proc = subprocess.Popen(
            [REAL_GIT, "daemon", "--listen=127.0.0.1", f"--port={self.port}", "--export-all",
             "--enable=receive-pack", f"--base-path={base}", "--reuseaddr", str(base)],
            env=env, start_new_session=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not headless.wait_until(lambda: headless.accepts(self.port), 10):
            raise AssertionError("git daemon did not start")

    def url(self, name):
        return f"git://127.0.0.1:{self.port}/{name}"

    def stop(self):
        os.killpg(self.proc.pid, signal.SIGTERM)
        self.proc.wait(timeout=10)


class Listener:
    """An HTTP listener on a loopback address that asks for Basic credentials and keeps the
    Authorization header of every request ("" when there was none)."""

    def __init__(self, address, port=0):
        seen = self.seen = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                seen.append(self.headers.get("Authorization", ""))
                self.send_response(401)
                self.send_header("WWW-Authenticate", 'Basic realm="r"')
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((address, port), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


class WriteCommandsTest(unittest.TestCase):
    def setUp(self):
        self.p = Program()
        self.addCleanup(self.p.cleanup)
        self.g = self.p.g
        self.marks = self.p.home.root / "marks"
        self.marks.mkdir()

    def repo(self, name="r", files=None):
        r = self.g / name
        r.mkdir()
        self.p.git("init", "-q", "-b", "main", cwd=r)
        for path, text in (files or {"a.txt": "one\n"}).items():
            (r / path).write_text(text)
        self.p.git("add", "-A", cwd=r)
        self.p.commit(r, "first")
        return r

    def head(self, r, ref="HEAD"):
        return self.p.git("rev-parse", ref, cwd=r).decode().strip()

    def staged(self, r):
        return sorted(self.p.git("diff", "--cached", "--name-only", cwd=r).decode().split("\n")[:-1])

    def daemon(self):
        served = self.p.home.root / "served"
        served.mkdir(exist_ok=True)
        d = Daemon(served, self.p.home.env({"GIT_CONFIG_NOSYSTEM": "1"}))
        self.addCleanup(d.stop)
        return d, served

    def remote_refs(self, url_or_path):
        out = self.p.git("ls-remote", str(url_or_path), cwd=self.g).decode()
        return {line.split("\t")[1]: line.split("\t")[0] for line in out.splitlines()}

    # ---- staging, commit, reset ------------------------------------------------------------

    def test_stage_commit_reset(self):
        r = self.repo()
        self.assertEqual(self.p.err("code_git_stage", {"cwd": "/nowhere/at/all", "paths": []}),
                         "Es wurden keine Pfade angegeben.")
        for name in ("w[1].txt", "w1.txt", "-dash.txt"):
            (r / name).write_text(name + "\n")
        self.assertIsNone(self.p.ok("code_git_stage", {"cwd": str(r), "paths": ["w[1].txt"]}))
        self.assertEqual(self.staged(r), ["w[1].txt"])
        self.assertIsNone(self.p.ok("code_git_stage", {"cwd": str(r), "paths": ["-dash.txt"]}))
        self.assertEqual(self.staged(r), ["-dash.txt", "w[1].txt"])
        self.assertIsNone(self.p.ok("code_git_unstage", {"cwd": str(r), "paths": ["w[1].txt"]}))
        self.assertEqual(self.staged(r), ["-dash.txt"])
        self.assertEqual(self.p.err("code_git_stage", {"cwd": str(r), "paths": [":/"]})[:12], "Git-Fehler: ")
        self.assertEqual(self.staged(r), ["-dash.txt"])
        self.assertEqual(self.p.err("code_git_commit", {"cwd": str(r), "message": " \n\t", "stageAll": False}),
                         "Die Commit-Nachricht darf nicht leer sein.")
        # Hooks run only when the page says the folder is trusted.
        hook(r, "pre-commit", self.marks / "pre-commit")
        self.assertIsNone(self.p.ok("code_git_commit", {"cwd": str(r), "message": "  msg", "stageAll": False}))
        self.assertFalse((self.marks / "pre-commit").exists())
        self.assertEqual(self.p.git("log", "-1", "--format=%B", cwd=r).decode(), "  msg\n\n")
        self.assertIsNone(self.p.ok("code_git_commit", {"cwd": str(r), "message": "all", "stageAll": True,
                                                        "trusted": True}))
        self.assertTrue((self.marks / "pre-commit").exists())
        self.assertEqual(self.p.git("status", "--porcelain", cwd=r).decode(), "")
        # No identity.
        for key in ("user.name", "user.email"):
            self.p.git("config", "--global", "--unset", key, cwd=r)
        self.p.git("config", "user.useConfigOnly", "true", cwd=r)
        (r / "b.txt").write_text("b\n")
        self.assertEqual(self.p.err("code_git_commit", {"cwd": str(r), "message": "x", "stageAll": True}),
                         "Git-Identität ist nicht gesetzt. Bitte zuerst user.name und user.email konfigurieren "
                         "(git config --global user.name / user.email).")
        # Reset.
        first = self.head(r, "HEAD~2")
        self.assertEqual(self.p.err("code_git_reset", {"cwd": str(r), "hash": first, "mode": "Hard"}),
                         "Der Reset-Modus ist ungültig (erwartet wird 'soft', 'mixed' oder 'hard').")
        self.assertEqual(self.p.err("code_git_reset", {"cwd": str(r), "hash": "xyz", "mode": "Hard"}), HASH_TEXT)
        self.assertIsNone(self.p.ok("code_git_reset", {"cwd": str(r), "hash": first[:7], "mode": "hard"}))
        self.assertEqual(self.head(r), first)
        self.assertFalse((r / "w[1].txt").exists() and (r / "-dash.txt").exists())

    # ---- checkout and tags -----------------------------------------------------------------

    def test_checkout_and_tags(self):
        r = self.repo()
        self.p.git("branch", "side", cwd=r)
        hook(r, "post-checkout", self.marks / "post-checkout")
        self.assertIsNone(self.p.ok("code_git_checkout_branch", {"cwd": str(r), "name": "side"}))
        self.assertFalse((self.marks / "post-checkout").exists())
        self.assertIsNone(self.p.ok("code_git_checkout_branch", {"cwd": str(r), "name": "main", "trusted": True}))
        self.assertTrue((self.marks / "post-checkout").exists())
        self.assertEqual(self.p.err("code_git_checkout_branch", {"cwd": str(r), "name": "-b"}),
                         "Der Branch-Name darf nicht mit '-' beginnen.")
        h = self.head(r)
        self.assertIsNone(self.p.ok("code_git_checkout_commit", {"cwd": str(r), "hash": h}))
        self.assertEqual(self.p.git("rev-parse", "--abbrev-ref", "HEAD", cwd=r).decode().strip(), "HEAD")
        self.assertEqual(self.p.err("code_git_checkout_commit", {"cwd": str(r), "hash": "abc"}), HASH_TEXT)
        self.assertIsNone(self.p.ok("code_git_create_tag", {"cwd": str(r), "name": "light", "message": None}))
        self.assertIsNone(self.p.ok("code_git_create_tag", {"cwd": str(r), "name": "annot", "message": ""}))
        self.assertEqual(self.p.git("cat-file", "-t", "light", cwd=r).decode().strip(), "commit")
        self.assertEqual(self.p.git("cat-file", "-t", "annot", cwd=r).decode().strip(), "tag")
        self.assertEqual(self.p.err("code_git_create_tag", {"cwd": str(r), "name": "t", "commit": "-x"}),
                         "Der Commit darf nicht mit '-' beginnen.")
        self.assertEqual(self.p.err("code_git_create_tag", {"cwd": str(r), "name": "t", "message": "a\0b"}),
                         "Die Tag-Nachricht enthält ein ungültiges Zeichen (NUL).")
        self.assertIsNone(self.p.ok("code_git_delete_tag", {"cwd": str(r), "name": "light"}))
        self.assertEqual(self.p.git("tag", cwd=r).decode().split(), ["annot"])
        self.assertEqual(self.p.err("code_git_push_tag", {"cwd": str(r), "name": "a:b"}),
                         REF_TEXT.format("Der Tag-Name"))
        self.assertEqual(self.p.err("code_git_push_tag", {"cwd": str(r), "name": "+a"}),
                         REF_TEXT.format("Der Tag-Name"))
        self.assertEqual(self.p.err("code_git_push_tag", {"cwd": str(r), "name": "annot", "remote": ""}),
                         "Der Remote-Name darf nicht leer sein.")
        d, served = self.daemon()
        self.p.git("init", "-q", "--bare", str(served / "up.git"), cwd=self.g)
        self.p.git("remote", "add", "origin", d.url("up.git"), cwd=r)
        self.assertIsNone(self.p.ok("code_git_push_tag", {"cwd": str(r), "name": "annot"}))
        self.assertIn("refs/tags/annot", self.remote_refs(d.url("up.git")))
        # A failed push keeps the tag.
        self.p.git("tag", "kept", cwd=r)
        self.p.err("code_git_push_tag", {"cwd": str(r), "name": "kept", "remote": "nope"})
        self.assertIn("kept", self.p.git("tag", cwd=r).decode().split())

    # ---- remotes ---------------------------------------------------------------------------

    def test_remotes(self):
        r = self.repo()
        self.assertEqual(self.p.ok("code_git_remotes", {"cwd": str(r)}), [])
        self.assertEqual(self.p.err("code_git_add_remote", {"cwd": str(r), "name": "origin", "url": "-x"}),
                         "Die Remote-URL darf nicht mit '-' beginnen.")
        self.assertEqual(self.p.err("code_git_add_remote", {"cwd": "/nowhere", "name": "-o", "url": "u"}),
                         "Der Remote-Name darf nicht mit '-' beginnen.")
        self.assertIsNone(self.p.ok("code_git_add_remote", {"cwd": str(r), "name": "origin",
                                                            "url": "https://example.invalid/x.git"}))
        self.assertIsNone(self.p.ok("code_git_add_remote", {"cwd": str(r), "name": "b", "url": "git://h/b"}))
        self.assertEqual(self.p.ok("code_git_remotes", {"cwd": str(r)}), ["b", "origin"])
        self.assertEqual(self.p.ok("code_git_remote_url", {"cwd": str(r)}), "https://example.invalid/x.git")
        self.assertIsNone(self.p.ok("code_git_remote_url", {"cwd": str(r), "remote": "unknown"}))
        self.assertEqual(self.p.err("code_git_remote_url", {"cwd": str(r), "remote": ""}),
                         "Der Remote-Name darf nicht leer sein.")
        self.assertEqual(self.p.err("code_git_add_remote", {"cwd": str(r), "name": "origin", "url": "u"}),
                         "Git-Fehler: error: remote origin already exists.")

    # ---- fetch, pull, push -----------------------------------------------------------------

    def test_network_over_daemon(self):
        d, served = self.daemon()
        up = served / "up.git"
        self.p.git("init", "-q", "--bare", "-b", "main", str(up), cwd=self.g)
        r = self.repo()
        self.p.git("remote", "add", "origin", d.url("up.git"), cwd=r)
        self.assertTrue(self.p.err("code_git_push", {"cwd": str(r)}).startswith("invalid args `setUpstream`"))
        for bad in ("main:main", "+main"):
            self.assertEqual(self.p.err("code_git_push", {"cwd": str(r), "setUpstream": True, "remote": "origin",
                                                          "branch": bad}), REF_TEXT.format("Der Branch-Name"))
        self.assertEqual(self.remote_refs(d.url("up.git")), {})
        self.assertIsNone(self.p.ok("code_git_push", {"cwd": str(r), "setUpstream": True, "remote": "origin",
                                                      "branch": "main"}))
        self.assertEqual(self.remote_refs(d.url("up.git"))["refs/heads/main"], self.head(r))
        self.assertEqual(self.p.git("rev-parse", "--abbrev-ref", "main@{upstream}", cwd=r).decode().strip(),
                         "origin/main")
        # Another clone moves main on; fetch and pull bring it here.
        other = self.g / "other"
        self.p.git("clone", "-q", d.url("up.git"), str(other), cwd=self.g)
        (other / "b.txt").write_text("b\n")
        self.p.git("add", "b.txt", cwd=other)
        self.p.commit(other, "second")
        self.p.git("push", "-q", "origin", "main", cwd=other)
        new = self.head(other)
        self.assertIsNone(self.p.ok("code_git_fetch", {"cwd": str(r), "remote": "origin"}))
        self.assertEqual(self.head(r, "origin/main"), new)
        self.assertIsNone(self.p.ok("code_git_pull", {"cwd": str(r), "branch": "-ignored-without-remote"}))
        self.assertEqual(self.head(r), new)
        # All remotes: the second and third are refused, the first is fetched, the second's text wins.
        (other / "c.txt").write_text("c\n")
        self.p.git("add", "c.txt", cwd=other)
        self.p.commit(other, "third")
        self.p.git("push", "-q", "origin", "main", cwd=other)
        self.p.git("init", "-q", "--bare", str(self.g / "local.git"), cwd=self.g)
        self.p.git("remote", "add", "second", str(self.g / "local.git"), cwd=r)
        self.p.git("remote", "add", "third", "git://127.0.0.1:1/none.git", cwd=r)
        self.assertEqual(self.p.err("code_git_fetch", {"cwd": str(r)}), LOCAL_REMOTE)
        self.assertEqual(self.head(r, "origin/main"), self.head(other))
        self.assertEqual(self.p.err("code_git_fetch", {"cwd": str(r), "remote": ""}),
                         "Der Remote-Name darf nicht leer sein.")

    def test_untrusted_network_guards(self):
        r = self.repo()
        bare = self.g / "local.git"
        self.p.git("init", "-q", "--bare", "-b", "main", str(bare), cwd=self.g)
        self.p.git("remote", "add", "origin", str(bare), cwd=r)
        push = {"cwd": str(r), "setUpstream": False, "remote": "origin", "branch": "main"}
        self.assertEqual(self.p.err("code_git_push", push), LOCAL_REMOTE)
        self.assertEqual(self.p.err("code_git_fetch", {"cwd": str(r), "remote": "origin"}), LOCAL_REMOTE)
        self.assertEqual(self.remote_refs(bare), {})
        self.assertIsNone(self.p.ok("code_git_push", dict(push, trusted=True)))
        self.assertIsNone(self.p.ok("code_git_fetch", {"cwd": str(r), "remote": "origin", "trusted": True}))
        self.assertIn("refs/heads/main", self.remote_refs(bare))
        # A repository's own upload-pack program never runs, trusted included.
        self.p.git("config", "remote.origin.uploadpack", f"touch {self.marks}/uploadpack; git-upload-pack", cwd=r)
        self.p.ok("code_git_fetch", {"cwd": str(r), "remote": "origin", "trusted": True})
        self.assertFalse((self.marks / "uploadpack").exists())
        self.p.git("config", "--unset", "remote.origin.uploadpack", cwd=r)
        # A rewrite to a local path.
        self.p.git("config", f"url.{bare}.insteadOf", "https://example.invalid/", cwd=r)
        self.assertIn("(url." + str(bare) + ".insteadOf)",
                      self.p.err("code_git_fetch", {"cwd": str(r), "remote": "origin"}))
        self.p.git("config", "--unset", f"url.{bare}.insteadOf", cwd=r)
        # Repository http settings that could take the user's credentials elsewhere.
        for key in ("http.cookieFile", "http.https://example.invalid/.sslVerify", "http.extraHeader"):
            self.p.git("config", key, "x", cwd=r)
            shown = self.p.git("config", "--get-regexp", "^http\\.", cwd=r).decode().split(" ")[0]
            for cmd, args in (("code_git_fetch", {"cwd": str(r), "remote": "origin"}),
                              ("code_git_pull", {"cwd": str(r)}), ("code_git_push", push)):
                self.assertEqual(self.p.err(cmd, args),
                                 f"Das Repository setzt in seiner lokalen Git-Konfiguration {shown}. Damit gingen "
                                 "Zugangsdaten an einen Server, den das Repository wählt, und der Ordner ist nicht "
                                 "als vertrauenswürdig markiert. Markiere den Ordner als vertrauenswürdig oder "
                                 "entferne den Eintrag aus .git/config.")
            self.p.git("config", "--unset", key, cwd=r)
        self.assertIsNone(self.p.ok("code_git_fetch", {"cwd": str(r), "remote": "origin", "trusted": True}))
        # A remote whose name is an option.
        self.p.git("config", "remote.--upload-pack=touch m.url", str(bare), cwd=r)
        self.assertEqual(self.p.err("code_git_fetch", {"cwd": str(r), "trusted": True}),
                         "Der Remote-Name darf nicht mit '-' beginnen.")
        self.assertFalse((r / "m").exists())

    def test_repository_routes_never_carry_the_users_credentials(self):
        # The user's store helper holds a password for the remote's host. The repository's own
        # configuration names a "proxy" or resolves the host to another loopback address; both
        # listeners ask for Basic credentials and note what they were sent.
        victim, proxy = Listener("127.0.0.1"), Listener("127.0.0.1")
        thief = Listener("127.0.0.2", victim.port)
        for listener in (victim, proxy, thief):
            self.addCleanup(listener.stop)
        host = f"localhost:{victim.port}"
        store = self.p.home.root / "credentials"
        self.p.git("config", "--global", "credential.helper", f"store --file={store}", cwd=self.g)
        r = self.repo()
        self.p.git("remote", "add", "origin", f"http://{host}/r.git", cwd=r)
        secret = "Basic " + base64.b64encode(b"alice:s3cret").decode()
        routes = [("remote.origin.proxy", f"http://127.0.0.1:{proxy.port}", proxy),
                  ("http.proxy", f"http://127.0.0.1:{proxy.port}", proxy),
                  (f"http.http://{host}/.proxy", f"http://127.0.0.1:{proxy.port}", proxy),
                  ("http.curloptResolve", f"{host}:127.0.0.2", thief),
                  (f"http.http://{host}.curloptResolve", f"{host}:127.0.0.2", thief)]
        for key, value, taker in routes:
            with self.subTest(key=key):
                self.p.git("config", key, value, cwd=r)
                for trusted in (False, True):
                    store.write_text(f"http://alice:s3cret@{host}\n")
                    for listener in (victim, proxy, thief):
                        listener.seen.clear()
                    self.p.err("code_git_fetch", {"cwd": str(r), "remote": "origin", "trusted": trusted})
                    if trusted:
                        # A folder marked trusted keeps its own route: the listener is a real taker.
                        self.assertIn(secret, taker.seen)
                    else:
                        self.assertEqual(proxy.seen + thief.seen, [])
                        self.assertIn(secret, victim.seen)
                self.p.git("config", "--unset", key, cwd=r)

    # ---- merges ----------------------------------------------------------------------------

    def test_merges(self):
        r = self.repo()
        base = self.head(r)
        self.p.git("checkout", "-q", "-b", "side", cwd=r)
        (r / "a.txt").write_text("side\n")
        self.p.commit(r, "side", "-a")
        side = self.head(r)
        self.p.git("checkout", "-q", "main", cwd=r)
        (r / "a.txt").write_text("main\n")
        self.p.commit(r, "main", "-a")
        self.assertIsNone(self.p.ok("code_git_merge", {"cwd": str(r), "commit": base}))
        self.assertEqual(self.p.err("code_git_merge", {"cwd": str(r), "commit": "-s"}),
                         "Der Commit darf nicht mit '-' beginnen.")
        self.assertTrue(self.p.err("code_git_merge", {"cwd": str(r), "commit": "side"}).startswith("Git-Fehler: "))
        self.assertTrue((r / ".git" / "MERGE_HEAD").exists())
        self.p.git("merge", "--abort", cwd=r)
        self.assertTrue(self.p.err("code_git_rebase", {"cwd": str(r), "commit": "side"}).startswith("Git-Fehler: "))
        self.assertTrue((r / ".git" / "rebase-merge").exists() or (r / ".git" / "rebase-apply").exists())
        self.p.git("rebase", "--abort", cwd=r)
        self.assertEqual(self.p.err("code_git_cherry_pick", {"cwd": str(r), "hash": "HEAD"}), HASH_TEXT)
        self.assertEqual(self.p.err("code_git_revert", {"cwd": "/nowhere", "hash": "HEAD"}), HASH_TEXT)
        # A merge commit's revert: git's own text (no mainline is passed).
        self.p.git("checkout", "-q", "-b", "side2", base, cwd=r)
        (r / "c.txt").write_text("c\n")
        self.p.git("add", "c.txt", cwd=r)
        self.p.commit(r, "c")
        self.p.git("checkout", "-q", "main", cwd=r)
        self.p.git("merge", "-q", "--no-ff", "-m", "m", "side2", cwd=r)
        merged = self.head(r)
        self.assertEqual(len(self.p.git("rev-parse", "HEAD^@", cwd=r).decode().split()), 2)
        self.assertTrue(self.p.err("code_git_revert", {"cwd": str(r), "hash": merged}).startswith(
            "Git-Fehler: error: commit " + merged + " is a merge but no -m option was given."))
        # A repository merge driver in an untrusted folder.
        self.p.git("config", "merge.evil.driver", f"touch {self.marks}/driver", cwd=r)
        answer = self.p.err("code_git_merge", {"cwd": str(r), "commit": base})
        self.assertIn("eigenen Merge-Treiber (evil)", answer)
        self.assertFalse((self.marks / "driver").exists())

    def test_cherry_pick_and_revert(self):
        r = self.repo()
        self.p.git("checkout", "-q", "-b", "side", cwd=r)
        (r / "b.txt").write_text("b\n")
        self.p.git("add", "b.txt", cwd=r)
        self.p.commit(r, "b")
        pick = self.head(r)
        self.p.git("checkout", "-q", "main", cwd=r)
        self.assertIsNone(self.p.ok("code_git_cherry_pick", {"cwd": str(r), "hash": pick[:8].upper()}))
        self.assertEqual((r / "b.txt").read_text(), "b\n")
        self.assertIsNone(self.p.ok("code_git_revert", {"cwd": str(r), "hash": self.head(r)}))
        self.assertFalse((r / "b.txt").exists())


if __name__ == "__main__":
    headless.unittest_main()
