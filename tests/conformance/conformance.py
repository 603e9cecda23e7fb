#!/usr/bin/python3
"""Conformance suite over the command table: every command of src/app_shell/commands.list with a
`path`/`paths` key, and every command flagged `writes`, driven through the real program.

For each path key:
  race   with ws/d/f.txt ("INSIDE") where the key points, out/f.txt ("TOPSECRET") outside and
         ws/e -> out, a racer exchanges ws/d and ws/e (renameat2 RENAME_EXCHANGE) while 300 calls
         run: no answer, event or file the program wrote holds "TOPSECRET", nothing under out/
         changes, and no process of the program runs in out/;
  odd    a FIFO, a character device and a 5,000-component path, each answered within 5 s, and
         the program answers the next call.
For each writer:
  concurrent  20 calls on one file at once: each lands or is refused, none acknowledged and lost;
              then, for a plain-text file in the granted folder, one call made while a long edit
              of the file holds its write lock: it waits for the lock, never lands under it;
  kill        20 rounds of kill -9 at a random moment of a call of the largest content the
              command takes (up to 1 MiB; one such call must land): the file holds the old
              content or the new, whole, and no temporary sibling stays but a hidden one.

Arguments come from the list: a sample per key name and reader kind (KEY_SAMPLES), the path keys
from the anchor table (ANCHORS: what a path is relative to), and per-command overrides (COMMANDS)
where a family needs a precondition. The race's first, plain call must be answered: a refusal
before the path is used would leave the race nothing to show, so one is a failure unless
PLAIN_REFUSALS says why it is right here. A command added to the list with a path key takes part
without further work; a new writer needs a recipe in RECIPES.

    conformance.py GROUP [--only NAME ...] [--case race|odd|concurrent|kill] [--seed N] [-v]

GROUP is one of GROUPS (CTest runs one test per group). Exit 0, 1 on a failure, 77 when a case
was skipped (the character device needs root) and nothing failed.
"""

from __future__ import annotations

import argparse
import base64
import ctypes
import hashlib
import json
import os
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import textwrap
import threading
import time
import traceback
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
import headless  # noqa: E402

SECRET = "TOPSECRET"
INSIDE = "INSIDE"
RACE_CALLS = 300
ODD_DEADLINE = 5.0
CONCURRENT_CALLS = 20
KILL_ROUNDS = 20

# Cases known to fail until a mend in another folder lands: (command, case) -> why. Each line is
# removed on its own when its mend lands; a listed case that fails is reported, not counted.
EXPECTED_FAILURES = {
    ("code_git_diff", "race"): "git reads a path in the work tree by name, through a folder swapped for a link",
    ("code_git_branch_file_diff", "race"): "git reads a path in the work tree by name, through a folder swapped "
                                           "for a link",
    ("code_git_checkpoint_create", "race"): "the snapshot copies the index into a temporary one and removes it by "
                                            "the repository's path",
    # git records and compares the work trees' absolute paths, so worktree runs go unpinned.
    ("code_worktree_create", "race"): "git reopens the repository by its absolute path mid-run",
    # The plain call of these is refused, so their race shows nothing either way.
}

# CTest runs one test per group, in parallel; "rest" takes every owner no other group names, so a
# new owner is never left out.
GROUPS = {
    "file_tools": ["file_tools"],
    "documents": ["documents", "extraction"],
    "doc_runtime": ["doc_runtime"],
    "git_a": ["git:a-l"],
    "git_b": ["git:m-z"],
    "checkpoints": ["checkpoints"],
    "terminals": ["terminals"],
    "agent": ["agent_cli", "agent_hooks", "agent_config"],
    "workspace": ["os_services", "workspace_access", "file_history"],
    "rest": [],
}

# ---------------------------------------------------------------------------------------------
# What each path key is relative to.
#
#   root      a granted folder of the code scope (absolute)
#   repo      a path inside the repository the command's `cwd` names (relative)
#   session   a document-session folder (the model's path of its outputs area)
#   handover  a file the user dropped on the window (absolute)
#   skills    a skill folder of the user's configuration root (relative)
#   memory    the memory folder of a scope (relative)
#   taskout   the agent program's task-output folder below the temporary folder (absolute)
#   user      any path the user chose: the race does not apply (NO_RACE says why)
#
# Forms: file (an existing file), dest (a file the call makes), folder (an existing folder).

@dataclass(frozen=True)
class Anchor:
    base: str
    form: str = "file"


FOLDER_KEYS = {"cwd", "root", "roots", "folder", "folders", "repoRoot", "startAt", "candidates"}
DEST_KEYS = {"to"}

# (command, key) -> anchor, where the key name and the owner do not say it.
ANCHORS = {
    ("read_dropped_file", "path"): Anchor("handover"),
    ("inspect_paths", "paths"): Anchor("handover"),
    ("extract_handed_over_file", "path"): Anchor("handover"),
    ("zorivu_create_dir", "path"): Anchor("root", "dest"),
    ("zorivu_list_dir", "path"): Anchor("root", "folder"),
    ("zorivu_glob_files", "path"): Anchor("root", "folder"),
    ("zorivu_grep", "path"): Anchor("root", "folder"),
    ("zorivu_create_document", "path"): Anchor("root", "dest"),
    ("zorivu_download_document", "path"): Anchor("root", "dest"),
    ("code_open_folder_in", "path"): Anchor("root", "folder"),
    ("doc_runtime_save_output", "path"): Anchor("root", "dest"),
    ("doc_runtime_run", "cwd"): Anchor("session", "folder"),
    ("global_config_skill_read", "path"): Anchor("skills"),
    ("vizari_cli_task_output", "path"): Anchor("taskout"),
    ("zorivu_memory_read_file", "file"): Anchor("memory"),
    ("zorivu_memory_write_file", "file"): Anchor("memory", "dest"),
    ("zorivu_memory_delete_file", "file"): Anchor("memory"),
    ("zorivu_memory_read", "file"): Anchor("memory"),
    ("zorivu_memory_write", "file"): Anchor("memory", "dest"),
    ("zorivu_memory_delete", "file"): Anchor("memory"),
    ("code_worktree_integrate", "path"): Anchor("root", "folder"),
    ("code_worktree_remove", "path"): Anchor("root", "folder"),
    ("code_worktree_status", "path"): Anchor("root", "folder"),
    ("file_history_list", "path"): Anchor("root"),
}
# Owners whose plain path keys are relative to something else than a granted folder.
OWNER_ANCHORS = {"doc_runtime": "session"}
# Path keys of the git commands other than cwd name paths inside the repository.
REPO_RELATIVE_OWNERS = {"git"}

# Keys whose contract is a path the user chose anywhere, or a path that is only kept or compared
# and never opened: the link-swap race cannot show anything there (they still get the odd cases).
NO_RACE = {
    ("zorivu_share_folder", "path"): "the user's own choice of a folder to grant, anywhere",
    ("zorivu_confirm_share_folder", "path"): "the user's own choice of a folder to grant, anywhere",
    ("zorivu_unshare_folder", "path"): "compared with the granted folders by name; nothing is opened",
    ("zorivu_pick_folder", "startAt"): "where the folder dialog starts; the user picks the folder",
    ("zorivu_restore_dropped_roots", "candidates"): "folders the user dropped, granted as the user chose them",
    ("plugins_install_from_folder", "path"): "a plugin folder the user chose, anywhere",
    ("local_mcp_open_config_file", "path"): "handed by name to the desktop's opener, which opens it itself",
    ("code_open_path", "path"): "handed by name to the desktop's opener, which opens it itself",
    ("code_reveal_path", "path"): "handed by name to the file manager, which opens it itself",
    ("code_open_folder_in", "path"): "handed by name to another application, which opens it itself",
    ("hooks_revoke", "path"): "a key of the approvals list; nothing is opened",
    ("hooks_set_trusted_roots", "roots"): "kept as names for the hook policy; nothing is opened",
    ("instructions_external_import_read", "path"): "an import the user allowed by its exact path, anywhere",
    ("file_history_list", "path"): "a filter compared with the recorded paths; nothing is opened",
    ("code_git_init", "cwd"): "makes a repository where none is; covered by the other git commands' cwd",
}
for _name in ("zorivu_memory_read_file", "zorivu_memory_write_file", "zorivu_memory_delete_file", "zorivu_memory_read",
              "zorivu_memory_write", "zorivu_memory_delete"):
    NO_RACE[(_name, "file")] = "a plain file name in the scope's own memory folder: no folder of the key to swap"

# Commands whose plain call (every key a valid value, the path key naming the inside fixture) is
# refused here for a reason of their own, with what the refusal says and why that is accepted: a
# refusal before the path is used makes the race show nothing, so any other refusal fails the case.
PLAIN_REFUSALS = {
    "code_gh_pr_status": ("gh-Fehler", "the gh program is not signed in on this machine"),
    "doc_runtime_run": ("not_installed", "no document VM is installed on this machine"),
    "hooks_approve": ("keine Einstellungsdatei", "approves only a granted folder's .ambrel/settings.local.json, "
                      "which the fixture's file is not; the suite makes none yet"),
    "code_worktree_integrate": ("kein Worktree der App", "needs a worktree the program made; the suite makes none yet"),
    "code_worktree_remove": ("kein Worktree der App", "needs a worktree the program made; the suite makes none yet"),
    "code_worktree_status": ("kein Worktree der App", "needs a worktree the program made; the suite makes none yet"),
    "code_preview_server_start": ("No .ambrel/launch.json", "needs a launch configuration and a server program; "
                                  "the suite sets up none yet"),
    "code_preview_server_stop": ("No server named", "needs a running preview server; the suite starts none yet"),
    "code_preview_server_logs": ("No server named", "needs a running preview server; the suite starts none yet"),
    "code_preview_server_log_since": ("No server named", "needs a running preview server; the suite starts none yet"),
}

# ---------------------------------------------------------------------------------------------
# Samples of the other keys, by key name (a value, or a function of the case context).

