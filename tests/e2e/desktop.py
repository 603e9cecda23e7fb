"""Runs the desktop program for a test: its own X display (Xvfb -displayfd), openbox, a
private D-Bus session, and a WebDriver session on the main web view."""

import ctypes
import ctypes.util
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

import headless


wait_for = headless.wait_until


free_port = headless.free_port


class Display:
    """An X server of its own, so tests run side by side."""

    def __init__(self, with_wm=True):
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1920x1200x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as f:
            while not number.endswith(b"\n"):
                chunk = f.read(1)
                if not chunk:
                    raise RuntimeError("Xvfb did not start")
                number += chunk
        self.name = ":" + number.decode().strip()
        self.wm = None
        if with_wm:
            # What openbox says goes to a file a failing test can show.
            self.wm_log = tempfile.TemporaryFile()
            self.wm = subprocess.Popen(["openbox"], env=dict(os.environ, DISPLAY=self.name),
                                       stdout=self.wm_log, stderr=self.wm_log)
            # What tests see of frames, focus and stacking needs openbox managing the screen.
            headless.wait_until(lambda: "window id" in self.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK"), 10)

    def wm_report(self):
        """Whether openbox still runs, what it wrote, and who manages the screen: for a failure's message."""
        if not self.wm:
            return "no window manager"
        self.wm_log.seek(0)
        said = self.wm_log.read().decode("utf-8", "replace")[-2000:]
        check = self.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK").strip()
        return f"openbox exit status {self.wm.poll()!r}, {check}, openbox wrote: {said!r}"

    def run(self, *argv):
        return subprocess.run(list(argv), env=dict(os.environ, DISPLAY=self.name), capture_output=True,
                              text=True, timeout=30).stdout

    def close_window(self, wid, closed, timeout=30):
        """Closes `wid` as the window manager's close button does: a _NET_CLOSE_WINDOW request,
        which the manager turns into the window's delete request. Unlike a key chord, which goes to
        whatever window has the focus when the manager reads it, the request names its window.
        Returns whether `closed()` held within `timeout` seconds."""
        _request_close(self.name, int(wid, 0) if isinstance(wid, str) else wid)
        return headless.wait_until(closed, timeout)

    def close(self):
        for p in (self.wm, self.xvfb):
            if p:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


def _request_close(display_name, wid):
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display_name.encode())
    if not dpy:
        raise RuntimeError(f"cannot open display {display_name}")
    try:
        ev = _XEvent()
        ev.xclient.type = 33  # ClientMessage
        ev.xclient.window = wid
        ev.xclient.message_type = x11.XInternAtom(dpy, b"_NET_CLOSE_WINDOW", 0)
        ev.xclient.format = 32
        ev.xclient.data[0] = 0  # CurrentTime
        ev.xclient.data[1] = 2  # from a pager or task bar, as a user's close
        substructure = (1 << 19) | (1 << 20)  # SubstructureNotifyMask | SubstructureRedirectMask
        if not x11.XSendEvent(dpy, x11.XDefaultRootWindow(dpy), 0, substructure, ctypes.byref(ev)):
            raise RuntimeError("the close request could not be sent")
        x11.XSync(dpy, 0)
    finally:
        x11.XCloseDisplay(dpy)


def app_env(display, home):
    env = dict(os.environ)
    runtime = os.path.join(home, "run")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    env.update({
        "XDG_RUNTIME_DIR": runtime,
        "DISPLAY": display.name,
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, ".local/share"),
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_STATE_HOME": os.path.join(home, ".local/state"),
        # Tests only: CI runs as root in a container, where the web process sandbox cannot start.
        "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
        "LIBGL_ALWAYS_SOFTWARE": "1",
    })
    env.pop("GDK_BACKEND", None)
    # A sanitizer report names where it happened.
    env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1")
    return env


