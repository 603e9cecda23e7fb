#!/usr/bin/python3
"""What the program writes under ~/.ambrel and among its private data is the user's alone, whatever
the umask: folders 0700, files 0600, a plugin's script 0700."""

import json
import os
import stat
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import headless  # noqa: E402


def write_plugin(folder: Path):
    files = {
        ".ambrel-plugin/plugin.json": json.dumps({"name": "kit", "version": "1.0.0"}),
        ".mcp.json": json.dumps({"mcpServers": {"echo": {"command": "/bin/cat"}}}),
        "skills/review/SKILL.md": "# Review\n",
        "show.sh": "echo hi\n",
    }
    for rel, text in files.items():
        (folder / rel).parent.mkdir(parents=True, exist_ok=True)
        (folder / rel).write_text(text)
    os.chmod(folder / "show.sh", 0o6777)
    os.chmod(folder / ".mcp.json", 0o666)


def modes_below(top: Path) -> dict[str, int]:
    """Every folder and file below `top` (itself included), links not followed, by path."""
    found = {}
    for root, dirs, files in os.walk(top):
        for name in ["", *dirs, *files]:
            path = os.path.join(root, name) if name else root
            st = os.lstat(path)
            if not stat.S_ISLNK(st.st_mode):
                found[path] = stat.S_IMODE(st.st_mode)
    return found


class PrivateFiles(unittest.TestCase):
    def setUp(self):
        old = os.umask(0o022)
        self.addCleanup(os.umask, old)
        self.home = headless.Home()
        self.addCleanup(self.home.cleanup)

    def test_what_the_program_writes_has_no_group_or_other_bits(self):
        work = self.home.root / "P"
        work.mkdir()
        (work / "f.txt").write_text("one")
        source = self.home.root / "src" / "kit"
        write_plugin(source)
        before = set(modes_below(self.home.home))
        env = {"AMBREL_HEADLESS_DIALOGS": json.dumps([str(work)])}
        with headless.Session(home=self.home, extra_env=env) as s:
            s.ok("zorivu_pick_folder", {"scope": "code"})
            s.ok("global_config_ensure")
            s.ok("global_config_write_skill", {"name": "mine", "content": "# mine\n", "files": [
                {"path": "notes/a.md", "content": "a"}]})
            s.ok("plugins_install_from_folder", {"path": str(source)})
            s.ok("zorivu_memory_write", {"folders": [str(work)], "file": "a.md", "content": "fact"})
            s.ok("zorivu_write_file", {"scope": "code", "path": str(work / "f.txt"), "content": "two"})
            s.ok("local_mcp_upsert", {"input": {"name": "srv", "command": "/bin/cat", "args": []}})
            s.ok("skill_cache_store", {"name": "pdf.tools", "version": "1.0",
                                       "files": [{"path": "SKILL.md", "content": "s"}, {"path": "ref/d.md", "content": "d"}]})
            # Made from its template before the opener (there is none here) is asked.
            s.call("local_mcp_open_config_file", {"path": str(self.home.home / ".ambrel" / "mcp.json")})
            self.assertEqual(s.close(), 0)

        ambrel = self.home.home / ".ambrel"
        app_data = self.home.data / "dev.ambrel.desktop"
        written = {path: mode for path, mode in modes_below(self.home.home).items() if path not in before}
        # What each command leaves, so that a change that writes elsewhere shows here.
        for path in (ambrel / "README.md", ambrel / "mcp.json", ambrel / "skills/mine/notes/a.md",
                     ambrel / "plugins/installed_plugins.json",
                     ambrel / "plugins/cache/local/kit/1.0.0/.mcp.json",
                     ambrel / "plugins/cache/local/kit/1.0.0/show.sh",
                     self.home.log_dir / "mcp" / "mcp.log", app_data / "skill-cache" / "pdf.tools.version"):
            self.assertIn(str(path), written)
        memory = list((app_data / "zorivu-memory").glob("f-*/a.md"))
        blobs = list((app_data / "file-history" / "code" / "blobs").iterdir())
        self.assertEqual((len(memory), len(blobs)), (1, 1))
        script = str(ambrel / "plugins/cache/local/kit/1.0.0/show.sh")
        for path, mode in sorted(written.items()):
            if path.startswith(str(work)):
                continue  # the user's own folder keeps the umask
            with self.subTest(path=path):
                if path == script:
                    self.assertEqual(mode, 0o700)
                elif os.path.isdir(path):
                    self.assertEqual(mode & 0o077, 0, oct(mode))
                else:
                    self.assertEqual(mode & 0o177, 0, oct(mode))
        self.assertEqual(stat.S_IMODE(os.stat(ambrel).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(memory[0]).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(blobs[0]).st_mode), 0o600)


if __name__ == "__main__":
    unittest.main()