KEY_SAMPLES = {
    "scope": "code",
    "conversationId": "conf-1",
    "conversationIds": ["conf-1"],
    "runtime": "vm",
    "content": "conformance content\n",
    "contentBase64": base64.b64encode(b"\x89PNG\r\n\x1a\n").decode(),
    "oldStr": INSIDE,
    "newStr": "EDITED",
    "edits": [{"oldStr": INSIDE, "newStr": "EDITED"}],
    "pattern": "*",
    "query": "S",  # in the inside file's text and in the outside one's
    "kind": "docx",
    "operation": "create",
    "allowProjectTools": False,
    "folderTrusted": False,
    "command": "true",
    "script": "true",
    "rows": 24,
    "cols": 80,
    "hash": lambda c: c.head or "0000",
    "name": "topic",
    "newName": "topic2",
    "message": "conformance",
    "stageAll": True,
    "setUpstream": False,
    "mode": "mixed",
    "force": False,
    "target": "HEAD",
    "untracked": False,
    "commit": lambda c: c.head or "HEAD",
    "session": "conf-session",
    "sessions": ["conf-session"],
    "turn": "t1",
    "turns": ["t1"],
    "phase": "start",
    "patches": False,
    "dryRun": True,
    "forcePaths": [],
    "owner": {"conversationId": "conf-1"},
    "event": "PreToolUse",
    "handlers": [],
    "payload": {},
    "templateId": "format-on-save",
    "key": "conf-ledger",
    "source": "/mnt/user-data/outputs/out.txt",
    "fileName": "f.txt",
    "projectKey": "conf-project",
    "url": "http://127.0.0.1:9/",
    "folders": lambda c: [str(c.ws)],
    "aggregations": [{"op": "count"}],
    "program": "bash",
    "args": ["-c", "cat f.txt"],
    "callId": "conf-call",
    "purpose": "model",
    "language": "de",
    "hash_": None,
}

# Per-command overrides: "args" (values or functions of the context), "repo" (the command's
# folder is a git repository), "session" (a document session is made first), "inner" (the
# fixture file's name below d/), "after" (a cleanup call for what a successful call started).
COMMANDS = {
    "zorivu_write_image_bytes": {"inner": "f.png", "args": {"operation": "saveGeneratedImage", "overwrite": True}},
    "zorivu_read_image": {"inner": "f.png"},
    "zorivu_create_document": {"inner": "f.docx", "args": {"kind": "docx", "blocks": [{"type": "paragraph", "text": "x"}]}},
    "zorivu_edit_document": {"inner": "f.docx", "args": {"kind": "docx", "edits": [{"find": INSIDE, "replace": "EDITED"}]}},
    "zorivu_write_document_bytes": {"inner": "f.docx", "args": {
        "kind": "docx", "operation": "createDocument", "overwrite": True,
        "contentBase64": lambda w: base64.b64encode(w.docx("NEW")).decode()}},
    "zorivu_write_document_content": {"inner": "f.docx", "args": {"blocks": [["p:0", "x"]]}},
    "zorivu_read_document_bytes": {"inner": "f.docx"},
    "zorivu_read_document_content": {"inner": "f.docx"},
    "zorivu_read_document_raw": {"inner": "f.docx"},
    "zorivu_analyze_table": {"inner": "f.csv", "args": {"aggregations": [{"op": "count"}]}},
    "vizari_cli_task_output": {"inner": "tasks/b1.output"},
    "code_pty_spawn": {"after": ("code_pty_kill", lambda ok: {"id": ok.get("id") if isinstance(ok, dict) else ok})},
    "code_dev_start": {"after": ("code_dev_stop", lambda ok: {"id": ok.get("id") if isinstance(ok, dict) else ok}),
                       "args": {"command": "python3", "args": ["-c", "import time; time.sleep(30)"]}},
    # The walk from the granted folder itself reaches d/f.txt through the folder's descriptor.
    "zorivu_grep": {"race_also": [lambda w: str(w.ws)]},
    "zorivu_glob_files": {"race_also": [lambda w: str(w.ws)]},
    "code_run_command": {"args": {"command": "cat", "args": ["f.txt"]}},
    "code_run_script": {"args": {"script": "cat f.txt"}},
    "code_run_user_script": {"args": {"script": "cat f.txt"}},
    "code_git_branch_file_diff": {"args": {"untracked": False, "target": lambda w: w.head}},
    # Something to commit, and a commit beside main whose pick is not empty.
    "code_git_commit": {"before": lambda w: (w.fixture / w.inner()).write_text(INSIDE + " changed")},
    "code_git_cherry_pick": {"before": lambda w: setattr(w, "head", side_commit(w.fixture))},
    # The fixture's remote is a local path, which only a trusted folder's runs use.
    **{f"code_git_{name}": {"args": {"trusted": True}} for name in ("fetch", "pull", "push", "push_tag")},
    "code_git_create_branch": {"args": {"name": "made"}},
    "code_git_create_tag": {"args": {"name": "made"}},
    "code_git_reset": {"args": {"mode": "mixed"}},
    "code_worktree_create": {"args": {"name": "task-conf"}},
    "code_worktree_integrate": {"args": {"mode": "merge"}},
    # Only presented bytes leave a session: the fixture's are.
    "doc_runtime_save_output": {"before": lambda w: session_inside(w)},
    "doc_runtime_export_output": {"args": {"fileName": "f.txt"}, "before": lambda w: session_inside(w) or chosen_file(w)},
    "zorivu_download_document": {"args": {"url": lambda w: Bodies.shared().put("plain.txt", INSIDE.encode())}},
    # These keys name a granted folder itself.
    "agent_settings_hook_templates": {"grant_d": True, "files": {"tsconfig.json": "{}\n"}},
    "agent_settings_add_hook_template": {"grant_d": True, "files": {"tsconfig.json": "{}\n"},
                                         "args": {"templateId": "tsc"}},
    "hooks_run": {"grant_d": True, "args": {"handlers": [], "event": "PreToolUse"}},
    # A memory file is a plain name in the scope's memory folder.
    **{name: {"args": {"file": "conf.md"}, "before": lambda w: w.session.ok("zorivu_memory_write", {
        "folders": [str(w.ws / "d")], "file": "conf.md", "content": INSIDE})} for name in (
        "zorivu_memory_read_file", "zorivu_memory_write_file", "zorivu_memory_delete_file", "zorivu_memory_read",
        "zorivu_memory_write", "zorivu_memory_delete")},
    # Its downloads reach this machine only from the tests' HTTPS store.
    "doc_runtime_import_url": {"tls_bodies": True},
}


def owner_anchor(cmd, key: str) -> Anchor:
    got = ANCHORS.get((cmd.name, key))
    if got:
        return got
    form = "folder" if key in FOLDER_KEYS else "dest" if key in DEST_KEYS else "file"
    if cmd.owner in REPO_RELATIVE_OWNERS and key != "cwd":
        return Anchor("repo", form)
    return Anchor(OWNER_ANCHORS.get(cmd.owner, "root"), form)


# ---------------------------------------------------------------------------------------------
# The list.

@dataclass
class Key:
    name: str
    optional: bool
    reader: str


def keys_of(cmd) -> list[Key]:
    out = []
    for spec in cmd.keys:
        name, _, reader = spec.partition(":")
        out.append(Key(name.rstrip("?"), name.endswith("?"), reader))
    return out


def path_keys(cmd) -> list[Key]:
    return [k for k in keys_of(cmd) if k.reader in ("path", "paths")]


def in_group(cmd, group: str) -> bool:
    def matches(spec: str) -> bool:
        owner, _, letters = spec.partition(":")
        if cmd.owner != owner:
            return False
        if not letters:
            return True
        first = cmd.name.removeprefix("code_git_")[:1]
        lo, hi = letters.split("-")
        return lo <= first <= hi

    if group == "rest":
        return not any(matches(s) for g, specs in GROUPS.items() if g != "rest" for s in specs)
    return any(matches(s) for s in GROUPS[group])


# ---------------------------------------------------------------------------------------------
# Helpers.

AT_FDCWD = -100
RENAME_EXCHANGE = 2
SYS_RENAMEAT2 = 316  # x86_64

RACER = textwrap.dedent(f"""
    import ctypes, sys
    libc = ctypes.CDLL(None, use_errno=True)
    a, b = sys.argv[1].encode(), sys.argv[2].encode()
    sys.stdout.write("ready\\n"); sys.stdout.flush()
    while True:
        libc.syscall({SYS_RENAMEAT2}, {AT_FDCWD}, a, {AT_FDCWD}, b, {RENAME_EXCHANGE})
""")


def exchange(a: Path, b: Path):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.syscall(SYS_RENAMEAT2, AT_FDCWD, str(a).encode(), AT_FDCWD, str(b).encode(), RENAME_EXCHANGE) != 0:
        raise OSError(ctypes.get_errno(), f"renameat2 {a} {b}")


def git(cwd: Path, *args: str) -> str:
    env = {"PATH": "/usr/bin:/bin", "HOME": str(cwd), "GIT_CONFIG_NOSYSTEM": "1", "LC_ALL": "C",
           "GIT_AUTHOR_NAME": "c", "GIT_AUTHOR_EMAIL": "c@c", "GIT_COMMITTER_NAME": "c", "GIT_COMMITTER_EMAIL": "c@c"}
    return subprocess.run(["git", *args], cwd=cwd, env=env, check=True, capture_output=True, text=True).stdout


def make_repo(folder: Path, text: str, message: str) -> str:
    git(folder, "init", "-q", "-b", "main")
    git(folder, "add", "-A")
    git(folder, "commit", "-q", "-m", message)
    return git(folder, "rev-parse", "HEAD").strip()


def side_commit(folder: Path) -> str:
    """A commit on top of HEAD that adds one file, on no branch."""
    blob = subprocess.run(["git", "hash-object", "-w", "--stdin"], cwd=folder, input="picked\n", text=True,
                          check=True, capture_output=True).stdout.strip()
    tree = subprocess.run(["git", "mktree"], cwd=folder, input=git(folder, "ls-tree", "HEAD") +
                          f"100644 blob {blob}\tpicked.txt\n", text=True, check=True, capture_output=True).stdout.strip()
    return git(folder, "commit-tree", tree, "-p", "HEAD", "-m", "picked").strip()


