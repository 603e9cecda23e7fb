#!/usr/bin/python3
"""A stdio MCP server the tests script: one JSON-RPC message per line. Behaviours are chosen
with command-line options; see --help.

Besides the MCP methods (initialize, tools/list, tools/call) it answers a few test methods that
need no handshake:
  test/echo   the params come back as the result
  test/sleep  answers {"slept": S} after params["seconds"] seconds (reading goes on meanwhile)
  test/raw    writes params["lines"] verbatim, "$ID" replaced by the request's id; no answer
  test/stderr writes the bytes params["hex"] on stderr, then answers {}
  test/exit   exits with params["code"] (default 0) without answering
Any other method gets an empty result. Tools: "echo" (its arguments back as text), "sleep"
(arguments["seconds"]), "notify_changed" (sends notifications/tools/list_changed first).

Keep additions in blocks of their own (options, then handling), so that merges stay simple.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import threading
import time

parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
# --- tool listing
parser.add_argument("--tools", type=int, default=None, help="list N tools tool1..toolN instead of echo, sleep")
parser.add_argument("--page-size", type=int, default=0, help="tools per tools/list page (0: all on one)")
parser.add_argument("--repeat-cursor", action="store_true", help="every page names the same nextCursor")
parser.add_argument("--empty-cursor", action="store_true", help="the last page carries nextCursor \"\"")
# --- handshake
parser.add_argument("--instructions", default=None, help="the instructions member of the initialize result")
parser.add_argument("--no-answer", action="append", default=[], metavar="METHOD", help="never answer METHOD")
parser.add_argument("--delay", action="append", default=[], metavar="METHOD=SECONDS", help="answer METHOD late")
parser.add_argument("--error", action="append", default=[], metavar="METHOD=MESSAGE",
                    help="answer METHOD with an error carrying MESSAGE (empty: no message member)")
# --- exiting
parser.add_argument("--stderr", action="append", default=[], metavar="LINE",
                    help="lines written on stderr before an exit chosen below (repeatable, in order)")
parser.add_argument("--exit-at-start", type=int, default=None, metavar="C", help="exit with C before reading")
parser.add_argument("--exit-before-init", type=int, default=None, metavar="C",
                    help="exit with C on receiving initialize, before answering")
parser.add_argument("--exit-after-init", type=int, default=None, metavar="C",
                    help="exit with C on receiving notifications/initialized")
parser.add_argument("--exit-after-lines", type=int, default=None, metavar="N",
                    help="exit with 0 once N lines were read, answering none of them")
# --- hostile output, written before each answer to --noise-on (default: every request)
parser.add_argument("--noise-on", default=None, metavar="METHOD", help="only before answers to METHOD")
parser.add_argument("--huge-line", type=int, default=0, metavar="BYTES",
                    help="a valid answer to the same id with a padded result of BYTES, before the real one")
parser.add_argument("--deep", action="append", type=int, default=[], metavar="LEVELS",
                    help="a valid answer to the same id whose result nests LEVELS arrays (repeatable)")
parser.add_argument("--junk", type=int, default=0, metavar="BYTES", help="BYTES of non-JSON text in lines")
parser.add_argument("--stderr-lines", type=int, default=0, metavar="N", help="N lines on stderr")
# --- ordering and reading
parser.add_argument("--reverse", type=int, default=0, metavar="N",
                    help="hold the answers of the first N requests (initialize excepted), send them last first")
parser.add_argument("--stop-reading-after", type=int, default=None, metavar="N",
                    help="stop reading stdin after N lines (the process stays)")
# --- the server's own messages, sent before the first answer
parser.add_argument("--server-request", action="append", default=[], metavar="KIND",
                    help="ping | roots/list | sampling/createMessage | Ping | null-id | string-id")
parser.add_argument("--list-changed", action="store_true", help="send notifications/tools/list_changed first")
# --- recording and environment
parser.add_argument("--record", default=None, metavar="FILE", help="append every line received, as received")
parser.add_argument("--env-file", default=None, metavar="FILE", help="write the environment as JSON at start")
parser.add_argument("--cwd-file", default=None, metavar="FILE", help="write the working folder at start")
parser.add_argument("--pid-file", default=None, metavar="FILE", help="write the process id at start")
# --- signals and process group
parser.add_argument("--ignore-term", action="store_true", help="ignore SIGTERM and SIGHUP")
parser.add_argument("--grandchild", default=None, metavar="PIDFILE",
                    help="start a long-lived grandchild in this process group, its pid written to PIDFILE")
# --- crashing once started
parser.add_argument("--exit-after-list", type=int, default=None, metavar="C",
                    help="exit with C right after answering the first tools/list")
# --- tool calls
parser.add_argument("--error-once", action="append", default=[], metavar="METHOD=MESSAGE",
                    help="answer only the first METHOD with an error carrying MESSAGE")
parser.add_argument("--call-result", default=None, metavar="JSON",
                    help="the result of tools/call for the tool \"result\"")
args = parser.parse_args()

out_lock = threading.Lock()
stdout = sys.stdout.buffer


def write_raw(data: bytes):
    with out_lock:
        stdout.write(data)
        stdout.flush()


def send(message):
    write_raw(json.dumps(message, separators=(",", ":")).encode() + b"\n")


def err_line(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def write_file(path, text):
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.rename(path + ".tmp", path)


def exit_now(code):
    for line in args.stderr:
        err_line(line)
    sys.stderr.flush()
    os._exit(code)


def pairs(values):
    result = {}
    for item in values:
        method, _, value = item.partition("=")
        result[method] = value
    return result


delays = {m: float(s) for m, s in pairs(args.delay).items()}
errors = pairs(args.error)
errors_once = pairs(args.error_once)

# --- start
if args.ignore_term:
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
if args.pid_file:
    write_file(args.pid_file, str(os.getpid()))
if args.env_file:
    write_file(args.env_file, json.dumps(dict(os.environ), sort_keys=True))
if args.cwd_file:
    write_file(args.cwd_file, os.getcwd())
if args.grandchild:
    child = subprocess.Popen(["/bin/sh", "-c", "trap '' TERM HUP; while :; do sleep 1; done"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    write_file(args.grandchild, str(child.pid))
if args.exit_at_start is not None:
    exit_now(args.exit_at_start)

SERVER_REQUESTS = {
    "ping": {"jsonrpc": "2.0", "id": 901, "method": "ping"},
    "roots/list": {"jsonrpc": "2.0", "id": 902, "method": "roots/list", "params": {}},
    "sampling/createMessage": {"jsonrpc": "2.0", "id": "s-903", "method": "sampling/createMessage",
                               "params": {"messages": [], "maxTokens": 1}},
    "Ping": {"jsonrpc": "2.0", "id": 904, "method": "Ping"},
    "null-id": {"jsonrpc": "2.0", "id": None, "method": "ping"},
    "string-id": {"jsonrpc": "2.0", "id": "abc", "method": "ping"},
}
own_messages_sent = False


def send_own_messages():
    global own_messages_sent
    if own_messages_sent:
        return
    own_messages_sent = True
    for kind in args.server_request:
        send(SERVER_REQUESTS[kind])
    if args.list_changed:
        send({"jsonrpc": "2.0", "method": "notifications/tools/list_changed"})


def tool_entries():
    if args.tools is None:
        return [
            {"name": "echo", "description": "Gives its arguments back.",
             "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}},
             "annotations": {"readOnlyHint": True}},
            {"name": "sleep", "description": "Answers after arguments.seconds.",
             "inputSchema": {"type": "object", "properties": {"seconds": {"type": "number"}}}},
        ]
    return [{"name": f"tool{i}", "description": f"Tool {i}.", "inputSchema": {"type": "object"}}
            for i in range(1, args.tools + 1)]


def tools_list(params):
    entries = tool_entries()
    size = args.page_size if args.page_size > 0 else max(len(entries), 1)
    cursor = (params or {}).get("cursor")
    start = int(cursor) if cursor else 0
    result = {"tools": entries[start:start + size]}
    if args.repeat_cursor:
        result["nextCursor"] = str(size)
    elif start + size < len(entries):
        result["nextCursor"] = str(start + size)
    elif args.empty_cursor:
        result["nextCursor"] = ""
    return result


def noise(request_id):
    if args.huge_line:
        pad = "x" * args.huge_line
        send({"jsonrpc": "2.0", "id": request_id, "result": {"pad": pad}})
    for levels in args.deep:
        head = '{"jsonrpc":"2.0","id":%s,"result":' % json.dumps(request_id)
        write_raw((head + "[" * levels + "]" * levels + "}\n").encode())
    if args.junk:
        line = b"this is no JSON {[\"\x01 " * 40 + b"\n"
        left = args.junk
        chunk = line * 256
        while left > 0:
            part = chunk[:left]
            write_raw(part)
            left -= len(part)
        write_raw(b"\n")
    for i in range(args.stderr_lines):
        sys.stderr.write(f"stderr line {i}\n")
    sys.stderr.flush()


held = []
held_count = 0


def answer(request_id, method, message):
    """Sends an answer (a dict with result or error) for a request, honouring the options."""
    global held_count
    if args.noise_on is None or args.noise_on == method:
        noise(request_id)
    reply = {"jsonrpc": "2.0", "id": request_id}
    reply.update(message)
    if args.reverse and method != "initialize" and held_count < args.reverse:
        held.append(reply)
        held_count += 1
        if held_count == args.reverse:
            for r in reversed(held):
                send(r)
        return
    send(reply)


def answer_later(seconds, request_id, method, message):
    timer = threading.Timer(seconds, answer, (request_id, method, message))
    timer.daemon = True
    timer.start()


def tool_call(request_id, params):
    name = params.get("name")
    arguments = params.get("arguments") or {}
    if name == "echo":
        return {"result": {"content": [{"type": "text", "text": json.dumps(arguments, sort_keys=True)}],
                           "isError": False}}
    if name == "sleep":
        seconds = float(arguments.get("seconds", 1))
        answer_later(seconds, request_id, "tools/call",
                     {"result": {"content": [{"type": "text", "text": f"slept {seconds}"}], "isError": False}})
        return None
    if name == "notify_changed":
        send({"jsonrpc": "2.0", "method": "notifications/tools/list_changed"})
        return {"result": {"content": [{"type": "text", "text": "changed"}], "isError": False}}
    return {"result": {"content": [{"type": "text", "text": f"unknown tool {name}"}], "isError": True}}


def handle(message):
    if not isinstance(message, dict):
        return
    method = message.get("method")
    if not isinstance(method, str):
        return  # a reply to one of our own requests: only recorded
    params = message.get("params")
    if "id" not in message:
        if method == "notifications/initialized" and args.exit_after_init is not None:
            exit_now(args.exit_after_init)
        return
    request_id = message["id"]
    send_own_messages()
    if method == "initialize" and args.exit_before_init is not None:
        exit_now(args.exit_before_init)
    if method in args.no_answer:
        return
    # --- tool calls
    if method in errors_once:
        answer(request_id, method, {"error": {"code": -32000, "message": errors_once.pop(method)}})
        return
    if method == "tools/call" and args.call_result is not None and (params or {}).get("name") == "result":
        answer(request_id, method, {"result": json.loads(args.call_result)})
        return
    if method in errors:
        error = {"code": -32000}
        if errors[method]:
            error["message"] = errors[method]
        reply = {"error": error}
    elif method == "initialize":
        result = {"protocolVersion": "2025-06-18", "capabilities": {"tools": {"listChanged": True}},
                  "serverInfo": {"name": "mcp-test-server", "version": "1"}}
        if args.instructions is not None:
            result["instructions"] = args.instructions
        reply = {"result": result}
    elif method == "tools/list":
        reply = {"result": tools_list(params)}
    elif method == "tools/call":
        reply = tool_call(request_id, params or {})
        if reply is None:
            return
    elif method == "test/echo":
        reply = {"result": params}
    elif method == "test/sleep":
        seconds = float((params or {}).get("seconds", 1))
        answer_later(seconds, request_id, method, {"result": {"slept": seconds}})
        return
    elif method == "test/raw":
        for line in (params or {}).get("lines", []):
            write_raw(line.replace("$ID", json.dumps(request_id)).encode() + b"\n")
        return
    elif method == "test/stderr":
        sys.stderr.buffer.write(bytes.fromhex((params or {}).get("hex", "")))
        sys.stderr.flush()
        reply = {"result": {}}
    elif method == "test/exit":
        exit_now(int((params or {}).get("code", 0)))
    else:
        reply = {"result": {}}
    if method in delays:
        answer_later(delays[method], request_id, method, reply)
    else:
        answer(request_id, method, reply)
    # --- crashing once started
    if method == "tools/list" and args.exit_after_list is not None:
        exit_now(args.exit_after_list)


def main():
    record = open(args.record, "ab", buffering=0) if args.record else None
    stdin = sys.stdin.buffer
    lines_read = 0
    while True:
        if args.stop_reading_after is not None and lines_read >= args.stop_reading_after:
            threading.Event().wait()  # holds stdin unread; the process stays until killed
        line = stdin.readline()
        if not line:
            break
        lines_read += 1
        if record:
            record.write(line)
        if args.exit_after_lines is not None and lines_read >= args.exit_after_lines:
            exit_now(0)
        try:
            message = json.loads(line)
        except ValueError:
            continue
        handle(message)
    os._exit(0)


main()
