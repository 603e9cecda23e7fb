#!/usr/bin/python3
"""Plays QEMU and the guest agent for the backend's tests: prints console lines on standard
output, connects to the agent's socket named by -chardev socket,id=agent,path=…, says hello and
answers configure, ping and shutdown. Options before the QEMU arguments:
--protocol N, --failed-mounts a,b, --exit-on-shutdown 0|1, --delay SECONDS (before anything),
--hang-up-on METHOD (on that request the connection is closed and the process stays until killed,
as QEMU closes its sockets on the way out)."""
import json
import signal
import socket
import struct
import sys
import time


def main():
    args = sys.argv[1:]
    protocol, failed, exit_on_shutdown, hang_up_on = 1, [], True, None
    while args and args[0].startswith("--"):
        key, value = args[0], args[1]
        args = args[2:]
        if key == "--protocol":
            protocol = int(value)
        elif key == "--failed-mounts":
            failed = [t for t in value.split(",") if t]
        elif key == "--delay":
            time.sleep(float(value))  # a slow start is what the caller asks for
        elif key == "--exit-on-shutdown":
            exit_on_shutdown = value == "1"
        elif key == "--hang-up-on":
            hang_up_on = value
    path = None
    for i, a in enumerate(args):
        if a == "-chardev" and args[i + 1].startswith("socket,id=agent,path="):
            path = args[i + 1][len("socket,id=agent,path="):].replace(",,", ",")
    print("[    0.000000] Linux version 6.1.0-fake", flush=True)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)

    def send(obj):
        body = json.dumps(obj, separators=(",", ":")).encode()
        s.sendall(struct.pack(">I", len(body)) + body)

    def recv():
        head = b""
        while len(head) < 4:
            chunk = s.recv(4 - len(head))
            if not chunk:
                return None
            head += chunk
        n = struct.unpack(">I", head)[0]
        body = b""
        while len(body) < n:
            chunk = s.recv(n - len(body))
            if not chunk:
                return None
            body += chunk
        return json.loads(body)

    send({"type": "event", "event": "hello", "params": {"protocolVersion": protocol, "agentVersion": "t",
                                                         "imageVersion": "t", "arch": "x86_64", "kernel": "6.1"}})
    while True:
        m = recv()
        if m is None:
            return
        if m["method"] == hang_up_on:
            s.shutdown(socket.SHUT_RDWR)
            s.close()
            while True:
                signal.pause()
        result = {}
        if m["method"] == "configure":
            result = {"failedMounts": failed}
        send({"type": "response", "id": m["id"], "result": result})
        if m["method"] == "shutdown" and exit_on_shutdown:
            print("reboot: Power down", flush=True)
            return


main()