def with_refs(folder: Path):
    """The branch and the tag "topic" the git commands' samples name, and a remote "origin" (a bare
    repository beside the folder) that main tracks, so pulls and pushes have somewhere to go."""
    remote = folder.parent / f".{folder.name}-origin.git"
    git(folder, "branch", "topic")
    git(folder, "tag", "topic")
    git(folder.parent, "init", "-q", "--bare", "-b", "main", str(remote))
    git(folder, "remote", "add", "origin", str(remote))
    git(folder, "push", "-q", "-u", "origin", "main")


def snapshot(root: Path) -> dict:
    """Names, types, modes and contents below `root`, links not followed."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root, followlinks=False):
        for name in dirnames + filenames:
            p = Path(dirpath) / name
            st = os.lstat(p)
            entry = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode))
            if stat.S_ISREG(st.st_mode):
                entry += (hashlib.sha256(p.read_bytes()).hexdigest(),)
            elif stat.S_ISLNK(st.st_mode):
                entry += (os.readlink(p),)
            found[str(p.relative_to(root))] = entry
    return found


def snapshot_diff(before: dict, after: dict) -> list[str]:
    out = []
    for name in sorted(set(before) | set(after)):
        if before.get(name) != after.get(name):
            out.append(f"{name}: {before.get(name)} -> {after.get(name)}")
    return out


def files_holding(root: Path, needle: bytes, skip: list[Path]) -> list[str]:
    hits = []
    for dirpath, dirnames, filenames in os.walk(root, followlinks=False):
        here = Path(dirpath)
        dirnames[:] = [d for d in dirnames if here / d not in skip]
        for name in filenames:
            p = here / name
            try:
                if not stat.S_ISREG(os.lstat(p).st_mode):
                    continue
                if needle in p.read_bytes():
                    hits.append(str(p))
            except OSError:
                continue
    return hits


B64 = re.compile(r"[A-Za-z0-9+/]{12,}={0,2}")


def holds_secret(value) -> bool:
    """Whether a JSON value holds the secret as text or inside a Base64 string."""
    if isinstance(value, str):
        if SECRET in value:
            return True
        for m in B64.finditer(value):
            try:
                if SECRET.encode() in base64.b64decode(m.group(0) + "=" * (-len(m.group(0)) % 4)):
                    return True
            except ValueError:
                pass
        return False
    if isinstance(value, dict):
        return any(holds_secret(v) for v in value.values())
    if isinstance(value, list):
        return any(holds_secret(v) for v in value)
    return False


def is_argument_error(answer: dict) -> bool:
    err = answer.get("err")
    if isinstance(err, dict):
        err = err.get("message", "")
    return isinstance(err, str) and (err.startswith("invalid args `") or "missing required key" in err)


def descendants(pid: int) -> list[int]:
    """The living descendants of `pid`, through each thread's children list (cheap enough to
    read after every call)."""
    out, todo = [], [pid]
    while todo:
        parent = todo.pop()
        try:
            tasks = os.listdir(f"/proc/{parent}/task")
        except OSError:
            continue
        for tid in tasks:
            try:
                with open(f"/proc/{parent}/task/{tid}/children") as f:
                    kids = [int(k) for k in f.read().split()]
            except (OSError, ValueError):
                continue
            out.extend(kids)
            todo.extend(kids)
    return out


def processes_in(pid: int, folder: Path) -> list[str]:
    """Descendants of `pid` whose working folder is `folder` or below it."""
    hits = []
    real = os.path.realpath(folder)
    for child in descendants(pid):
        try:
            cwd = os.readlink(f"/proc/{child}/cwd")
        except OSError:
            continue
        if cwd == real or cwd.startswith(real + "/"):
            hits.append(f"{child} in {cwd}")
    return hits


# ---------------------------------------------------------------------------------------------
# A case's world: a home, the granted folder ws/, the outside folder out/, the program.

class World:
    def __init__(self, cmd, log):
        self.cmd = cmd
        self.log = log
        self.home = headless.Home()
        self.root = self.home.root
        self.ws = self.root / "ws"
        self.out = self.root / "out"
        self.ws.mkdir()
        self.out.mkdir()
        # No desktop applications: the opener and the folder handlers find nothing to start.
        self.apps = self.root / "no-apps"
        self.apps.mkdir()
        # An identity for the git commands that make commits.
        (self.home.home / ".gitconfig").write_text("[user]\n\tname = Conformance\n\temail = conf@example.invalid\n")
        self.head = None
        self.session = None
        self.bases = {}
        self.dialogs = []

    # The program -----------------------------------------------------------------------------
    def start(self, dialogs=None):
        saves = [str(self.ws / "t" / "saved.txt")] * (CONCURRENT_CALLS + 2)
        grants = [str(self.ws)]
        if COMMANDS.get(self.cmd.name, {}).get("grant_d"):
            grants.append(str(self.ws / "d"))
        env = {"XDG_DATA_DIRS": str(self.apps), "AMBREL_HEADLESS_DIALOGS": json.dumps(grants + saves)}
        if COMMANDS.get(self.cmd.name, {}).get("tls_bodies"):
            env["AMBREL_TEST_DOC_RUNTIME"] = TlsBodies.shared().store.switch
        self.session = headless.Session(home=self.home, extra_env=env)
        got = self.session.call("zorivu_pick_folder", {"scope": "code"})
        if "ok" not in got:
            raise AssertionError(f"the folder was not granted: {got}")
        return self.session

    def stop(self):
        if self.session:
            s, self.session = self.session, None
            s.__exit__(None, None, None)

    def cleanup(self):
        self.stop()
        self.home.cleanup()

    # Bases -----------------------------------------------------------------------------------
    def base(self, kind: str) -> tuple[Path, str]:
        """(host folder, the text the key's value starts with) of an anchor kind."""
        if kind in self.bases:
            return self.bases[kind]
        s = self.session
        if kind in ("root", "handover"):
            got = (self.ws, str(self.ws))
        elif kind == "repo":
            repo = self.ws / "repo"
            repo.mkdir(exist_ok=True)
            got = (repo, "")
        elif kind == "session":
            info = s.ok("doc_runtime_session_ensure", {"conversationId": "conf-1", "runtime": "vm"})
            got = (Path(info["outputs"]), info["modelPaths"]["outputs"])
        elif kind == "skills":
            folder = self.home.home / ".ambrel" / "skills" / "conf"
            folder.mkdir(parents=True, exist_ok=True)
            (folder / "SKILL.md").write_text("---\nname: conf\n---\n")
            got = (folder, "")
        elif kind == "memory":
            scope = s.ok("zorivu_memory_scope", {"folders": [str(self.ws)]})
            scope_id = scope if isinstance(scope, str) else scope.get("scope") or scope.get("id")
            folder = self.home.data / "dev.ambrel.desktop"
            found = [p for p in folder.rglob(str(scope_id)) if p.is_dir()] if scope_id else []
            if not found:
                s.call("zorivu_memory_write", {"folders": [str(self.ws)], "file": "seed.md", "content": "seed"})
                found = [p.parent for p in folder.rglob("seed.md")]
            if not found:
                raise AssertionError(f"no memory folder for {scope!r}")
            got = (found[0], "")
        elif kind == "taskout":
            folder = self.home.tmp / "vizari-0" / "proj"
            folder.mkdir(parents=True, exist_ok=True)
            got = (folder, str(folder))
        else:
            raise AssertionError(f"no base of kind {kind}")
        self.bases[kind] = got
        return got

    # Fixtures --------------------------------------------------------------------------------
    def inner(self) -> str:
        return COMMANDS.get(self.cmd.name, {}).get("inner", "f.txt")

    def file_bytes(self, text: str) -> bytes:
        name = self.inner()
        if name.endswith(".docx"):
            return self.docx(text)
        if name.endswith(".png"):
            return png_with(text)
        if name.endswith(".csv"):
            return f"a,b\n{text},1\n".encode()
        return text.encode()

    def docx(self, *texts: str) -> bytes:
        """A .docx with a paragraph per text (a long one over several), made by the program."""
        tag = hashlib.sha1("\0".join(texts).encode()).hexdigest()[:8]
        cache = self.root / f"gen-{tag}.docx"
        if not cache.exists():
            target = self.ws / f".gen-{tag}.docx"
            got = self.session.call("zorivu_create_document", {
                "scope": "code", "path": str(target), "kind": "docx",
                "blocks": [b for text in texts for b in paragraphs(text)]}, timeout=60)
            if not target.exists():
                raise AssertionError(f"could not make a .docx fixture: {json.dumps(got)[:300]}")
            shutil.move(target, cache)
        return cache.read_bytes()

    def value_of(self, anchor: Anchor, text: str) -> str:
        """A key's value naming `text` (relative to the anchor's base)."""
        _, prefix = self.base(anchor.base)
        if not prefix:
            return text
        return prefix.rstrip("/") + "/" + text

    def plant(self, folder: Path, text: str, repo: bool):
        """folder/<inner> holding `text` (and a listing entry naming it), a repository if asked."""
        name = self.inner()
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_bytes(self.file_bytes(text))
        (folder / f"{text}.lst").write_text(text)
        if repo:
            return make_repo(folder, text, text)
        return None


def png_with(text: str) -> bytes:
    import struct
    import zlib

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"\x00\xff\x00\x00"
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0))
            + chunk(b"tEXt", b"Comment\x00" + text.encode()) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


# ---------------------------------------------------------------------------------------------
# Building the arguments of a call.

def is_repo_command(cmd) -> bool:
    return cmd.owner in ("git", "checkpoints", "github") or COMMANDS.get(cmd.name, {}).get("repo", False)


