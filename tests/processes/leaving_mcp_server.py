#!/usr/bin/python3
"""A stdio MCP server that leaves a process behind as it starts: it forks twice, the grandchild in
a session of its own, and that one runs `sleep` with MARKER in its environment (the argument).
Then it answers the handshake with no tools until its input ends."""

import json
import os
import sys

marker = sys.argv[1]
if os.fork() == 0:
    os.setsid()
    if os.fork() == 0:
        devnull = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(devnull, fd)
        os.execve("/bin/sleep", ["sleep", "4242"], {"CONTAINMENT_MARKER": marker})
    os._exit(0)

for line in sys.stdin:
    message = json.loads(line)
    if "id" not in message:
        continue
    if message.get("method") == "initialize":
        result = {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
                  "serverInfo": {"name": "leaving", "version": "1"}}
    elif message.get("method") == "tools/list":
        result = {"tools": []}
    else:
        result = {}
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result}) + "\n")
    sys.stdout.flush()
