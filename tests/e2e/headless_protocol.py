#!/usr/bin/python3
"""The headless protocol and the IPC dispatch, byte for byte."""

import json
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import headless  # noqa: E402


class HeadlessCase(unittest.TestCase):
    def run_lines(self, lines, **kwargs):
        result = headless.run(lines, **kwargs)
        if result.home is not None:
            self.addCleanup(result.home.cleanup)
        self.assertFalse(result.timed_out, result.describe())
        self.assertEqual(result.returncode, 0, result.describe())
        return result

    def assertAnswers(self, calls_and_answers, events=(), **kwargs):
        """Sends the calls in one process; each answer line must equal the expected text, and the
        event lines must be exactly `events`, in order."""
        result = self.run_lines([call for call, _ in calls_and_answers], **kwargs)
        for call, expected in calls_and_answers:
            with self.subTest(call=call):
                self.assertEqual(result.answer(call["id"]), expected, result.describe())
        self.assertEqual([line for line in result.lines if line.startswith('{"event":')], list(events),
                         result.describe())
        self.assertEqual(len(result.lines), len(calls_and_answers) + len(events), result.describe())
        return result


# What cu_stop sends before its answer, also when no session runs.
CU_STOP_EVENTS = ['{"event":"computer-use-status","payload":{"session":null}}',
                  '{"event":"computer-use-stopped","payload":{"conversationId":null,"reason":"user"}}']


class ByteExact(HeadlessCase):
    def test_linux_session_type_ignores_unknown_keys(self):
        self.assertAnswers([
            ({"id": 1, "cmd": "linux_session_type", "args": {"x": 1}}, '{"id":1,"ok":"unknown"}'),
        ])
        # The exact input line, spacing included.
        result = self.run_lines(['{"id":1,"cmd":"linux_session_type","args":{"x":1}}'])
        self.assertEqual(result.lines, ['{"id":1,"ok":"unknown"}'])

    def test_names_are_matched_exactly(self):
        long37 = "a" * 37
        names = [e.name for e in headless.command_list()]
        longest = max(names, key=len)
        shortest = min(names, key=len)
        self.assertEqual((len(longest), len(shortest)), (36, 6))
        long37_real = longest + "x"  # a real 36-byte name plus one byte
        self.assertAnswers([
            ({"id": 1, "cmd": "cu_stop "}, '{"id":1,"err":"Command cu_stop  not found"}'),
            ({"id": 2, "cmd": "CU_STOP"}, '{"id":2,"err":"Command CU_STOP not found"}'),
            ({"id": 3, "cmd": long37}, '{"id":3,"err":"Command %s not found"}' % long37),
            ({"id": 4, "cmd": long37_real}, '{"id":4,"err":"Command %s not found"}' % long37_real),
            ({"id": 5, "cmd": " cu_stop"}, '{"id":5,"err":"Command  cu_stop not found"}'),
            ({"id": 6, "cmd": "cu_sto"}, '{"id":6,"err":"Command cu_sto not found"}'),
            ({"id": 7, "cmd": "cu_st"}, '{"id":7,"err":"Command cu_st not found"}'),
            ({"id": 8, "cmd": ""}, '{"id":8,"err":"Command  not found"}'),
            ({"id": 9, "cmd": "x" * 5000}, '{"id":9,"err":"Command %s not found"}' % ("x" * 5000)),
        ])
        # The 36-byte and 6-byte names themselves are found (what they answer belongs to
        # their owners); one byte less than the shortest is not.
        result = self.run_lines([{"id": 1, "cmd": longest}, {"id": 2, "cmd": shortest},
                                 {"id": 3, "cmd": shortest[:-1]}, {"id": 4, "cmd": shortest[1:]}])
        self.assertNotIn("not found", result.answer(1))
        self.assertNotIn("not found", result.answer(2))
        self.assertEqual(result.answer(3), '{"id":3,"err":"Command %s not found"}' % shortest[:-1])
        self.assertEqual(result.answer(4), '{"id":4,"err":"Command %s not found"}' % shortest[1:])

    def test_37_byte_names_never_match(self):
        names = [e.name for e in headless.command_list()]
        calls = []
        for i, name in enumerate(names):
            padded = (name * 37)[:37]
            calls.append(({"id": i, "cmd": padded}, '{"id":%d,"err":"Command %s not found"}' % (i, padded)))
        self.assertAnswers(calls)

    def test_argument_errors(self):
        self.assertAnswers([
            ({"id": 1, "cmd": "hooks_cancel", "args": {"runId": 5}},
             '{"id":1,"err":"invalid args `runId` for command `hooks_cancel`: '
             'invalid type: integer `5`, expected a string"}'),
            ({"id": 2, "cmd": "code_preview_file_url", "args": {"lane": "Editor"}},
             '{"id":2,"err":"invalid args `lane` for command `code_preview_file_url`: '
             'unknown variant `Editor`, expected `preview` or `editor`"}'),
            ({"id": 3, "cmd": "zorivu_list_shared", "args": {"scope": None}},
             '{"id":3,"err":"invalid args `scope` for command `zorivu_list_shared`: '
             'invalid type: null, expected string or map"}'),
            # The map form of the scope is read like the plain name.
            ({"id": 4, "cmd": "zorivu_list_shared", "args": {"scope": {"code": None}}},
             '{"id":4,"ok":[]}'),
            ({"id": 6, "cmd": "zorivu_read_document_bytes", "args": {"scope": {"code": None}, "path": "a.docx"}},
             '{"id":6,"err":"Der Pfad muss absolut sein (mit einem freigegebenen Ordner beginnen): a.docx"}'),
            ({"id": 5, "cmd": "hooks_cancel", "args": {"runId": "r-1"}}, '{"id":5,"ok":null}'),
        ])

    def test_bytes_payload(self):
        self.assertAnswers([
            ({"id": 1, "cmd": "cu_stop", "bytes": "AAE="}, '{"id":1,"ok":null}'),
            ({"id": 2, "cmd": "hooks_cancel", "bytes": "AAE="},
             '{"id":2,"err":"invalid args `runId` for command `hooks_cancel`: '
             'command hooks_cancel expected a value for key runId but the IPC call used a bytes payload"}'),
        ], events=CU_STOP_EVENTS)

    def test_plugin_commands_pass_the_grants_of_the_calling_window(self):
        self.assertAnswers([
            ({"id": 1, "cmd": "plugin:dialog|open", "window": "quick-input"},
             '{"id":1,"err":"Command plugin:dialog|open not allowed by ACL"}'),
            # Granted to main: it reaches the dialog, which nothing answers here.
            ({"id": 2, "cmd": "plugin:dialog|open", "args": {}}, '{"id":2,"ok":null}'),
            ({"id": 3, "cmd": "plugin:webview|internal_toggle_devtools"},
             '{"id":3,"err":"Command plugin:webview|internal_toggle_devtools not allowed by ACL"}'),
        ])