class WebDriver:
    """A W3C WebDriver session on WebKitWebDriver."""

    def __init__(self, binary, args, env):
        self.port = free_port()
        # The program's own standard error comes through the driver's: kept, so that a sanitizer
        # report of the program shows in the test's output.
        self.log = tempfile.TemporaryFile()
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                       stdout=subprocess.DEVNULL, stderr=self.log)
        self.base = f"http://127.0.0.1:{self.port}"
        if not headless.wait_until(self._answers, 10):
            self._call("GET", "/status")  # raises why it does not answer
        # Scripts may take long on a loaded machine: well past the 30 s default, still inside one HTTP call.
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": args},
                                                 "timeouts": {"script": 110_000}}}}
        try:
            self.session = self._call("POST", "/session", caps)["sessionId"]
        except Exception as e:
            # What the driver and the program said is all there is to tell a hang from a refusal.
            self.driver.kill()
            self.driver.wait()
            self.log.seek(0)
            tail = self.log.read().decode(errors="replace")[-4000:]
            self.log.close()
            raise RuntimeError(f"WebDriver session not started ({e!r}); the driver's output ends:\n{tail}") from e

    def _answers(self):
        try:
            self._call("GET", "/status")
            return True
        except (urllib.error.URLError, ConnectionError):
            return False

    def _call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=120) as f:
                return json.loads(f.read())["value"]
        except urllib.error.HTTPError as e:
            value = json.loads(e.read())["value"]
            raise RuntimeError(f"WebDriver {path}: {value}")

    def cmd(self, method, path, body=None):
        return self._call(method, f"/session/{self.session}{path}", body)

    def run_async(self, script, *args):
        """Runs `script` with `done` bound to the callback; returns what it passes to done."""
        return self.cmd("POST", "/execute/async",
                        {"script": "const done = arguments[arguments.length - 1];\n" + script, "args": list(args)})

    def run(self, script, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def invoke(self, command, args=None):
        """Calls a command through the page's bridge: ["ok", value] or ["err", error]."""
        return self.run_async(
            "window.ambrel.invoke(arguments[0], arguments[1]).then(v => done(['ok', v]), e => done(['err', e]));",
            command, args if args is not None else {})

    def close(self):
        try:
            self._call("DELETE", f"/session/{self.session}")
        except Exception:
            pass
        self.driver.terminate()
        try:
            self.driver.wait(5)
        except subprocess.TimeoutExpired:
            self.driver.kill()
        self.log.seek(0)
        text = self.log.read().decode(errors="replace")
        self.log.close()
        # (Leak reports at the end are the toolkit's own font caches.)
        for mark in ("runtime error:", "ERROR: AddressSanitizer"):
            at = text.find(mark)
            if at >= 0:
                sys.stderr.write("the program under WebDriver reported:\n" + text[max(0, at - 2000):at + 8000] + "\n")
                break


class TempHome:
    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="ambrel-e2e-")

    def close(self):
        shutil.rmtree(self.path, ignore_errors=True)


class Session:
    """A display, a home and a WebDriver session on `binary`, shared by a test class:
    call `Session.open(cls, binary)` from setUpClass and `cls.session.close()` from tearDownClass."""

    def __init__(self, binary):
        self.display = Display()
        self.home = TempHome()
        self.wd = WebDriver(binary, ["--automation"], app_env(self.display, self.home.path))

    def close(self):
        self.wd.close()
        self.display.close()
        self.home.close()


def serve_page(host, body):
    """An HTTP server of another origin on `host` that answers every GET with the page `body`;
    use as a context manager, it yields the port."""
    import contextlib
    import http.server
    import threading

    class Page(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    @contextlib.contextmanager
    def running():
        server = http.server.ThreadingHTTPServer((host, 0), Page)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            yield server.server_port
        finally:
            server.shutdown()
            server.server_close()

    return running()


# A page of another origin that tries the program's own and a plugin command.
FOREIGN_PAGE = b"""<!doctype html><html><body><script>
window.hasBridge = !!window.ambrel;
const call = name => fetch('ipc://localhost/' + encodeURIComponent(name), {method: 'POST', body: '{}'})
  .then(r => r.text(), e => 'failed: ' + e);
Promise.all([call('linux_session_type'), call('plugin:app|version')]).then(a => { window.answers = a; });
</script></body></html>"""


def answers_of_framed_page(wd, url):
    """Frames `url` (a FOREIGN_PAGE) in the main page; returns (has bridge, its answers)."""
    wd.run("const f = document.createElement('iframe'); f.id = 'foreign'; f.src = arguments[0];"
           "document.body.appendChild(f);", url)
    frame = wd.run("return document.getElementById('foreign');")
    wd.cmd("POST", "/frame", {"id": frame})
    try:
        answers = None
        for _ in range(100):
            answers = wd.run("return window.answers || null;")
            if answers:
                break
            wd.run_async("setTimeout(done, 50);")
        return wd.run("return window.hasBridge;"), answers
    finally:
        wd.cmd("POST", "/frame", {"id": None})


import unittest  # noqa: E402

from headless import unittest_main  # noqa: E402,F401  (scripts end with desktop.unittest_main())


class SessionCase(unittest.TestCase):
    """A test class that drives one program of its own (`BINARY`) through WebDriver:
    `self.session`, `self.wd`, `self.display` are set for every test of the class."""

    BINARY = None

    @classmethod
    def setUpClass(cls):
        cls.session = Session(cls.BINARY)
        cls.wd, cls.display = cls.session.wd, cls.session.display

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
