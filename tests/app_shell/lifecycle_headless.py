#!/usr/bin/python3
"""The life cycle through the real program: the setup and exit steps in their order, the
termination signals, and benchmark mode's commands."""

import json
import os
import re
import signal
import stat
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "e2e"))
import headless  # noqa: E402

SETUP_ORDER = [
    "add_capability no-devtools-toggle",
    "auto_update::startup",
    "build_menu",
    "main_window_hide::install",
    "build_tray",
    "telemetry_exit::install",
    "vizari_cli_access::secret_file_dir",
    "deep_link_handler",
    "zorivu::create_watcher",
    "zorivu::ZorivuKnownRoots::init",
    "inspect_proxy::init_tainted_ports",
    "zorivu::ZorivuState::init_protected_locations",
    "zorivu::restore_known_roots",
    "zorivu::ZorivuState::init_unrestricted_access",
    "file_history::init",
    "scratchpad::init",
    "tool_output::init",
    "worktree::init",
    "reveal_watchdog",
    "reminders::start",
    "doc_runtime::session::init",
]

EXIT_ORDER = [
    "telemetry_exit::record_clean_exit",
    "devserver::stop_all_processes",
    "code_process::stop_all_processes",
    "pty::stop_all_processes",
    "vizari_cli::stop_all_processes",
    "local_mcp::stop_all_processes",
    "doc_runtime::vm::VmManager::shutdown_on_exit",
    "auto_update::install_on_quit",
]


def steps(stderr, tag):
    """The "[tag] …" lines as printed: a service not built yet says "(stand-in)"."""
    return re.findall(rf"^\[{tag}\] (.*)$", stderr, re.M)


class Order(unittest.TestCase):
    def test_setup_then_exit_steps_in_their_order(self):
        result = headless.run([{"id": 1, "cmd": "linux_session_type"}], extra_env={"AMBREL_LOG": "debug"},
                              keep_home=True)
        self.addCleanup(result.home.cleanup)
        self.assertEqual(result.returncode, 0, result.describe())
        self.assertEqual(steps(result.stderr, "setup"), SETUP_ORDER, result.stderr)
        self.assertEqual(steps(result.stderr, "exit"), EXIT_ORDER, result.stderr)
        # Every exit step follows every setup step.
        self.assertLess(result.stderr.rindex("[setup] "), result.stderr.index("[exit] "))
        marker = result.home.data / "dev.ambrel.desktop" / "telemetry-clean-exit-default"
        self.assertRegex(marker.read_text(), r"^[0-9]{13}$")

    def test_no_step_lines_without_debug(self):
        result = headless.run([{"id": 1, "cmd": "linux_session_type"}], extra_env={"AMBREL_LOG": None})
        self.assertNotIn("[setup]", result.stderr)
        self.assertNotIn("[exit]", result.stderr)


class Signals(unittest.TestCase):
    def test_each_termination_signal_runs_the_exit_path_and_ends_with_zero(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name), headless.Session(extra_env={"AMBREL_LOG": "debug"}) as s:
                s.send({"id": 1, "cmd": "linux_session_type"})
                self.assertEqual(s.read_line(), '{"id":1,"ok":"unknown"}')
                started = time.monotonic()
                s.proc.send_signal(sig)
                # Input stays open: only the signal ends the program.
                status = s.proc.wait(timeout=10)
                self.assertEqual(status, 0, s.stderr)
                self.assertLess(time.monotonic() - started, 6.0)
                self.assertEqual(steps(s.stderr, "exit"), EXIT_ORDER, s.stderr)