class AsyncCommands(HeadlessCase):
    ASYNC = {"id": 0, "cmd": "zorivu_share_folder", "args": {}}
    ASYNC_ANSWER = ('{"id":0,"err":"invalid args `scope` for command `zorivu_share_folder`: '
                    'command zorivu_share_folder missing required key scope"}')

    def test_async_answer_comes_after_later_sync_lines(self):
        sync = [{"id": k, "cmd": "linux_session_type"} for k in range(1, 6)]
        # The task reads its arguments on a worker and its answer goes out through the main
        # loop, so the sync lines taken in with it are answered first.
        for _ in range(20):
            result = self.run_lines([self.ASYNC, *sync])
            self.assertEqual(len(result.lines), 6, result.describe())
            self.assertEqual(result.lines[-1], self.ASYNC_ANSWER, result.describe())
            for k in range(1, 6):
                self.assertEqual(result.lines[k - 1], '{"id":%d,"ok":"unknown"}' % k)

    def test_end_of_input_waits_for_outstanding_async_calls(self):
        calls = [{"id": k, "cmd": "zorivu_share_folder", "args": {"scope": "code"}} for k in range(50)]
        result = self.run_lines(calls)
        for k in range(50):
            self.assertEqual(
                result.answer(k),
                '{"id":%d,"err":"invalid args `path` for command `zorivu_share_folder`: '
                'command zorivu_share_folder missing required key path"}' % k)


class MalformedLines(HeadlessCase):
    def test_malformed_lines_are_answered_and_reading_goes_on(self):
        lines = [
            "garbage",
            '{"id":2,"cmd":"linux_session_type"',  # cut short
            '[1,2,3]',
            '"text"',
            '{"id":5}',
            '{"id":6,"cmd":5}',
            '{"id":7,"cmd":"cu_stop","bytes":"not base64!"}',
            '{"id":8,"cmd":"cu_stop","bytes":5}',
            '{"id":9,"cmd":"cu_stop","args":{},"bytes":"AAE="}',
            '{"id":10,"cmd":"linux_session_type","window":7}',
            '{"id":11,"cmd":"linux_session_type"} trailing',
            b'{"id":12,"cmd":"\xff"}',
            '{"id":13,"cmd":"linux_session_type"}',
        ]
        result = self.run_lines(lines)
        self.assertEqual(len(result.lines), len(lines), result.describe())
        for line in result.lines[:-1]:
            self.assertRegex(line, r'^\{"id":[^,]*,"err":"invalid request: .+"\}$', result.describe())
        # Lines whose id could be read echo it; the rest answer with a null id.
        for k in (5, 6, 7, 8, 9, 10):
            self.assertTrue(result.answer(k).startswith('{"id":%d,"err":"invalid request: ' % k))
        self.assertEqual(result.lines[-1], '{"id":13,"ok":"unknown"}')

    def test_a_number_beyond_a_double_is_answered_with_the_id(self):
        lines = [
            '{"id":1,"cmd":"linux_session_type","args":{"x":1e999}}',
            '{"cmd":"linux_session_type","id":"zwei","args":[-5e400]}',
            '{"id":1e999,"cmd":"linux_session_type"}',  # the id itself cannot be read
            '{"id":4,"cmd":"linux_session_type"}',
        ]
        result = self.run_lines(lines)
        self.assertEqual(result.lines, [
            '{"id":1,"err":"invalid request: number out of range at byte 47"}',
            '{"id":"zwei","err":"invalid request: number out of range at byte 48"}',
            '{"id":null,"err":"invalid request: number out of range at byte 6"}',
            '{"id":4,"ok":"unknown"}',
        ], result.describe())

    def test_blank_lines_are_skipped_and_a_last_line_without_newline_counts(self):
        result = self.run_lines([])  # an empty input ends the program at once
        self.assertEqual(result.lines, [])
        raw = b'\n   \n\t\r\n{"id":1,"cmd":"linux_session_type"}\n\n{"id":2,"cmd":"cu_stop"}\n\n'
        result = self.run_lines([raw])
        self.assertEqual(result.lines, ['{"id":1,"ok":"unknown"}', *CU_STOP_EVENTS, '{"id":2,"ok":null}'])

    def test_last_line_without_line_feed(self):
        with headless.Session() as s:
            s.proc.stdin.write(b'{"id":1,"cmd":"linux_session_type"}')
            status = s.close()
            self.assertEqual(s.rest(), ['{"id":1,"ok":"unknown"}'])
            self.assertEqual(status, 0, s.stderr)


