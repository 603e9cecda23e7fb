"""Desktop files of fake programs for GIO: each program is a script that appends its
arguments and the bytes of a file argument to a record folder, so a test can see what the
program was started with."""

import json
import os
import stat
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
import headless  # noqa: E402

RECORDER = """#!/bin/sh
n=$(ls "{record}" | wc -l)
printf '%s\\n' "$@" > "{record}/call-$n.argv.tmp"
if [ -f "$1" ]; then cat "$1" > "{record}/call-$n.bytes"; fi
mv "{record}/call-$n.argv.tmp" "{record}/call-$n.argv"
"""


def install_app(apps_dir: Path, desktop_id: str, record: Path, mime_types=(), field_code="%U") -> Path:
    """Writes <desktop_id>.desktop into apps_dir; its program records into `record`."""
    apps_dir.mkdir(parents=True, exist_ok=True)
    record.mkdir(parents=True, exist_ok=True)
    script = record.parent / f"{desktop_id}.sh"
    script.write_text(RECORDER.format(record=record))
    script.chmod(script.stat().st_mode | stat.S_IXUSR)
    entry = apps_dir / f"{desktop_id}.desktop"
    lines = ["[Desktop Entry]", "Type=Application", f"Name={desktop_id}", f"Exec={script} {field_code}"]
    if mime_types:
        lines.append("MimeType=" + ";".join(mime_types) + ";")
    entry.write_text("\n".join(lines) + "\n")
    return entry


def set_defaults(config_home: Path, defaults: dict[str, str]):
    """mimeapps.list in XDG_CONFIG_HOME: mime type -> desktop file name."""
    config_home.mkdir(parents=True, exist_ok=True)
    body = "[Default Applications]\n" + "".join(f"{m}={d}\n" for m, d in defaults.items())
    (config_home / "mimeapps.list").write_text(body)


def calls(record: Path) -> list[list[str]]:
    return [p.read_text().splitlines() for p in sorted(record.glob("call-*.argv"), key=lambda p: int(p.name.split("-")[1].split(".")[0]))]


def wait_calls(record: Path, count: int, timeout: float = 15.0) -> list[list[str]]:
    # A started program reaches no descriptor of the test: its record files are looked at.
    if headless.wait_until(lambda: len(calls(record)) >= count, timeout):
        return calls(record)
    raise AssertionError(f"{record}: {len(calls(record))} calls, expected {count}")
