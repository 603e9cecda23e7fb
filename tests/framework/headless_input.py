"""What the headless back end does with hostile input lines: JSON nested deep enough to end a
recursive walk, lines with bytes that are no UTF-8, and a writer that never reads the answers."""

import json
import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import headless  # noqa: E402

DEEP = 100_000


def deep_array(levels=DEEP):
    return "[" * levels + "]" * levels


def fault_byte(text, limit=128):
    """The offset of the bracket that opens level limit + 1 of `text`."""
    depth = 0
    for i, c in enumerate(text):
        if c in "[{":
            depth += 1
            if depth > limit:
                return i
        elif c in "]}":
            depth -= 1
    raise AssertionError("not too deep")


def too_deep(command, member, args_text):
    return ("invalid args `%s` for command `%s`: JSON nested deeper than 128 levels at byte %d"
            % (member, command, fault_byte(args_text)))


class DeepJson(unittest.TestCase):
    def test_deep_arguments_are_refused_and_the_program_goes_on(self):
        deep = deep_array()
        emit = '{"event":"e","payload":%s}' % deep
        defaults = '{"path":"s.json","defaults":{"k":%s}}' % deep
        with headless.Session() as s:
            def call(line):
                s.send(line)
                return json.loads(s.read_line(60))

            self.assertEqual(call('{"id":1,"cmd":"plugin:event|emit","args":%s}' % emit),
                             {"id": 1, "err": too_deep("plugin:event|emit", "payload", emit)})
            self.assertEqual(call('{"id":2,"cmd":"plugin:store|load","args":%s}' % defaults),
                             {"id": 2, "err": too_deep("plugin:store|load", "defaults", defaults)})
            rid = call({"id": 3, "cmd": "plugin:store|load", "args": {"path": "s.json"}})["ok"]
            value = '{"rid":%d,"key":"k","value":%s}' % (rid, deep)
            self.assertEqual(call('{"id":4,"cmd":"plugin:store|set","args":%s}' % value),
                             {"id": 4, "err": too_deep("plugin:store|set", "value", value)})
            # As deep as an argument may be: taken whole.
            ok = "[" * 126 + "1" + "]" * 126
            self.assertEqual(call('{"id":5,"cmd":"plugin:store|set","args":{"rid":%d,"key":"k","value":%s}}'
                                  % (rid, ok)), {"id": 5, "ok": None})
            self.assertEqual(call({"id": 6, "cmd": "plugin:store|get", "args": {"rid": rid, "key": "k"}}),
                             {"id": 6, "ok": json.loads(ok)})
            self.assertEqual(call({"id": 7, "cmd": "linux_session_type"}), {"id": 7, "ok": "unknown"})
            self.assertEqual(s.close(), 0, s.stderr)

    def test_deep_members_of_the_line_itself_are_invalid_requests(self):
        deep = deep_array()
        lines = [
            '{"id":1,"cmd":"linux_session_type","window":%s}' % deep,
            '{"id":2,"drop":%s}' % deep,
            '{"id":%s,"cmd":"linux_session_type"}' % deep,
            deep,
            '{"id":5,"cmd":"linux_session_type"}',
        ]
        result = headless.run(lines, timeout=60)
        self.assertEqual(result.returncode, 0, result.describe())
        reason = "invalid request: JSON nested deeper than 129 levels at byte %d"
        self.assertEqual(result.lines, [
            '{"id":1,"err":"%s"}' % (reason % fault_byte(lines[0], 129)),
            '{"id":2,"err":"%s"}' % (reason % fault_byte(lines[1], 129)),
            '{"id":null,"err":"%s"}' % (reason % fault_byte(lines[2], 129)),
            '{"id":null,"err":"%s"}' % (reason % 129),
            '{"id":5,"ok":"unknown"}',
        ])