class Benchmark(unittest.TestCase):
    OFF = "benchmark mode is off (ZORV_BENCHMARK is not 1)"

    def answers(self, calls, env):
        result = headless.run(calls, extra_env=env, keep_home=True)
        self.addCleanup(result.home.cleanup)
        self.assertEqual(result.returncode, 0, result.describe())
        return result

    def test_off_answers(self):
        for value in (None, "true", "01"):
            with self.subTest(value=value):
                result = self.answers([
                    {"id": 1, "cmd": "benchmark_config"},
                    {"id": 2, "cmd": "benchmark_finish"},
                    {"id": 3, "cmd": "benchmark_write_report", "args": {"json": "{}"}},
                    {"id": 4, "cmd": "benchmark_native_scroll", "args": {"args": [1, 2, 3, "down", 16]}},
                    # Off comes first, before any argument is looked at.
                    {"id": 5, "cmd": "benchmark_write_report", "args": {}},
                    {"id": 6, "cmd": "benchmark_write_report", "args": {"json": 7}},
                    {"id": 7, "cmd": "benchmark_native_scroll", "args": {"args": [1, 2, 3, "down"]}},
                    {"id": 8, "cmd": "benchmark_native_scroll"},
                ], {"ZORV_BENCHMARK": value})
                self.assertEqual(result.answer(1), '{"id":1,"ok":null}')
                for i in (2, 3, 4, 5, 6, 7, 8):
                    self.assertEqual(result.answer(i), json.dumps({"id": i, "err": self.OFF}, separators=(",", ":")))

    def test_on_configuration_report_and_scroll(self):
        home = headless.Home()
        self.addCleanup(home.cleanup)
        target = home.root / "r" / "report.json"
        result = headless.run([
            {"id": 1, "cmd": "benchmark_config"},
            {"id": 2, "cmd": "benchmark_write_report", "args": {"json": "{"}},
            {"id": 3, "cmd": "benchmark_write_report", "args": {"json": "{\"fps\": 60}"}},
            {"id": 4, "cmd": "benchmark_native_scroll", "args": {"args": [1, 2, 3, "down", 16]}},
            {"id": 5, "cmd": "benchmark_native_scroll", "args": {"args": [1, 2, 3, "down"]}},
            {"id": 6, "cmd": "benchmark_finish"},
        ], home=home, extra_env={"ZORV_BENCHMARK": " 1 ", "ZORV_BENCHMARK_OUT": str(target),
                                 "ZORV_BENCHMARK_WINDOW": "1024X768", "ZORV_BENCHMARK_PANEL": "List"})
        self.assertEqual(result.returncode, 0, result.describe())
        config = json.loads(result.answer(1))["ok"]
        self.assertEqual(config, {"outPath": str(target), "exitWhenDone": False, "scenario": "default",
                                  "inputMode": "native", "windowWidth": 1024, "windowHeight": 768,
                                  "panel": "none", "sidebar": "none"})
        self.assertTrue(json.loads(result.answer(2))["err"].startswith("report is not valid JSON: "))
        self.assertEqual(json.loads(result.answer(3))["ok"], str(target))
        self.assertEqual(target.read_text(), "{\"fps\": 60}")
        self.assertIn(f"ZORV_BENCHMARK_REPORT {target}", result.lines)
        self.assertEqual(sorted(p.name for p in target.parent.iterdir()), ["report.json"])
        self.assertEqual(result.answer(4), '{"id":4,"ok":false}')
        err = json.loads(result.answer(5))["err"]
        self.assertTrue(err.startswith("invalid args `args` for command `benchmark_native_scroll`: "), err)
        self.assertEqual(json.loads(result.answer(6))["err"], "ZORV_BENCHMARK_EXIT is not 1")

    def test_finish_ends_the_program_when_allowed(self):
        with headless.Session(extra_env={"ZORV_BENCHMARK": "1", "ZORV_BENCHMARK_EXIT": "1"}) as s:
            s.send({"id": 1, "cmd": "benchmark_finish"})
            self.assertEqual(s.read_line(), '{"id":1,"ok":null}')
            self.assertEqual(s.proc.wait(timeout=10), 0)


class PrivateFiles(unittest.TestCase):
    """The data folder, its state files, the log folder and the frame log are the user's alone."""

    def mode(self, path: Path) -> str:
        return oct(stat.S_IMODE(os.stat(path).st_mode))

    def test_a_fresh_home_gets_private_folders_and_files(self):
        result = headless.run([{"id": 1, "cmd": "log_frames", "args": {"lines": ["a"]}},
                               {"id": 2, "cmd": "zorivu_set_unrestricted_access",
                                "args": {"scope": "code", "enabled": True}}], keep_home=True)
        self.addCleanup(result.home.cleanup)
        self.assertEqual(result.returncode, 0, result.describe())
        data = result.home.data / "dev.ambrel.desktop"
        modes = {p: self.mode(p) for p in (data, data / "zorivu-unrestricted-access.json", result.home.log_dir,
                                           result.home.log_dir / "frames.log")}
        self.assertEqual(list(modes.values()), ["0o700", "0o600", "0o700", "0o600"], modes)

    def test_what_an_older_version_left_open_is_narrowed(self):
        home = headless.Home()
        self.addCleanup(home.cleanup)
        data = home.data / "dev.ambrel.desktop"
        files = {data / "zorivu-approved-roots.json": '{"code":[]}',
                 data / "zorivu-unrestricted-access.json": '{"code":false}',
                 home.log_dir / "frames.log": "old\n"}
        for path, text in files.items():
            path.parent.mkdir(parents=True, exist_ok=True)
            path.parent.chmod(0o755)
            path.write_text(text)
            path.chmod(0o644)
        result = headless.run([{"id": 1, "cmd": "log_frames", "args": {"lines": ["new"]}}], home=home)
        self.assertEqual(result.returncode, 0, result.describe())
        modes = {p: self.mode(p) for p in (data, home.log_dir, *files)}
        self.assertEqual(list(modes.values()), ["0o700", "0o700", "0o600", "0o600", "0o600"], modes)
        self.assertEqual((home.log_dir / "frames.log").read_text(), "old\nnew\n")


if __name__ == "__main__":
    unittest.main()
