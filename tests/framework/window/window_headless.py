"""The window, webview and window-state plugins through the headless program, whose windows
have a fixed default placement (800 × 600 at 0, 0) on one 1920 × 1080 screen."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import headless  # noqa: E402

STATE_FILE = ".window-state.json"


def call(i, cmd, args=None, window="main"):
    line = {"id": i, "cmd": cmd, "window": window}
    if args is not None:
        line["args"] = args
    return line


def in_turn(home, calls, extra_env=None):
    """Each call after the answer to the one before; answers by id, then the exit status."""
    got = {}
    with headless.Session(home=home, extra_env=extra_env) as session:
        for c in calls:
            session.send(c)
            got[c["id"]] = session.answer(c["id"])
        status = session.close()
    return got, status


def state_path(home):
    return home.data / "dev.ambrel.desktop" / STATE_FILE


def write_state(home, state):
    path = state_path(home)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(state))
    return path


class WindowCommandsTest(unittest.TestCase):
    def setUp(self):
        self.home = headless.Home()
        self.addCleanup(self.home.cleanup)

    def test_geometry_and_flags_of_a_window(self):
        got, _ = in_turn(self.home, [
            call(1, "plugin:window|inner_size"),
            call(2, "plugin:window|outer_position", {"label": "quick-input"}),
            call(3, "plugin:window|is_maximized", {"label": ""}),
            call(4, "plugin:window|toggle_maximize"),
            call(5, "plugin:window|is_maximized"),
            call(6, "plugin:window|outer_size"),
            call(7, "plugin:window|title", window="dictation"),
            call(8, "plugin:window|scale_factor"),
            call(9, "plugin:window|inner_size", {"label": "nope"}),
            call(10, "plugin:window|is_decorated"),
            call(11, "plugin:window|theme"),
            call(12, "plugin:window|activity_name"),
            call(13, "plugin:window|scene_identifier"),
            call(14, "plugin:window|minimize"),
            call(15, "plugin:window|is_minimized"),
            call(16, "plugin:window|set_focus", {"label": "dictation"}),
            call(17, "plugin:window|is_focused", {"label": "dictation"}),
            call(18, "plugin:window|is_visible", {"label": "dictation"}),
        ])
        self.assertEqual(got[1]["ok"], {"width": 800, "height": 600})
        self.assertEqual(got[2]["ok"], {"x": 0, "y": 0})
        self.assertIs(got[3]["ok"], False)
        self.assertIsNone(got[4]["ok"])
        self.assertIs(got[5]["ok"], True)
        # Maximised, it covers the screen.
        self.assertEqual(got[6]["ok"], {"width": 1920, "height": 1080})
        self.assertEqual(got[7]["ok"], "dictation")
        self.assertEqual(got[8]["ok"], 1.0)
        self.assertEqual(got[9]["err"], "window not found: nope")
        self.assertIs(got[10]["ok"], True)
        self.assertEqual(got[11]["ok"], "light")
        self.assertIsNone(got[12]["ok"])
        self.assertIsNone(got[13]["ok"])
        self.assertIs(got[15]["ok"], True)
        self.assertIs(got[17]["ok"], True)
        self.assertIs(got[18]["ok"], True)

    def test_monitors_and_lists(self):
        screen = {"name": "headless", "size": {"width": 1920, "height": 1080}, "position": {"x": 0, "y": 0},
                  "workArea": {"position": {"x": 0, "y": 0}, "size": {"width": 1920, "height": 1080}},
                  "scaleFactor": 1.0}
        got, _ = in_turn(self.home, [
            call(1, "plugin:window|primary_monitor"),
            call(2, "plugin:window|available_monitors"),
            call(3, "plugin:window|current_monitor", {"label": "quick-input"}),
            call(4, "plugin:window|monitor_from_point", {"x": 100.0, "y": 50.0}),
            call(5, "plugin:window|monitor_from_point", {"x": 5000, "y": 50}),
            call(6, "plugin:window|cursor_position"),
            call(7, "plugin:window|get_all_windows"),
            call(8, "plugin:webview|get_all_webviews"),
            call(9, "plugin:webview|webview_size", {"label": "dictation"}),
            call(10, "plugin:webview|webview_position"),
            call(11, "plugin:window|monitor_from_point", {"x": "left", "y": 0}),
        ])
        self.assertEqual(got[1]["ok"], screen)
        self.assertEqual(got[2]["ok"], [screen])
        self.assertEqual(got[3]["ok"], screen)
        self.assertEqual(got[4]["ok"], screen)
        self.assertIsNone(got[5]["ok"])
        self.assertEqual(got[6]["ok"], {"x": 0, "y": 0})
        self.assertEqual(got[7]["ok"], ["main", "quick-input", "dictation"])
        self.assertEqual(got[8]["ok"], [{"label": l, "windowLabel": l} for l in ("main", "quick-input", "dictation")])
        self.assertEqual(got[9]["ok"], {"width": 800, "height": 600})
        self.assertEqual(got[10]["ok"], {"x": 0, "y": 0})
        self.assertTrue(got[11]["err"].startswith("invalid args `x` for command `plugin:window|monitor_from_point`"),
                        got[11])

    def test_argument_errors(self):
        cases = [
            ("plugin:window|set_background_color", {"color": [1, 2]}),
            ("plugin:window|set_background_color", {"color": [0, 0, 256]}),
            ("plugin:webview|set_webview_background_color", {"color": "red"}),
            ("plugin:webview|set_webview_zoom", {"value": 0}),
            ("plugin:webview|set_webview_zoom", {}),
            ("plugin:window|set_theme", {"theme": "sepia"}),
        ]
        got, _ = in_turn(self.home, [call(i, c, a) for i, (c, a) in enumerate(cases)] + [
            call(100, "plugin:window|set_background_color", {"color": [10, 20, 30]}),
            call(101, "plugin:window|set_background_color", {"color": None}),
            call(102, "plugin:webview|set_webview_zoom", {"value": 1.5}),
            call(103, "plugin:window|set_theme", {"theme": "dark"}),
            call(104, "plugin:window|set_badge_count", {"count": 3}),
        ])
        for i, (cmd, _) in enumerate(cases):
            self.assertTrue(got[i]["err"].startswith(f"invalid args `"), (cmd, got[i]))
            self.assertIn(f"for command `{cmd}`", got[i]["err"])
        for i in range(100, 105):
            self.assertEqual(got[i], {"id": i, "ok": None})

    def test_overlay_windows_hold_only_their_grants(self):
        got, _ = in_turn(self.home, [
            call(1, "plugin:window|inner_size", window="quick-input"),
            call(2, "plugin:window|start_dragging", window="dictation"),
            call(3, "plugin:window|close", window="quick-input"),
            call(4, "plugin:window|set_focus", {"label": "quick-input"}, window="quick-input"),
            call(5, "plugin:webview|internal_toggle_devtools"),
        ])
        self.assertEqual(got[1]["ok"], {"width": 800, "height": 600})
        self.assertIsNone(got[2]["ok"])
        self.assertEqual(got[3]["err"], "Command plugin:window|close not allowed by ACL")
        self.assertEqual(got[4]["err"], "Command plugin:window|set_focus not allowed by ACL")
        # The start-up capability refuses the inspector everywhere.
        self.assertEqual(got[5]["err"], "Command plugin:webview|internal_toggle_devtools not allowed by ACL")


class CloseMainTest(unittest.TestCase):
    def test_closing_main_hides_it_and_the_program_goes_on(self):
        home = headless.Home()
        self.addCleanup(home.cleanup)
        got, status = in_turn(home, [
            call(1, "plugin:window|show"),
            call(2, "plugin:window|close"),
            call(3, "plugin:window|is_visible"),
            call(4, "plugin:window|get_all_windows"),
            call(5, "linux_session_type"),
        ])
        self.assertEqual([got[i].get("ok", got[i].get("err")) for i in range(1, 6)],
                         [None, None, False, ["main", "quick-input", "dictation"], "unknown"])
        self.assertEqual(status, 0)


class PanelWindowsTest(unittest.TestCase):
    def setUp(self):
        self.home = headless.Home()
        self.addCleanup(self.home.cleanup)

    def test_a_panel_gets_the_main_window_set(self):
        create = "plugin:webview|create_webview_window"
        got, _ = in_turn(self.home, [
            call(1, create, {"options": {"label": "panel-1", "url": "panel.html", "width": 500, "height": 400}}),
            call(2, "plugin:window|get_all_windows"),
            call(3, "plugin:window|is_visible", window="panel-1"),
            call(4, "plugin:window|show", {"label": "quick-input"}, window="panel-1"),
            call(5, "plugin:store|load", {"path": "panel.json"}, window="panel-1"),
            call(6, "plugin:window|inner_size", window="panel-1"),
            call(7, create, {"options": {"label": "panel-2"}}, window="panel-1"),
            call(8, create, {"options": {"label": "panel-1"}}),
            call(9, "plugin:window|close", window="panel-1"),
            call(10, "plugin:window|get_all_windows"),
        ])
        self.assertEqual(got[1], {"id": 1, "ok": None})
        self.assertEqual(got[2]["ok"], ["main", "quick-input", "dictation", "panel-1"])
        self.assertIs(got[3]["ok"], True)
        self.assertEqual(got[4]["err"], "Command plugin:window|show not allowed by ACL")
        rid = got[5]["ok"]
        self.assertIsInstance(rid, int)
        self.assertEqual(got[6]["ok"], {"width": 500, "height": 400})
        self.assertEqual(got[7]["err"], "Command plugin:webview|create_webview_window not allowed by ACL")
        self.assertEqual(got[8]["err"], "a window with the label panel-1 already exists")
        self.assertIsNone(got[9]["ok"])
        self.assertEqual(got[10]["ok"], ["main", "quick-input", "dictation"])

    def test_panels_open_our_own_pages_under_panel_labels(self):
        create = "plugin:webview|create_webview_window"
        refused_labels = ["side", "panel-", "panel-a b", "main", "panel-../x"]
        refused_urls = ["https://example.com/", "//example.com/x", "file:///etc/passwd", "javascript:alert(1)",
                        "ambrel://localhost.example.com/", "data:text/html,x"]
        calls = [call(i, create, {"options": {"label": l}}) for i, l in enumerate(refused_labels)]
        calls += [call(100 + i, create, {"options": {"label": f"panel-u{i}", "url": u}})
                  for i, u in enumerate(refused_urls)]
        calls += [call(200, create, {"options": {"label": "panel-ok", "url": "ambrel://localhost/panel.html"}}),
                  call(201, create, {"options": {"label": "panel-w", "width": 0}}),
                  call(202, create, {"options": "panel-x"})]
        got, _ = in_turn(self.home, calls)
        for i, label in enumerate(refused_labels):
            self.assertIn("a new window's label is \"panel-\" followed by", got[i]["err"], label)
        for i, url in enumerate(refused_urls):
            self.assertEqual(got[100 + i]["err"], f"a new window shows one of the application's own pages, not {url}")
        self.assertEqual(got[200], {"id": 200, "ok": None})
        self.assertIn("`width` must be a length of at least 1", got[201]["err"])
        self.assertIn("expected an object", got[202]["err"])


class WindowStateTest(unittest.TestCase):
    def setUp(self):
        self.home = headless.Home()
        self.addCleanup(self.home.cleanup)

    def test_start_restores_and_exit_saves(self):
        path = write_state(self.home, {
            "main": {"width": 1000, "height": 700, "x": 40, "y": 30, "maximized": False, "decorated": True},
            "quick-input": {"width": 600, "height": 132, "x": 5, "y": 6},
            "dictation": {"x": 5000, "y": 5000, "width": 320, "height": 96},
            "panel-7": {"width": 333, "height": 222, "x": 7, "y": 8},
        })
        got, status = in_turn(self.home, [
            call(1, "plugin:window|inner_size"),
            call(2, "plugin:window|outer_position"),
            # Not restored at start: placed by its own code.
            call(3, "plugin:window|outer_position", {"label": "quick-input"}),
            call(4, "plugin:window-state|restore_state", {"label": "quick-input", "flags": 2}),
            call(5, "plugin:window|outer_position", {"label": "quick-input"}),
            call(6, "plugin:window|inner_size", {"label": "quick-input"}),
            call(7, "plugin:window-state|filename"),
            call(8, "plugin:webview|create_webview_window", {"options": {"label": "panel-7", "visible": False}}),
            call(9, "plugin:window|outer_position", window="panel-7"),
            call(10, "plugin:window|inner_size", window="panel-7"),
            call(11, "plugin:window-state|restore_state", {"label": "dictation", "flags": 63}),
            # Off every screen: the size comes back, the position does not.
            call(12, "plugin:window|outer_position", {"label": "dictation"}),
            call(13, "plugin:window|inner_size", {"label": "dictation"}),
            call(14, "plugin:window|toggle_maximize"),
            call(15, "plugin:window|toggle_maximize", window="panel-7"),
            call(16, "plugin:window|close", window="panel-7"),
        ])
        self.assertEqual(status, 0)
        self.assertEqual(got[1]["ok"], {"width": 1000, "height": 700})
        self.assertEqual(got[2]["ok"], {"x": 40, "y": 30})
        self.assertEqual(got[3]["ok"], {"x": 0, "y": 0})
        self.assertIsNone(got[4]["ok"])
        self.assertEqual(got[5]["ok"], {"x": 5, "y": 6})
        self.assertEqual(got[6]["ok"], {"width": 800, "height": 600})  # flag 2 is the position only
        self.assertEqual(got[7]["ok"], ".window-state.json")
        self.assertEqual(got[9]["ok"], {"x": 7, "y": 8})
        self.assertEqual(got[10]["ok"], {"width": 333, "height": 222})
        self.assertEqual(got[12]["ok"], {"x": 0, "y": 0})
        self.assertEqual(got[13]["ok"], {"width": 320, "height": 96})
        saved = json.loads(path.read_text())
        # Maximised at exit: the placement it returns to is kept beside the flag.
        self.assertEqual(saved["main"], {"width": 1000, "height": 700, "x": 40, "y": 30, "maximized": True,
                                         "decorated": True, "fullscreen": False})
        self.assertEqual(saved["quick-input"]["x"], 5)
        # Recorded when it closed.
        self.assertEqual(saved["panel-7"], {"width": 333, "height": 222, "x": 7, "y": 8, "maximized": True,
                                            "fullscreen": False, "decorated": True})
        self.assertTrue(all("visible" not in s for s in saved.values()), saved)
        self.assertEqual(oct(path.stat().st_mode & 0o777), "0o600")
        leftovers = [p.name for p in path.parent.iterdir() if p.name.startswith("." + STATE_FILE + ".")]
        self.assertEqual(leftovers, [])

    def test_save_command_and_flags(self):
        path = state_path(self.home)
        got, _ = in_turn(self.home, [
            call(1, "plugin:window-state|save_window_state", {"flags": 1}),
            call(2, "plugin:window-state|save_window_state", {"flags": 64}),
            call(3, "plugin:window-state|save_window_state", {}),
            call(4, "plugin:window-state|save_window_state", {"flags": 1}, window="quick-input"),
        ])
        self.assertIsNone(got[1]["ok"])
        self.assertIn("unknown window-state flags: 64", got[2]["err"])
        self.assertTrue(got[3]["err"].startswith("invalid args `flags`"), got[3])
        self.assertEqual(got[4]["err"], "Command plugin:window-state|save_window_state not allowed by ACL")
        # Size only, and a never-placed window records no position.
        saved = json.loads(path.read_text())
        self.assertEqual(saved["main"], {"width": 800, "height": 600, "maximized": False, "fullscreen": False,
                                         "decorated": True})

    def test_a_file_that_does_not_read_is_kept_aside_and_replaced(self):
        deep = '{"main":' + '{"a":' * 100_000 + "1" + "}" * 100_000 + "}"
        for text in ["{not json", "[1]", deep]:
            with self.subTest(text=text[:20]):
                home = headless.Home()
                self.addCleanup(home.cleanup)
                path = state_path(home)
                path.parent.mkdir(parents=True)
                path.write_text(text)
                got, status = in_turn(home, [call(1, "plugin:window|inner_size")])
                self.assertEqual(status, 0)
                self.assertEqual(got[1]["ok"], {"width": 800, "height": 600})
                self.assertEqual(json.loads(path.read_text())["main"]["width"], 800)
                self.assertEqual((path.parent / (STATE_FILE + ".unreadable")).read_text(), text)

    def test_benchmark_mode_neither_reads_nor_writes(self):
        path = write_state(self.home, {"main": {"width": 1000, "height": 700, "x": 40, "y": 30}})
        before = path.read_bytes()
        got, status = in_turn(self.home, [
            call(1, "plugin:window|inner_size"),
            call(2, "plugin:window|toggle_maximize"),
            call(3, "plugin:window-state|filename"),
        ], extra_env={"ZORV_BENCHMARK": "1"})
        self.assertEqual(status, 0)
        self.assertEqual(got[1]["ok"], {"width": 800, "height": 600})
        self.assertIn("err", got[3])
        self.assertEqual(path.read_bytes(), before)
        # Nor is a file made where there was none.
        other = headless.Home()
        self.addCleanup(other.cleanup)
        in_turn(other, [call(1, "plugin:window|inner_size")], extra_env={"ZORV_BENCHMARK": "1"})
        self.assertFalse(state_path(other).exists())


if __name__ == "__main__":
    unittest.main()