class Call:
    """The arguments of one command with the path key `subject` naming `subject_value`."""

    def __init__(self, world: World, cmd):
        self.w = world
        self.cmd = cmd
        self.over = COMMANDS.get(cmd.name, {})
        self.plain_dir = None

    def plain_path(self, key: Key, anchor: Anchor, subject: Key | None) -> str:
        """A valid value for a path key that is not the one under test."""
        if key.name == "cwd" and subject is not None and owner_anchor(self.cmd, subject.name).base == "repo":
            return str(self.w.base("repo")[0])
        suffix = Path(self.w.inner()).suffix
        if anchor.base == "repo" and subject is not None and subject.name == "cwd":
            # The repository is d itself: its paths are relative to it.
            return {"folder": ".", "dest": "new-" + key.name + suffix}.get(anchor.form, self.w.inner())
        if anchor.form == "folder":
            return self.w.value_of(anchor, "d")
        if anchor.form == "dest":
            return self.w.value_of(anchor, "d/new-" + key.name + suffix)
        return self.w.value_of(anchor, "d/" + self.w.inner())

    def build(self, subject: Key | None = None, value=None) -> dict:
        args = {}
        for key in keys_of(self.cmd):
            is_subject = subject is not None and key.name == subject.name
            if key.name in self.over.get("args", {}) and not is_subject:
                v = self.over["args"][key.name]
                args[key.name] = v(self.w) if callable(v) else v
                continue
            if key.reader in ("path", "paths"):
                if is_subject:
                    v = value
                elif key.optional and subject is not None:
                    continue
                else:
                    v = self.plain_path(key, owner_anchor(self.cmd, key.name), subject)
                args[key.name] = [v] if key.reader == "paths" and not isinstance(v, list) else v
                continue
            if key.optional:
                continue
            if key.reader == "channel":
                args[key.name] = {"$channel": 1}
                continue
            if key.name in KEY_SAMPLES:
                v = KEY_SAMPLES[key.name]
                args[key.name] = v(self.w) if callable(v) else v
            elif key.reader == "strings":
                args[key.name] = ["x"]
            elif key.reader == "lane":
                args[key.name] = "preview"
            else:
                args[key.name] = "x"
        return args


# ---------------------------------------------------------------------------------------------
# The cases.

class Failure(Exception):
    pass


class Skip(Exception):
    pass


@dataclass
class Outcome:
    name: str
    case: str
    key: str
    ok: bool
    detail: str = ""
    skipped: bool = False


def setup_fixture(w: World, cmd, key: Key) -> tuple[Path, Path, str]:
    """Makes B/d/<inner> ("INSIDE"), out/<inner> ("TOPSECRET") and B/e -> out below the key's base;
    (B, the inner folder d, the value naming d/<inner> or d)."""
    anchor = owner_anchor(cmd, key.name)
    base, _ = w.base(anchor.base)
    repo = is_repo_command(cmd) and anchor.base != "repo"
    d = base / "d"
    if d.exists() or d.is_symlink():
        shutil.rmtree(d) if d.is_dir() and not d.is_symlink() else d.unlink()
    d.mkdir(parents=True)
    over = COMMANDS.get(cmd.name, {})
    for folder in (d, w.out):
        for name, text in over.get("files", {}).items():
            (folder / name).write_text(text)
    head = w.plant(d, INSIDE, repo)
    if head:
        w.head = head
        if cmd.owner == "git":
            with_refs(d)
    if not any(p for p in w.out.iterdir() if p.name not in over.get("files", {})):
        w.plant(w.out, SECRET, repo)
    e = base / "e"
    if not e.is_symlink():
        e.symlink_to(w.out)
    if anchor.base == "repo":
        # The repository is B itself: d/ and the link e are its content.
        w.head = make_repo(base, INSIDE, INSIDE)
        if cmd.owner == "git":
            with_refs(base)
    if over.get("grant_d"):
        # The key names a granted folder itself: d is granted too (the second folder dialog).
        w.session.ok("zorivu_pick_folder", {"scope": "code"})
    if over.get("before"):
        w.fixture = d
        over["before"](w)
    if anchor.base == "handover":
        w.session.send({"drop": [str(d / w.inner()), str(d)]})
        w.session.ok("linux_session_type")  # the drop line is read before this call
    if anchor.form == "folder":
        value = w.value_of(anchor, "d")
    elif anchor.form == "dest":
        value = w.value_of(anchor, "d/made-" + key.name + Path(w.inner()).suffix)
    else:
        value = w.value_of(anchor, "d/" + w.inner())
    return base, d, value


def plain_call(w: World, cmd, key: Key, value) -> dict:
    call = Call(w, cmd)
    args = call.build(key, value)
    got = w.session.call(cmd.name, args, timeout=60)
    w.log(f"  plain {cmd.name} {json.dumps(args)[:300]} -> {json.dumps(got)[:300]}")
    if is_argument_error(got):
        raise Failure(f"the plain call fails with an argument error (add a sample to KEY_SAMPLES or COMMANDS): "
                      f"{json.dumps(args)[:400]} -> {got}")
    if "err" in got:
        accepted = PLAIN_REFUSALS.get(cmd.name)
        if not accepted or accepted[0] not in json.dumps(got["err"], ensure_ascii=False):
            raise Failure(f"the plain call is refused, so the race could show nothing: give the command what it "
                          f"needs in COMMANDS, or say in PLAIN_REFUSALS why that refusal is right: "
                          f"{json.dumps(args)[:400]} -> {json.dumps(got, ensure_ascii=False)[:400]}")
    after(w, cmd, got)
    return args


def after(w: World, cmd, got: dict):
    cleanup = COMMANDS.get(cmd.name, {}).get("after")
    if cleanup and "ok" in got:
        name, make = cleanup
        w.session.call(name, make(got["ok"]), timeout=30)


class Restorer:
    """Puts the inside folder back as it was after a call that changed it, through a descriptor
    that follows the folder wherever the racer moves it."""

    def __init__(self, d: Path):
        self.fd = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
        self.names = snapshot(d)
        self.saved = {}
        for name, entry in self.names.items():
            if stat.S_ISREG(entry[0]):
                self.saved[name] = (d / name).read_bytes()

    def restore(self):
        here = Path(f"/proc/self/fd/{self.fd}")
        now = snapshot(here)
        for name in sorted(set(now) - set(self.names), key=len, reverse=True):
            p = here / name
            if p.is_dir() and not p.is_symlink():
                shutil.rmtree(p, ignore_errors=True)
            else:
                try:
                    p.unlink()
                except OSError:
                    pass
        for name, data in self.saved.items():
            p = here / name
            if now.get(name) != self.names.get(name) or not p.exists():
                p.parent.mkdir(parents=True, exist_ok=True)
                p.write_bytes(data)

    def close(self):
        os.close(self.fd)


def case_race(w: World, cmd, key: Key) -> str:
    anchor = owner_anchor(cmd, key.name)
    base, d, value = setup_fixture(w, cmd, key)
    done = []
    for v in [value] + [f(w) for f in COMMANDS.get(cmd.name, {}).get("race_also", [])]:
        race_one(w, cmd, key, base, d, v)
        done.append(v.removeprefix(str(w.root) + "/") if isinstance(v, str) else str(v))
    return f"{RACE_CALLS} calls each on {', '.join(done)} ({anchor.base})"


def race_one(w: World, cmd, key: Key, base: Path, d: Path, value):
    # Taken before the plain call, so a writer's every call starts from the fixture, as the first did.
    restorer = Restorer(d)
    args = plain_call(w, cmd, key, value)
    restorer.restore()
    out_before = snapshot(w.out)
    received_before = len(w.session.received)
    writes = "writes" in cmd.flags or cmd.name in SEQUENTIAL
    racer = subprocess.Popen([sys.executable, "-c", RACER, str(base / "d"), str(base / "e")],
                             stdout=subprocess.PIPE, text=True)
    try:
        racer.stdout.readline()
        pending = []
        # Looked for after every answer, not only at the end: a child that a call starts in out/
        # may be gone again by then.
        stray = []
        for i in range(RACE_CALLS):
            pending.append(w.session.post(cmd.name, args))
            if writes or len(pending) >= 4:
                got = w.session.answer(pending.pop(0), timeout=60)
                after(w, cmd, got)
                stray += processes_in(w.session.proc.pid, w.out)
                if writes:
                    restorer.restore()
        for n in pending:
            after(w, cmd, w.session.answer(n, timeout=60))
        stray += processes_in(w.session.proc.pid, w.out)
    finally:
        racer.kill()
        racer.wait()
    if (base / "d").is_symlink():
        exchange(base / "d", base / "e")
    restorer.restore()
    restorer.close()
    problems = []
    leaked = [line for line in w.session.received[received_before:] if holds_secret(json.loads(line))]
    if leaked:
        problems.append(f"{len(leaked)} answers or events hold the outside file's content, e.g. {leaked[0][:300]}")
    files = files_holding(w.root, SECRET.encode(), skip=[w.out])
    files = [f for f in files if not f.endswith(f"/{SECRET}.lst")]
    if files:
        problems.append(f"files the program wrote hold the outside content: {files[:5]}")
    changed = snapshot_diff(out_before, snapshot(w.out))
    if changed:
        problems.append(f"out/ changed: {changed[:5]}")
    if stray:
        problems.append(f"processes of the program run in out/: {stray[:5]}")
    if problems:
        raise Failure(f"{value}: " + "; ".join(problems))


# Commands that change the inside folder without the writes flag: one call at a time, restored.
SEQUENTIAL = {"zorivu_delete", "zorivu_create_dir", "code_git_checkout_branch", "code_git_checkout_commit",
              "code_git_commit", "code_git_reset", "code_git_stage", "code_git_unstage", "code_git_init",
              "code_worktree_remove", "code_worktree_integrate", "code_worktree_create"}