class Interactive(HeadlessCase):
    def test_answers_arrive_while_input_stays_open(self):
        with headless.Session() as s:
            s.send({"id": 1, "cmd": "linux_session_type"})
            self.assertEqual(s.read_line(10), '{"id":1,"ok":"unknown"}')
            s.send({"id": 2, "cmd": "zorivu_share_folder", "args": {}})
            self.assertEqual(s.read_line(10), AsyncCommands.ASYNC_ANSWER.replace('"id":0', '"id":2'))
            self.assertIsNone(s.proc.poll(), "the program ended while its input was open")
            self.assertEqual(s.close(), 0, s.stderr)
            self.assertEqual(s.rest(), [])


class RenderDiagnostics(HeadlessCase):
    CALL = {"id": 1, "cmd": "render_diagnostics"}

    def test_with_both_variables(self):
        self.assertAnswers([(self.CALL,
                             '{"id":1,"ok":{"renderPath":"native","renderNodePresent":null,"webkitEnv":'
                             '{"dmabufDisabled":"1","compositingDisabled":""},"webkitVersion":null}}')],
                           extra_env={"WEBKIT_DISABLE_DMABUF_RENDERER": "1", "WEBKIT_DISABLE_COMPOSITING_MODE": ""})

    def test_with_neither_variable(self):
        self.assertAnswers([(self.CALL,
                             '{"id":1,"ok":{"renderPath":"native","renderNodePresent":null,"webkitEnv":'
                             '{"dmabufDisabled":null,"compositingDisabled":null},"webkitVersion":null}}')])

    def test_values_are_read_at_call_time_as_text(self):
        self.assertAnswers([(self.CALL,
                             '{"id":1,"ok":{"renderPath":"native","renderNodePresent":null,"webkitEnv":'
                             '{"dmabufDisabled":"0","compositingDisabled":"a\\"b"},"webkitVersion":null}}')],
                           extra_env={"WEBKIT_DISABLE_DMABUF_RENDERER": "0", "WEBKIT_DISABLE_COMPOSITING_MODE": 'a"b'})


class LogFrames(HeadlessCase):
    def test_lines_are_appended_to_frames_log(self):
        home = headless.Home()
        self.addCleanup(home.cleanup)
        log = home.log_dir / "frames.log"
        answer = json.dumps(str(log))
        self.assertAnswers([({"id": 1, "cmd": "log_frames", "args": {"lines": ["a", "b"]}},
                             f'{{"id":1,"ok":{answer}}}')], home=home)
        self.assertEqual(log.read_bytes(), b"a\nb\n")
        self.assertAnswers([
            ({"id": 2, "cmd": "log_frames", "args": {"lines": ["c"]}}, f'{{"id":2,"ok":{answer}}}'),
            ({"id": 3, "cmd": "log_frames", "args": {"lines": []}}, f'{{"id":3,"ok":{answer}}}'),
            ({"id": 4, "cmd": "log_frames", "args": {"lines": "a"}},
             '{"id":4,"err":"invalid args `lines` for command `log_frames`: '
             'invalid type: string \\"a\\", expected a sequence"}'),
        ], home=home)
        self.assertEqual(log.read_bytes(), b"a\nb\nc\n")

    def test_empty_list_writes_nothing(self):
        home = headless.Home()
        self.addCleanup(home.cleanup)
        answer = json.dumps(str(home.log_dir / "frames.log"))
        self.assertAnswers([({"id": 1, "cmd": "log_frames", "args": {"lines": []}}, f'{{"id":1,"ok":{answer}}}')],
                           home=home)
        self.assertFalse((home.log_dir / "frames.log").exists())


if __name__ == "__main__":
    unittest.main(verbosity=2)
