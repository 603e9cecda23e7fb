#!/usr/bin/python3
"""A one-call run of the headless core loads none of the libraries only some commands use: they
load on their first call (through the stand-ins tools/gen_lazy_stubs.py writes) or in the helper
programs. Only the release layout shows it: in a build of shared libambrel_* libraries each of
them needs its own, so there the script is skipped."""

import os
import re
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "e2e"))
import headless  # noqa: E402


def core() -> Path:
    return Path(os.environ["AMBREL_CORE_BIN"])


def needed(program) -> set[str]:
    out = subprocess.run(["readelf", "-d", str(program)], capture_output=True, text=True, check=True).stdout
    return set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out))


class Core(unittest.TestCase):
    def test_a_one_call_run_loads_no_library_only_some_commands_use(self):
        if any(name.startswith("libambrel_") for name in needed(core())):
            self.skipTest("the core links the build's shared libraries")
        home = headless.Home()
        try:
            proc = subprocess.Popen([str(core()), "--headless"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, env=home.env({"LD_DEBUG": "files"}))
            stdout, stderr = proc.communicate(b'{"id":1,"cmd":"linux_session_type"}\n', timeout=60)
        finally:
            home.cleanup()
        self.assertEqual(stdout, b'{"id":1,"ok":"unknown"}\n')
        # The loader's lines of the core itself, not of the helpers it starts.
        loaded = set(re.findall(rf"^\s*{proc.pid}:\s+file=(\S+) \[0\];", stderr.decode(errors="replace"), re.M))
        # OCR, PDF, audio, the cookie jar, the keyring, archives, the image codecs and the crash
        # reports' readers load on first use.
        for lazy in ("libtesseract.so.5", "liblept.so.5", "libqpdf.so.29", "libpulse.so.0", "libsoup-3.0.so.0",
                     "libsecret-1.so.0", "libarchive.so.13", "libcurl.so.4", "libmagic.so.1", "libzip.so.4",
                     "libgdk_pixbuf-2.0.so.0", "libdw.so.1"):
            self.assertNotIn(lazy, loaded)
        self.assertIn("libglib-2.0.so.0", loaded)  # proves the pattern reads the loader's lines


if __name__ == "__main__":
    headless.unittest_main()