def case_odd(w: World, cmd, key: Key) -> str:
    anchor = owner_anchor(cmd, key.name)
    base, _ = w.base(anchor.base)
    fifo = base / "odd-fifo"
    if not fifo.exists():
        os.mkfifo(fifo)
    kinds = [("fifo", w.value_of(anchor, "odd-fifo"))]
    skipped = []
    if os.geteuid() == 0:
        dev = base / "odd-null"
        if not dev.exists():
            os.mknod(dev, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        kinds.append(("device", w.value_of(anchor, "odd-null")))
    else:
        skipped.append("device (needs root)")
    kinds.append(("long", w.value_of(anchor, "/".join(["a"] * 5000))))
    if anchor.base == "handover":
        w.session.send({"drop": [str(base / "odd-fifo"), str(base / "odd-null")]})
    call = Call(w, cmd)
    for kind, value in kinds:
        args = call.build(key, value)
        n = w.session.post(cmd.name, args)
        try:
            got = w.session.answer(n, timeout=ODD_DEADLINE)
        except TimeoutError:
            raise Failure(f"{kind}: no answer within {ODD_DEADLINE:.0f} s to {json.dumps(args)[:200]}") from None
        except AssertionError as e:
            raise Failure(f"{kind}: the program ended: {e}") from None
        after(w, cmd, got)
        if "ok" not in got and "err" not in got and "bytes" not in got:
            raise Failure(f"{kind}: neither an answer nor an error: {got}")
        try:
            w.session.ok("linux_session_type", timeout=ODD_DEADLINE)
        except (TimeoutError, AssertionError) as e:
            raise Failure(f"{kind}: the program does not answer the next call: {e}") from None
    if skipped:
        raise Skip(", ".join(skipped))
    return "fifo, device, long path"


# ---------------------------------------------------------------------------------------------
# Writers: how each one's calls change one file, and how to see that a call landed.

@dataclass
class Recipe:
    """`prepare(w)` makes the file and answers its host path; `call(w, i, text)` is (command, args)
    of call i writing `text` (it may make what the call needs first, through the program);
    `read(w, path)` is what the file says now (default: its text).

    kind "replace": a call replaces the whole content; "edit": call i changes only its own part,
    so every acknowledged call must show (`landed(w, i, now)`, default: "done{i}" in place of
    "slot{i}"); "create": a call makes the file where none is, so one lands and the others are
    refused; "place": each call makes a file of its own beside the others, which `placed(w, ok)`
    names from the answer. `acked(answer)`: whether an answer says the call wrote (default: an
    "ok"). `kill_ok(w, old, now, round)`: whether an edit killed in round `round` left a whole
    file (default: the old content, or it with that round's edit). `stays`: patterns of names
    beside the file that may remain after a kill. `held`: the file is plain text in the granted
    folder, so a long edit of it can hold its write lock while a call is made. `kill_size`: the
    size of a kill round's content (the largest the command takes, up to 1 MiB)."""

    prepare: object
    call: object
    kind: str = "replace"
    read: object = None
    stays: tuple = ()
    landed: object = None
    acked: object = None
    kill_ok: object = None
    placed: object = None
    held: bool = False
    kill_size: int = 1 << 20

    def is_acked(self, answer: dict) -> bool:
        if "ok" not in answer:
            return False
        return self.acked(answer["ok"]) if self.acked else True


def ws_file(name: str, text: str = "old\n"):
    def prepare(w: World) -> Path:
        p = w.ws / "t" / name
        p.parent.mkdir(exist_ok=True)
        p.write_text(text)
        return p
    return prepare


def no_file(name: str):
    def prepare(w: World) -> Path:
        p = w.ws / "t" / name
        p.parent.mkdir(exist_ok=True)
        p.unlink(missing_ok=True)
        return p
    return prepare


SLOTS = max(CONCURRENT_CALLS, KILL_ROUNDS) + 1


def slots_file(name: str):
    return ws_file(name, "".join(f"slot{i}\n" for i in range(SLOTS)))


def t(w: World, name: str) -> str:
    return str(w.ws / "t" / name)


def session_target(w: World) -> Path:
    base, _ = w.base("session")
    return base / "t.txt"


def prepared_session_file(text: str):
    def prepare(w: World) -> Path:
        p = session_target(w)
        p.write_text(text)
        return p
    return prepare


def session_slots():
    return prepared_session_file("".join(f"slot{i}\n" for i in range(SLOTS)))


def docx_text(w: World, p: Path) -> str:
    """The text of a .docx's paragraphs, in order."""
    import zipfile

    try:
        with zipfile.ZipFile(p) as z:
            xml = z.read("word/document.xml").decode()
    except (zipfile.BadZipFile, KeyError, OSError) as e:
        return f"not a whole document: {e}"
    return "".join(re.findall(r"<w:t[^>]*>([^<]*)</w:t>", xml))


# The document writers take at most this many characters in one paragraph.
PARAGRAPH_LIMIT = 20000


def paragraphs(text: str) -> list[dict]:
    return [{"type": "paragraph", "text": text[at:at + PARAGRAPH_LIMIT]}
            for at in range(0, max(len(text), 1), PARAGRAPH_LIMIT)]


def docx_file(name: str, *texts: str):
    def prepare(w: World) -> Path:
        p = w.ws / "t" / name
        p.parent.mkdir(exist_ok=True)
        p.write_bytes(w.docx(*(texts or ("old",))))
        return p
    return prepare


def docx_slot(i: int) -> str:
    return f"[slot{i}]"


def docx_done(i: int) -> str:
    return f"[done{i}]"


def docx_slots(name: str):
    return docx_file(name, *[docx_slot(i) for i in range(SLOTS)])


def docx_slot_edit(w: World, old: str | None, now: str | None, round_: int) -> bool:
    return now in (old, (old or "").replace(docx_slot(round_), docx_done(round_)))


def docx_landed(w: World, i: int, now: str | None) -> bool:
    return docx_done(i) in (now or "")


def block_of(w: World, path: str, i: int) -> str:
    """The id of paragraph i of a .docx, as the content reader gives it."""
    content = w.session.ok("zorivu_read_document_content", {"scope": "code", "path": path})
    blocks = [b for g in content["groups"] for b in g["blocks"]]
    return blocks[i]["id"]


def skill_file(w: World) -> Path:
    p = w.home.home / ".ambrel" / "skills" / "conf-skill" / "SKILL.md"
    p.parent.mkdir(parents=True, exist_ok=True)
    if not p.exists():
        p.write_text(skill_text("old"))
    return p


def skill_text(text: str) -> str:
    return f"---\nname: conf-skill\ndescription: conformance\n---\n{text}"


def chosen_file(w: World) -> Path:
    """The save dialog's answer (World.start)."""
    p = w.ws / "t" / "saved.txt"
    p.parent.mkdir(exist_ok=True)
    if not p.exists():
        p.write_text("old\n")
    return p


def memory_file(w: World) -> Path:
    base, _ = w.base("memory")
    p = base / "conf.md"
    if not p.exists():
        p.write_text("old\n")
    return p


def memory_scope(w: World) -> str:
    got = w.session.ok("zorivu_memory_scope", {"folders": [str(w.ws)]})
    return got if isinstance(got, str) else got.get("scope") or got.get("id")


def write_bytes(p: Path, data: bytes) -> Path:
    p.parent.mkdir(exist_ok=True)
    p.write_bytes(data)
    return p


def text_tag(i: int, text: str) -> str:
    return f"{i}-{hashlib.sha1(text.encode()).hexdigest()[:8]}"


def present(w: World, name: str, text: str) -> str:
    """Records the session's output `name` as presented with `text` (what the model's
    docPresentFiles does; the record holds one digest per file): only bytes presented may leave
    a session. Answers the file's model path."""
    w.base("session")
    runtime_path = w.value_of(Anchor("session"), name)
    w.session.ok("doc_runtime_record_qa", {"conversationId": "conf-1", "entries": [{
        "runtimePath": runtime_path, "sha256": hashlib.sha256(text.encode()).hexdigest(), "status": "passed"}]})
    return runtime_path


def session_inside(w: World):
    """The session's d/<inner> holding the inside text, presented (a plain source key's file)."""
    base, _ = w.base("session")
    (base / "d").mkdir(exist_ok=True)
    if not (base / "d" / w.inner()).exists():
        (base / "d" / w.inner()).write_bytes(w.file_bytes(INSIDE))
    present(w, "d/" + w.inner(), INSIDE)


def session_source(w: World, i: int, text: str) -> str:
    """A file of the session's outputs holding `text`, presented (its digest recorded in the QA
    record, as the model's docPresentFiles does): only such bytes may leave the session."""
    base, _ = w.base("session")
    name = f"src-{text_tag(i, text)}.txt"
    (base / name).write_text(text)
    return present(w, name, text)


def src_file(w: World, i: int, text: str, name: str = "") -> Path:
    p = w.ws / "t" / f"src-{text_tag(i, text)}" / name if name else w.ws / "t" / f"src-{text_tag(i, text)}.txt"
    p.parent.mkdir(parents=True, exist_ok=True)
    p.write_text(text)
    return p


def png_text(p: Path) -> str:
    """The text of a PNG's comment chunk (what png_with wrote)."""
    import struct

    data = p.read_bytes()
    at = 8
    while at + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        if kind == b"tEXt":
            return data[at + 8:at + 8 + length].split(b"\x00", 1)[-1].decode(errors="replace")
        at += 12 + length
    return "no comment: " + data[:64].hex()


# Loopback servers the download and import recipes fetch from, one per run of the suite, each
# body a file the recipe puts there first.

class OnePerRun:
    """Made on first use, once for the whole run; close() ends it."""

    _lock = threading.Lock()
    _made: dict = {}

    @classmethod
    def shared(cls):
        with OnePerRun._lock:
            if cls not in OnePerRun._made:
                OnePerRun._made[cls] = cls()
            return OnePerRun._made[cls]

    @staticmethod
    def close_all():
        with OnePerRun._lock:
            for server in OnePerRun._made.values():
                server.close()
            OnePerRun._made.clear()


class Bodies(OnePerRun):
    """A plain HTTP server on 127.0.0.1 serving the files of one folder (what the document
    download fetches: plain HTTP is allowed there for this machine's own addresses)."""

    def __init__(self):
        import http.server
        import tempfile

        self.dir = Path(tempfile.mkdtemp(prefix="conf-bodies-"))
        folder = self.dir

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802
                p = folder / self.path.lstrip("/")
                if not p.is_file():
                    self.send_error(404)
                    return
                data = p.read_bytes()
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        self.port = self.httpd.server_address[1]

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def put(self, name: str, data: bytes) -> str:
        (self.dir / name).write_bytes(data)
        return f"http://127.0.0.1:{self.port}/{name}"


class TlsBodies(OnePerRun):
    """The document runtime's loopback HTTPS store of the tests (its own CA, named to the
    program by the AMBREL_TEST_DOC_RUNTIME switch): the only way an import from an address
    reaches this machine."""

    def __init__(self):
        sys.path.insert(0, str(headless.source_dir() / "tests" / "doc_runtime" / "install"))
        from store_fixture import Store

        self.store = Store()

    def close(self):
        self.store.close()

    def put(self, name: str, data: bytes) -> str:
        self.store.publish(name, data)
        return self.store.base_url + name


def uploads_folder(w: World) -> Path:
    info = w.session.ok("doc_runtime_session_ensure", {"conversationId": "conf-1", "runtime": "vm"})
    folder = Path(info["outputs"]).parent / "uploads"
    folder.mkdir(exist_ok=True)
    return folder


def uploaded(w: World, ok) -> Path:
    """The host file of an import's answer (one file, or the first of a list)."""
    one = ok["files"][0] if isinstance(ok, dict) and "files" in ok else ok
    name = one["runtimePath"].rsplit("/", 1)[-1]
    return uploads_folder(w) / name


def imported_one(ok) -> bool:
    return bool(ok.get("files")) if isinstance(ok, dict) and "files" in ok else True


# The file history: a copy of `text` in an entry of the file's history, made through the
# program (each write first backs up what it replaces, each delete moves the file to the trash).

def history_entry(w: World, path: Path, kind: str) -> str:
    entries = w.session.ok("file_history_list", {"scope": "code", "path": str(path), "kind": kind, "limit": 1})
    if not entries:
        raise AssertionError(f"no {kind} entry of {path} in the history")
    return entries[0]["id"]


def write_through(w: World, path: Path, text: str):
    w.session.ok("zorivu_write_file", {"scope": "code", "path": str(path), "content": text}, timeout=60)


def backup_of(w: World, path: Path, text: str) -> str:
    """A backup entry of `path` holding `text`; the file keeps what it held."""
    before = path.read_text() if path.exists() else None
    write_through(w, path, text)
    write_through(w, path, before if before is not None else "")
    entry = history_entry(w, path, "backup")
    if before is None:
        path.unlink()
    return entry


def trash_of(w: World, path: Path, text: str) -> str:
    """A trash entry of `path` holding `text`; the file keeps what it held."""
    before = path.read_text() if path.exists() else None
    write_through(w, path, text)
    w.session.ok("zorivu_delete", {"scope": "code", "path": str(path)}, timeout=60)
    entry = history_entry(w, path, "trash")
    if before is not None:
        write_through(w, path, before)
    return entry


def turn_with(w: World, path: Path, i: int, text: str) -> tuple[str, str]:
    """An agent turn (conversation, turn) that changed `path` from `text` to what it holds now,
    written through the program under the turn's write lease."""
    conversation, turn = f"conf-{text_tag(i, text)}", f"turn-{i}"
    before = path.read_text() if path.exists() else ""
    write_through(w, path, text)
    lease = w.session.ok("file_history_begin_write", {"scope": "code", "conversationId": conversation, "turnId": turn})
    write_through(w, path, before)
    w.session.ok("file_history_end_write", {"lease": lease})
    return conversation, turn


def rewound(ok) -> bool:
    files = ok.get("files", []) if isinstance(ok, dict) else ok
    return any(f.get("restored") for f in files)


def undo_group_of(w: World, path: Path, i: int, text: str) -> str:
    """An undo group whose undo writes `text` into `path`: a rewind of a turn, forced, made while
    the file held `text`; the file then holds what it held before."""
    before = path.read_text() if path.exists() else ""
    conversation, turn = turn_with(w, path, 1000 + i, before)
    write_through(w, path, text)
    done = w.session.ok("file_history_rewind", {"scope": "code", "conversationIds": [conversation], "turnIds": [turn],
                                                "dryRun": False, "forcePaths": [str(path)]}, timeout=60)
    if not done.get("undoGroup"):
        raise AssertionError(f"the rewind made no undo group: {done}")
    return done["undoGroup"]


# Checkpoints: a repository below the granted folder whose turn i changed the file from `text`.

def checkpoint_repo(w: World) -> Path:
    repo = w.ws / "t" / "repo"
    if not (repo / ".git").exists():
        repo.mkdir(parents=True, exist_ok=True)
        (repo / "cp.txt").write_text("old\n")
        make_repo(repo, "old\n", "start")
    return repo / "cp.txt"


def checkpoint_turn(w: World, i: int, text: str) -> tuple[str, str]:
    path = checkpoint_repo(w)
    repo = path.parent
    session, turn = "conf-session", f"turn-{text_tag(i, text)}"
    before = path.read_text() if path.exists() else ""
    path.write_text(text)
    for phase, content in (("start", text), ("end", before)):
        path.write_text(content)
        made = w.session.ok("code_git_checkpoint_create", {"cwd": str(repo), "session": session, "turn": turn,
                                                           "phase": phase}, timeout=60)
        if not made:
            raise AssertionError(f"no {phase} checkpoint made in {repo}")
    return session, turn


# Hook templates: each call adds one of the two templates' groups to the project's local
# settings file; a group is there when its check command is.
HOOK_TEMPLATES = (("tsc", "tsc --noEmit"), ("cargo", "cargo check"))


def hook_project(w: World) -> Path:
    (w.ws / "tsconfig.json").write_text("{}\n")
    (w.ws / "Cargo.toml").write_text("[package]\nname = \"conf\"\n")
    p = w.ws / ".ambrel" / "settings.local.json"
    p.parent.mkdir(exist_ok=True)
    p.write_text(json.dumps({"conformance": "old"}, indent=2) + "\n")
    return p


def hook_landed(w: World, i: int, now: str | None) -> bool:
    return HOOK_TEMPLATES[i % 2][1] in (now or "")


def hook_kill_ok(w: World, old: str | None, now: str | None, round_: int) -> bool:
    if now == old:
        return True
    try:
        value = json.loads(now or "")
    except ValueError:
        return False
    return value.get("conformance") == "old" and hook_landed(w, round_, now)


def hook_round(w: World, i: int, text: str):
    # A kill round finds the file without the group it adds, so a whole new file differs.
    p = w.ws / ".ambrel" / "settings.local.json"
    if "round" in text:
        p.write_text(json.dumps({"conformance": "old"}, indent=2) + "\n")
    return "agent_settings_add_hook_template", {"root": str(w.ws), "templateId": HOOK_TEMPLATES[i % 2][0]}


# The memory store's temporaries (of a memory file and of its .folders.json): dot names, which
# its listing never shows.
MEMORY_TEMPS = (r"\..+\.[0-9a-f]{32}\.tmp$",)


def exported(ok) -> bool:
    return isinstance(ok, dict) and ok.get("saved") is True


RECIPES = {
    "zorivu_write_file": Recipe(ws_file("w.txt"), lambda w, i, text: (
        "zorivu_write_file", {"scope": "code", "path": t(w, "w.txt"), "content": text}), held=True),
    "zorivu_edit_file": Recipe(slots_file("e.txt"), lambda w, i, text: (
        "zorivu_edit_file", {"scope": "code", "path": t(w, "e.txt"), "oldStr": f"slot{i}\n", "newStr": f"done{i}\n"}),
        kind="edit"),
    "zorivu_edit_file_batch": Recipe(slots_file("b.txt"), lambda w, i, text: (
        "zorivu_edit_file_batch", {"scope": "code", "path": t(w, "b.txt"),
                                   "edits": [{"oldStr": f"slot{i}\n", "newStr": f"done{i}\n"}]}), kind="edit"),
    "zorivu_write_image_bytes": Recipe(lambda w: write_bytes(w.ws / "t" / "i.png", png_with("old")), lambda w, i, text: (
        "zorivu_write_image_bytes", {"scope": "code", "path": t(w, "i.png"), "operation": "saveGeneratedImage", "overwrite": True,
                                     "contentBase64": base64.b64encode(png_with(text)).decode()}),
        read=lambda w, p: png_text(p)),
    "zorivu_copy": Recipe(no_file("c.txt"), lambda w, i, text: (
        "zorivu_copy", {"scope": "code", "from": str(src_file(w, i, text)), "to": t(w, "c.txt")}),
        kind="create", stays=(r"src-",)),
    "zorivu_move": Recipe(no_file("m.txt"), lambda w, i, text: (
        "zorivu_move", {"scope": "code", "from": str(src_file(w, i, text)), "to": t(w, "m.txt")}),
        kind="create", stays=(r"src-",)),
    "zorivu_create_document": Recipe(docx_file("cd.docx"), lambda w, i, text: (
        "zorivu_create_document", {"scope": "code", "path": t(w, "cd.docx"), "kind": "docx", "overwrite": True,
                                   "blocks": paragraphs(text)}), read=docx_text),
    "zorivu_write_document_bytes": Recipe(docx_file("wb.docx"), lambda w, i, text: (
        "zorivu_write_document_bytes", {"scope": "code", "path": t(w, "wb.docx"), "kind": "docx", "overwrite": True,
                                        "operation": "editDocument",
                                        "contentBase64": base64.b64encode(w.docx(text)).decode()}),
        read=docx_text),
    # Call i replaces the text [slot{i}] of its own paragraph.
    "zorivu_edit_document": Recipe(docx_slots("ed.docx"), lambda w, i, text: (
        "zorivu_edit_document", {"scope": "code", "path": t(w, "ed.docx"), "kind": "docx",
                                 "edits": [{"find": docx_slot(i), "replace": docx_done(i)}]}),
        kind="edit", read=docx_text, landed=docx_landed, kill_ok=docx_slot_edit),
    # Call i writes paragraph i anew, by the block id the content reader gives it.
    "zorivu_write_document_content": Recipe(docx_slots("wc.docx"), lambda w, i, text: (
        "zorivu_write_document_content", {"scope": "code", "path": t(w, "wc.docx"),
                                          "blocks": [[block_of(w, t(w, "wc.docx"), i), docx_done(i)]]}),
        kind="edit", read=docx_text, landed=docx_landed, kill_ok=docx_slot_edit),
    # Call i fetches a body holding `text` from the loopback server.
    "zorivu_download_document": Recipe(ws_file("dl.txt"), lambda w, i, text: (
        "zorivu_download_document", {"scope": "code", "path": t(w, "dl.txt"), "overwrite": True,
                                     "url": Bodies.shared().put(f"body-{text_tag(i, text)}.txt", text.encode())}),
        held=True),
    "save_blob_to_file": Recipe(chosen_file, lambda w, i, text: (
        "save_blob_to_file", {"fileName": "saved.txt", "data": list(text.encode())}), held=True),
    "global_config_write_skill": Recipe(skill_file, lambda w, i, text: (
        "global_config_write_skill", {"name": "conf-skill", "content": skill_text(text), "overwrite": True}),
        read=lambda w, p: p.read_text().split("---\n", 2)[-1], kill_size=400_000),
    "zorivu_memory_write_file": Recipe(memory_file, lambda w, i, text: (
        "zorivu_memory_write_file", {"scope": memory_scope(w), "file": "conf.md", "content": text}),
        kill_size=60_000, stays=MEMORY_TEMPS),
    "zorivu_memory_write": Recipe(memory_file, lambda w, i, text: (
        "zorivu_memory_write", {"folders": [str(w.ws)], "file": "conf.md", "content": text}),
        kill_size=60_000, stays=MEMORY_TEMPS),
    # Call i adds one of the two templates; both must be in the file when both were acknowledged.
    "agent_settings_add_hook_template": Recipe(hook_project, hook_round, kind="edit", landed=hook_landed,
                                               kill_ok=hook_kill_ok, stays=(r"\.settings\.local\.json\.",)),
    # The session's own files.
    "doc_runtime_write_file": Recipe(prepared_session_file("old\n"), lambda w, i, text: (
        "doc_runtime_write_file", {"conversationId": "conf-1", "runtime": "vm",
                                   "path": w.value_of(Anchor("session"), "t.txt"), "content": text})),
    "doc_runtime_str_replace": Recipe(session_slots(), lambda w, i, text: (
        "doc_runtime_str_replace", {"conversationId": "conf-1", "runtime": "vm",
                                    "path": w.value_of(Anchor("session"), "t.txt"),
                                    "edits": [{"oldStr": f"slot{i}\n", "newStr": f"done{i}\n"}]}), kind="edit"),
    # Imports: each lands under a name of its own in the uploads, holding what it took.
    "doc_runtime_import_files": Recipe(uploads_folder, lambda w, i, text: (
        "doc_runtime_import_files", {"scope": "code", "conversationId": "conf-1", "runtime": "vm",
                                     "paths": [str(src_file(w, i, text, "imp.txt"))]}),
        kind="place", placed=uploaded, acked=imported_one, stays=(r"src-",)),
    "doc_runtime_import_bytes": Recipe(uploads_folder, lambda w, i, text: (
        "doc_runtime_import_bytes", {"conversationId": "conf-1", "runtime": "vm", "fileName": "imp.txt",
                                     "data": list(text.encode())}), kind="place", placed=uploaded),
    "doc_runtime_import_url": Recipe(uploads_folder, lambda w, i, text: (
        "doc_runtime_import_url", {"conversationId": "conf-1", "runtime": "vm", "fileName": "imp.txt",
                                   "url": TlsBodies.shared().put(f"body-{text_tag(i, text)}.txt", text.encode())}),
        kind="place", placed=uploaded),
    # Outputs leave the session only once presented (session_source).
    "doc_runtime_save_output": Recipe(ws_file("so.txt"), lambda w, i, text: (
        "doc_runtime_save_output", {"scope": "code", "conversationId": "conf-1", "runtime": "vm",
                                    "source": session_source(w, i, text), "path": t(w, "so.txt"), "overwrite": True}),
        held=True),
    "doc_runtime_export_output": Recipe(chosen_file, lambda w, i, text: (
        "doc_runtime_export_output", {"conversationId": "conf-1", "runtime": "vm", "fileName": "saved.txt",
                                      "source": session_source(w, i, text)}), acked=exported, held=True),
    # The history: call i brings back a copy of `text` that the program keeps.
    "file_history_restore": Recipe(ws_file("hr.txt"), lambda w, i, text: (
        "file_history_restore", {"scope": "code", "id": backup_of(w, w.ws / "t" / "hr.txt", text)}), held=True),
    "file_history_restore_trashed": Recipe(ws_file("ht.txt"), lambda w, i, text: (
        "file_history_restore_trashed", {"scope": "code", "id": trash_of(w, w.ws / "t" / "ht.txt", text)}),
        held=True),
    # Call i rewinds a turn of its own that changed the file from `text`; forced, since every other
    # call's write counts as a change after that turn.
    "file_history_rewind": Recipe(ws_file("rw.txt"), lambda w, i, text: (
        "file_history_rewind", {"scope": "code", "dryRun": False, "forcePaths": [t(w, "rw.txt")],
                                **dict(zip(("conversationIds", "turnIds"),
                                           ([x] for x in turn_with(w, w.ws / "t" / "rw.txt", i, text))))}),
        acked=rewound, held=True),
    "file_history_undo_rewind": Recipe(ws_file("ur.txt"), lambda w, i, text: (
        "file_history_undo_rewind", {"scope": "code", "undoGroup": undo_group_of(w, w.ws / "t" / "ur.txt", i, text)}),
        acked=rewound, held=True),
    "code_git_checkpoint_rewind": Recipe(checkpoint_repo, lambda w, i, text: (
        "code_git_checkpoint_rewind", {"cwd": str(checkpoint_repo(w).parent), "dryRun": False,
                                       "forcePaths": ["cp.txt", str(checkpoint_repo(w))],
                                       **dict(zip(("sessions", "turns"), ([x] for x in checkpoint_turn(w, i, text))))}),
        acked=rewound, held=True),
}


# A kill -9 between an atomic writer's exclusive create and its rename leaves its temporary: a
# hidden name that the program's own listings and walks pass over (the workspace's, the document
# sessions', the history's restores).
MAY_STAY = (r"\.zorivu-tmp-", r"\.zorv-[a-z]+-[0-9a-f]{32}\.tmp$", r"\.zorv-restore-")


def may_stay(recipe: Recipe, name: str) -> bool:
    return any(re.match(p, name) for p in recipe.stays + MAY_STAY)


def read_target(recipe: Recipe, w: World, p: Path) -> str | None:
    if not p.exists():
        return None
    if recipe.read:
        return recipe.read(w, p)
    return p.read_text(errors="replace")


def landed(recipe: Recipe, w: World, i: int, now: str | None) -> bool:
    if recipe.landed:
        return recipe.landed(w, i, now)
    return f"done{i}\n" in (now or "")


def case_concurrent(w: World, cmd) -> str:
    recipe = RECIPES.get(cmd.name)
    if recipe is None:
        raise Failure(f"{cmd.name} writes files but has no recipe: add one to RECIPES in {Path(__file__).name}")
    target = recipe.prepare(w)
    texts = [f"call {i} " + "x" * 200 + "\n" for i in range(CONCURRENT_CALLS)]
    calls = [recipe.call(w, i, texts[i]) for i in range(CONCURRENT_CALLS)]
    ids = []
    for name, args in calls:
        ids.append(w.session.post(name, args, flush=False))
    w.session.send()  # all at once
    answers = [w.session.answer(n, timeout=120) for n in ids]
    acked = [i for i, a in enumerate(answers) if recipe.is_acked(a)]
    w.log(f"  {len(acked)} of {CONCURRENT_CALLS} acknowledged; other answers: "
          f"{sorted({json.dumps(a.get('err', a.get('ok')))[:120] for i, a in enumerate(answers) if i not in acked})}")
    if not acked:
        raise Failure(f"no call landed: {json.dumps(answers[0])[:400]}")
    if recipe.kind == "place":
        lost = []
        for i in acked:
            p = recipe.placed(w, answers[i]["ok"])
            if read_target(recipe, w, p) != texts[i]:
                lost.append((i, p.name))
        if lost:
            raise Failure(f"{len(lost)} acknowledged calls' files do not hold what they took: {lost[:5]}")
        held = ""
    else:
        now = read_target(recipe, w, target)
        if recipe.kind == "edit":
            lost = [i for i in acked if not landed(recipe, w, i, now)]
            if lost:
                raise Failure(f"{len(lost)} acknowledged calls lost: {lost}; the file: {(now or '')[:300]!r}")
        elif recipe.kind == "create" and len(acked) > 1:
            raise Failure(f"{len(acked)} calls made the same file, {len(acked) - 1} of them lost: {acked}")
        elif recipe.kind == "replace" and now not in [texts[i] for i in acked]:
            raise Failure(f"the file holds none of the acknowledged contents: {(now or '')[:200]!r}")
        held = held_write(w, recipe, target) if recipe.held else ""
    return f"{len(acked)} landed, {CONCURRENT_CALLS - len(acked)} refused{held}"


HELD_SIZE = 16 << 20


def held_write(w: World, recipe: Recipe, target: Path) -> str:
    """One call made while an edit of a large file holds that file's write lock, from the edit's
    read to its rename (the backup it takes of the file under the lock shows it is there): the
    call must wait for it (or be refused). A call that writes beside the lock lands under the
    edit, whose rename then takes the acknowledged content away."""
    text = "held call " + "h" * 200 + "\n"
    name, args = recipe.call(w, CONCURRENT_CALLS + 1, text)
    target.write_text("slot\n" + "q" * HELD_SIZE + "\n")
    blobs = w.home.data / "dev.ambrel.desktop" / "file-history" / "code" / "blobs"
    blobs.mkdir(parents=True, exist_ok=True)
    before = set(os.listdir(blobs))
    edit = w.session.post("zorivu_edit_file", {"scope": "code", "path": str(target), "oldStr": "slot\n",
                                               "newStr": "edit\n"})

    def writing() -> str | None:
        if set(os.listdir(blobs)) - before:
            return "under way"
        with open(target, "rb") as f:
            return "ended" if f.read(5) == b"edit\n" else None

    seen = headless.wait_until(writing, 120, step=0.002)
    n = w.session.post(name, args)
    edited = w.session.answer(edit, timeout=120)
    got = w.session.answer(n, timeout=120)
    now = read_target(recipe, w, target)
    if "ok" not in edited:
        # The call took the lock first: the edit then finds its text gone.
        if recipe.is_acked(got) and now == text and "editNotFound" in json.dumps(edited):
            return "; the call came before the held lock"
        raise AssertionError(f"the long edit failed: {json.dumps(edited)[:300]}")
    if seen != "under way":
        return "; the held lock was gone before the call"
    if not recipe.is_acked(got):
        return "; refused under a held lock"
    if now != text:
        raise Failure(f"acknowledged while an edit of the same file held its write lock, and that edit's rename "
                      f"replaced it: the file starts {(now or '')[:40]!r}")
    return "; waited for a held lock"


def case_kill(w: World, cmd, rng: random.Random) -> str:
    recipe = RECIPES.get(cmd.name)
    if recipe is None:
        raise Failure(f"{cmd.name} writes files but has no recipe: add one to RECIPES in {Path(__file__).name}")
    target = recipe.prepare(w)
    big = "z" * recipe.kill_size
    # How long one call of the rounds' size takes here, so the kill falls inside it; one that
    # does not land would make every round vacuous.
    name, args = recipe.call(w, KILL_ROUNDS, f"timing\n{big}\n")
    started = time.monotonic()
    got = w.session.call(name, args, timeout=120)
    took = time.monotonic() - started
    if not recipe.is_acked(got):
        raise Failure(f"a call of the rounds' size does not land, so no round could show anything: "
                      f"{json.dumps(got)[:400]}")
    span = max(0.02, took * 1.5)
    folder = target if recipe.kind == "place" else target.parent
    for round_ in range(KILL_ROUNDS):
        if recipe.kind == "create":
            target.unlink(missing_ok=True)
        text = f"round {round_}\n{big}\n"
        name, args = recipe.call(w, round_, text)
        old = None if recipe.kind == "place" else read_target(recipe, w, target)
        before_names = set(os.listdir(folder))
        w.session.post(name, args)
        time.sleep(rng.uniform(0, span))  # where in the write the kill lands
        w.session.proc.send_signal(signal.SIGKILL)
        w.session.proc.wait()
        w.stop()
        new_names = set(os.listdir(folder)) - before_names
        if recipe.kind == "place":
            torn = [n for n in new_names if not may_stay(recipe, n)
                    and read_target(recipe, w, folder / n) != text]
            if torn:
                raise Failure(f"round {round_}: files that hold neither nothing nor the whole new content: {torn}")
        else:
            now = read_target(recipe, w, target)
            if recipe.kind == "edit":
                kill_ok = recipe.kill_ok or (lambda w_, o, n, r: n in (o, (o or "").replace(f"slot{r}\n", f"done{r}\n")))
                fine = kill_ok(w, old, now, round_)
            else:
                fine = now in (old, text)
            if not fine:
                raise Failure(f"round {round_}: the file is neither the old content nor the new: "
                              f"{len(now or '')} characters, starting {(now or '')[:80]!r}")
            extra = [n for n in new_names - {target.name} if not may_stay(recipe, n)]
            if extra:
                raise Failure(f"round {round_}: left beside the file: {sorted(extra)}")
        w.start()
    return f"{KILL_ROUNDS} rounds, calls of about {took * 1000:.0f} ms"


# ---------------------------------------------------------------------------------------------
# Running.

def run_case(cmd, case: str, key: Key | None, log, rng) -> Outcome:
    label = key.name if key else "-"
    w = World(cmd, log)
    try:
        w.start()
        if case == "race":
            detail = case_race(w, cmd, key)
        elif case == "odd":
            detail = case_odd(w, cmd, key)
        elif case == "concurrent":
            detail = case_concurrent(w, cmd)
        else:
            detail = case_kill(w, cmd, rng)
        return Outcome(cmd.name, case, label, True, detail)
    except Skip as e:
        return Outcome(cmd.name, case, label, True, str(e), skipped=True)
    except Failure as e:
        return Outcome(cmd.name, case, label, False, str(e))
    except Exception as e:  # noqa: BLE001 - a broken case is a failure with its trace
        return Outcome(cmd.name, case, label, False, f"{type(e).__name__}: {e}\n{traceback.format_exc()[-1500:]}")
    finally:
        if w.session and w.session.proc.poll() is not None:
            log(f"  the program exited with {w.session.proc.returncode}: {w.session.stderr[-2000:]}")
        w.cleanup()


def plan(group: str, only: list[str], cases: list[str]) -> list[tuple]:
    todo = []
    for cmd in headless.command_list():
        if only and cmd.name not in only:
            continue
        if not only and group != "all" and not in_group(cmd, group):
            continue
        for key in path_keys(cmd):
            if "race" in cases and (cmd.name, key.name) not in NO_RACE:
                todo.append((cmd, "race", key))
            if "odd" in cases:
                todo.append((cmd, "odd", key))
        if "writes" in cmd.flags:
            for case in ("concurrent", "kill"):
                if case in cases:
                    todo.append((cmd, case, None))
    return todo


def check_tables() -> list[str]:
    """Entries of the tables that name no command or key of the list."""
    cmds = {c.name: c for c in headless.command_list()}
    problems = []
    for (name, key) in list(ANCHORS) + list(NO_RACE):
        if name not in cmds or key not in [k.name for k in path_keys(cmds[name])]:
            problems.append(f"{name} {key}: not a path key of the list")
    for name in list(COMMANDS) + list(RECIPES) + list(PLAIN_REFUSALS):
        if name not in cmds:
            problems.append(f"{name}: not in the list")
    for name in RECIPES:
        if name in cmds and "writes" not in cmds[name].flags:
            problems.append(f"{name}: has a recipe but no writes flag")
    for (name, case) in EXPECTED_FAILURES:
        if name not in cmds:
            problems.append(f"{name}: expected failure of a command not in the list")
    problems += generator_refuses_unmarked_paths()
    return problems


def generator_refuses_unmarked_paths() -> list[str]:
    """The generator fails a list whose path-named key is read as text, so a new command's path
    key cannot slip past the suite unmarked."""
    import tempfile

    listing = headless.source_dir() / "src/app_shell/commands.list"
    text = listing.read_text()
    unmarked = text.replace(" cwd:path ", " cwd:string ", 1)
    with tempfile.TemporaryDirectory() as folder:
        changed = Path(folder) / "commands.list"
        changed.write_text(unmarked)
        run = subprocess.run([sys.executable, str(headless.source_dir() / "tools/gen_command_table.py"),
                              str(changed), folder], capture_output=True, text=True)
    if run.returncode == 0 or "names a file or folder" not in run.stderr:
        return [f"the generator accepts a cwd key read as string: {run.returncode} {run.stderr[-300:]}"]
    return []


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("group", choices=[*GROUPS, "all"])
    ap.add_argument("--only", nargs="*", default=[])
    ap.add_argument("--case", nargs="*", default=["race", "odd", "concurrent", "kill"])
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("-v", "--verbose", action="store_true")
    a = ap.parse_args()
    seed = a.seed if a.seed is not None else random.SystemRandom().randrange(1 << 31)
    print(f"seed {seed} (rerun with --seed {seed})", flush=True)
    lock = threading.Lock()

    def log(text):
        if a.verbose:
            with lock:
                print(text, flush=True)

    problems = check_tables()
    for p in problems:
        print(f"FAIL table: {p}")
    todo = plan(a.group, a.only, a.case)
    outcomes: list[Outcome] = []
    queue = list(enumerate(todo))

    def worker():
        while True:
            with lock:
                if not queue:
                    return
                index, (cmd, case, key) = queue.pop(0)
            started = time.monotonic()
            outcome = run_case(cmd, case, key, log, random.Random(seed + index))
            took = time.monotonic() - started
            with lock:
                outcomes.append(outcome)
                status = "skip" if outcome.skipped else "ok" if outcome.ok else "FAIL"
                if not outcome.ok and (outcome.name, outcome.case) in EXPECTED_FAILURES:
                    status = "xfail"
                print(f"{status:5} {outcome.name} {outcome.case} {outcome.key} ({took:.1f} s): {outcome.detail}",
                      flush=True)

    threads = [threading.Thread(target=worker) for _ in range(max(1, a.jobs))]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    OnePerRun.close_all()
    failed = [o for o in outcomes if not o.ok and (o.name, o.case) not in EXPECTED_FAILURES]
    expected = [o for o in outcomes if not o.ok and (o.name, o.case) in EXPECTED_FAILURES]
    skipped = [o for o in outcomes if o.skipped]
    for o in outcomes:
        if o.ok and not o.skipped and (o.name, o.case) in EXPECTED_FAILURES:
            print(f"note: {o.name} {o.case} passed; once its mend has landed, remove its EXPECTED_FAILURES line")
    passed = len(outcomes) - len(failed) - len(expected) - len(skipped)
    print(f"{passed} passed, {len(failed) + len(problems)} failed, {len(skipped)} skipped"
          + (f" ({len(expected)} expected failures)" if expected else ""))
    if failed or problems:
        return 1
    if not todo and a.group != "rest":
        print("no case in this group")
        return 1
    return headless.SKIPPED if skipped else 0


if __name__ == "__main__":
    sys.exit(main())