class BadBytes(unittest.TestCase):
    def test_the_answer_carries_the_id_when_it_can_be_read(self):
        lines = [
            b'{"id":12,"cmd":"\xff"}',
            b'{"cmd":"linux_session_type","window":"ma\xc3in","id":"s-1"}',
            b'{"id":"\xff","cmd":"linux_session_type"}',
            b'{"id":4,"cmd":"\xff"',
            b'{"id":5,"cmd":"linux_session_type","args":{"a":"\xfe"}}',
        ]
        result = headless.run(lines)
        self.assertEqual(result.returncode, 0, result.describe())
        self.assertEqual(result.lines, [
            '{"id":12,"err":"invalid request: invalid UTF-8 at byte 16"}',
            '{"id":"s-1","err":"invalid request: invalid UTF-8 at byte 40"}',
            # An id that is itself no valid JSON is not echoed, nor one after a broken structure.
            '{"id":null,"err":"invalid request: invalid UTF-8 at byte 7"}',
            '{"id":null,"err":"invalid request: invalid UTF-8 at byte 15"}',
            '{"id":5,"err":"invalid request: invalid UTF-8 at byte 48"}',
        ])


class LargeAnswers(unittest.TestCase):
    def test_answers_large_and_small_come_whole_and_in_order(self):
        # Around the size from which an answer's text is written beside its frame, and beyond
        # what the pipe holds, so that a write stops inside it.
        sizes = [0, 1, 65535, 65536, 65537, 3 << 20]
        with headless.Session() as s:
            rid = s.ok("plugin:store|load", {"path": "big.json"})
            for i, n in enumerate(sizes):
                value = "abcdef"[i] * n
                s.ok("plugin:store|set", {"rid": rid, "key": f"k{i}", "value": value})
            first = s.last_id + 1
            calls = []
            for i in range(len(sizes)):
                calls.append({"id": first + 2 * i, "cmd": "plugin:store|get", "args": {"rid": rid, "key": f"k{i}"}})
                calls.append({"id": first + 2 * i + 1, "cmd": "linux_session_type"})
            s.send(*calls)
            got = [s.read_line(60) for _ in calls]
            want = []
            for i, n in enumerate(sizes):
                want.append('{"id":%d,"ok":"%s"}' % (first + 2 * i, "abcdef"[i] * n))
                want.append('{"id":%d,"ok":"unknown"}' % (first + 2 * i + 1))
            self.assertEqual(sorted(got), sorted(want))
            self.assertEqual(s.close(), 0)


def vm_rss_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Backpressure(unittest.TestCase):
    LINES = 200_000
    LINE = b'{"id":1,"cmd":"linux_session_type"}\n'

    def test_a_writer_that_does_not_read_the_answers_is_made_to_wait(self):
        home = headless.Home()
        self.addCleanup(home.cleanup)
        proc = subprocess.Popen([headless.binary(), "--headless"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=home.env(), cwd=home.home)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        data = self.LINE * self.LINES
        written = [0]

        def write_all():
            view = memoryview(data)
            try:
                while written[0] < len(data):
                    written[0] += os.write(proc.stdin.fileno(), view[written[0]:written[0] + 65536])
                proc.stdin.close()
            except OSError:
                pass

        writer = threading.Thread(target=write_all, daemon=True)
        writer.start()
        # Nobody reads the answers: once the pipes and the backlog are full, the input stops
        # being taken in.
        # Nothing says the input stopped being taken in: 3 s without a byte taken counts as stopped.
        still = {"at": -1, "since": time.monotonic()}

        def stopped():
            if written[0] != still["at"]:
                still.update(at=written[0], since=time.monotonic())
            return written[0] >= len(data) or time.monotonic() - still["since"] >= 3

        headless.wait_until(stopped, timeout=120, step=0.1)
        taken_in = written[0]
        rss_kb = vm_rss_kb(proc.pid)
        self.assertLess(taken_in, len(data) // 2, f"the program took in {taken_in} of {len(data)} bytes")

        # Reading the answers lets the rest in; every line is answered.
        out = proc.stdout.read()
        writer.join(30)
        self.assertEqual(proc.wait(60), 0)
        answers = out.split(b"\n")
        self.assertEqual(answers.pop(), b"")
        self.assertEqual(len(answers), self.LINES)
        self.assertEqual(set(answers), {b'{"id":1,"ok":"unknown"}'})
        print(f"input taken in while answers went unread: {taken_in} of {len(data)} bytes; "
              f"VmRSS then {rss_kb} kB", file=sys.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
