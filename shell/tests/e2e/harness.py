"""End-to-end harness: the real program under Xvfb with a private D-Bus session, a window manager and a
tray host, a private home folder, and the test program's control socket.

    with harness.Session() as s:
        app = s.start(harness.TEST_BINARY, ["--hidden"])
        app.wait_ready()
        assert app.eval("return 1 + 1") == 2

Everything the session starts is bounded by timeouts and torn down when the block ends, failing or not.
See README.md beside this file.
"""

import contextlib
import http.server
import json
import os
import random
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import uuid

SOURCE_DIR = os.environ.get("FENU_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BINARY_DIR = os.environ.get("FENU_BINARY_DIR") or os.path.join(SOURCE_DIR, "build")
BINARY = os.path.join(BINARY_DIR, "fenu")
TEST_BINARY = os.path.join(BINARY_DIR, "fenu-test")

IDENTIFIER = "app.fenu.desktop"
TOKEN_VAR = "FENU_E2E_TOKEN"

# The one deadline of a wait for an event that comes unless something hangs: generous, so that only a hang
# reaches it, however busy the machine is. A slow answer within it ends one attempt, not the wait.
PATIENCE = 120

# Variables of the calling environment that would change how the program starts.
_CLEARED = ("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "FENU_RELAUNCH_DELAY_MS", "FENU_TEST_CONTROL", "APPDATA",
            "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_DATA_HOME", "XDG_CACHE_HOME",
            "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "XDG_STATE_HOME", "HOME", "TMPDIR")


class HarnessError(Exception):
    pass


class JsError(Exception):
    """The page threw, or the script could not run; the message is the exception's text."""


class SlowAnswer(HarnessError):
    """An answer (of the page, or of a tool) did not come within the time one attempt was given."""


def poll(predicate, timeout, interval=0.02, what="condition"):
    """Calls predicate until it returns a true value, which is returned; HarnessError after timeout seconds.
    A predicate that raises SlowAnswer or subprocess.TimeoutExpired (a probe that took too long) has only
    failed that attempt: the wait goes on until the deadline."""
    deadline = time.monotonic() + timeout
    slow = None
    while True:
        try:
            value = predicate()
        except (SlowAnswer, subprocess.TimeoutExpired) as e:
            value, slow = None, e
        if value:
            return value
        if time.monotonic() >= deadline:
            raise HarnessError(f"timed out after {timeout}s waiting for {what}"
                               + (f" (the last slow attempt: {slow})" if slow else ""))
        time.sleep(interval)


def _run(args, env, timeout=30):
    return subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)


def wait_page_ready(evaluate, timeout=PATIENCE):
    """Waits until the test front end's module has run (window.__ready), asking through `evaluate(body,
    timeout)` (App.eval or the eval of a Page). A probe that gets no answer in time ends that attempt; the
    next one is given longer, so a slow page gets through and a lost request costs only one attempt."""
    deadline = time.monotonic() + timeout
    probe = [5.0]

    def ready():
        left = deadline - time.monotonic()
        try:
            return evaluate("return window.__ready === true", max(0.5, min(probe[0], left)))
        except JsError:
            return False  # the page's own error: its script context is not there yet
        except SlowAnswer:
            probe[0] = min(probe[0] * 2, 60.0)
            raise
    poll(ready, timeout, interval=0.05, what="the test front end")


def enter_for_class(cls, context):
    """Enters a context manager for a TestCase class from its setUpClass and gives what it yields; the
    context is left when the class is done, also when setUpClass fails after this call (unittest runs class
    cleanups then, which it does not do for tearDownClass)."""
    value = context.__enter__()
    cls.addClassCleanup(context.__exit__, None, None, None)
    return value


def class_session(cls, **options):
    """A Session for a TestCase class, started from setUpClass and torn down when the class is done, failing
    set-up included:

        @classmethod
        def setUpClass(cls):
            cls.session = harness.class_session(cls, tray=False)
            cls.app = cls.session.start(harness.TEST_BINARY, ["--hidden"])
            cls.app.wait_ready()
    """
    return enter_for_class(cls, Session(**options))


class Line:
    __slots__ = ("text", "time", "stream")

    def __init__(self, text, t, stream):
        self.text, self.time, self.stream = text, t, stream

    def __repr__(self):
        return f"{self.stream}: {self.text}"


# JavaScript for the app's page: sets `key` to the page command-channel key, read the way any script of the
# page can, from the headers object of a call that names headers of its own.
PAGE_KEY_SCRIPT = """
  let key = null;
  const set = Headers.prototype.set;
  Headers.prototype.set = function (name, value) {
    if (String(name).toLowerCase() === 'x-ipc-key') key = value;
    return set.call(this, name, value);
  };
  try { await __FENU__.core.invoke('plugin:app|name', {}, { headers: { 'x-probe': '1' } }); }
  finally { Headers.prototype.set = set; }
"""


class App:
    """A started program: its process, its captured output lines and, for the test program, its page."""

    def __init__(self, session, popen, control_path, started_at):
        self.session = session
        self.proc = popen
        self.pid = popen.pid
        self.control_path = control_path
        self.started_at = started_at  # time.monotonic() just before the process was started
        self.lines = []
        self._cond = threading.Condition()
        self._sock = None
        self._file = None
        self._readers = [threading.Thread(target=self._read, args=(popen.stdout, "out"), daemon=True),
                         threading.Thread(target=self._read, args=(popen.stderr, "err"), daemon=True)]
        for r in self._readers:
            r.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        """`with s.start(...) as app:` stops the program when the block ends, failing or not (the session
        would stop it only at its own end, and a copy still running takes the next launch as a second one)."""
        with contextlib.suppress(Exception):
            self.stop()
        return False

    # ---- output ----
    def _read(self, stream, name):
        for raw in iter(stream.readline, b""):
            line = Line(raw.decode("utf-8", "replace").rstrip("\n"), time.monotonic(), name)
            with self._cond:
                self.lines.append(line)
                self._cond.notify_all()
        stream.close()

    def output(self, stream=None):
        with self._cond:
            return [l.text for l in self.lines if stream is None or l.stream == stream]

    def wait_for(self, pattern, timeout=PATIENCE, stream=None, start=0):
        """The first captured line (from index `start`) matching the regular expression; its Line has the
        text and the monotonic time it was read. HarnessError on timeout or when the process ended first."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            i = start
            while True:
                while i < len(self.lines):
                    l = self.lines[i]
                    i += 1
                    if (stream is None or l.stream == stream) and rx.search(l.text):
                        return l
                left = deadline - time.monotonic()
                if left <= 0:
                    raise HarnessError(f"timed out after {timeout}s waiting for /{pattern}/; output:\n" + self._tail())
                if self.proc.poll() is not None and all(not r.is_alive() for r in self._readers) and i >= len(self.lines):
                    raise HarnessError(f"process ended ({self.proc.returncode}) before /{pattern}/; output:\n" + self._tail())
                self._cond.wait(min(left, 0.1))

    def _tail(self, n=40):
        return "\n".join(repr(l) for l in self.lines[-n:])

    # ---- process ----
    def alive(self):
        return self.proc.poll() is None

    def wait_exit(self, timeout=PATIENCE):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise HarnessError(f"process {self.pid} still running after {timeout}s")

    def environ(self):
        """The process's environment as the system shows it (/proc/PID/environ)."""
        return read_environ(self.pid)

    def children(self, name=None):
        """Pids of the process's direct children, optionally only those whose executable is called `name`
        (the web view's processes: "WebKitWebProcess", "WebKitNetworkProcess")."""
        return children(self.pid, name)

    def stop(self, timeout=5):
        """Ends the process (SIGTERM, then SIGKILL after `timeout` seconds) and waits until it is gone."""
        self._close_control()
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(PATIENCE)
        for r in self._readers:
            r.join(timeout)

    # ---- page (test program only) ----
    def _connect(self, timeout):
        if self._file:
            return
        if not self.control_path:
            raise HarnessError("this program was started without the control socket")

        def attempt():
            if self.proc.poll() is not None:
                raise HarnessError(f"process ended ({self.proc.returncode}); output:\n" + self._tail())
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(self.control_path)
                return s
            except OSError:
                s.close()
                return None

        try:
            self._sock = poll(attempt, timeout, what="the control socket")
        except SlowAnswer:
            raise
        except HarnessError as e:
            if self.proc.poll() is not None:
                raise
            raise SlowAnswer(str(e))
        self._file = self._sock.makefile("rwb")

    def _close_control(self):
        for c in (self._file, self._sock):
            with contextlib.suppress(Exception):
                c.close()
        self._file = self._sock = None

    def eval(self, body, timeout=PATIENCE):
        """Runs `body` as the body of an async function in the main web view's page and returns its result
        (JSON-converted; undefined becomes None). Use `return`: eval("return await x()"). JsError when it
        throws; SlowAnswer when no answer came within `timeout` seconds (the connection is dropped, so the
        late answer reaches no later call)."""
        self._connect(timeout)
        self._sock.settimeout(timeout)
        try:
            self._file.write((json.dumps(body) + "\n").encode())
            self._file.flush()
            line = self._file.readline()
        except socket.timeout:
            self._close_control()
            raise SlowAnswer(f"the page gave no answer within {timeout}s")
        except OSError as e:
            self._close_control()
            raise HarnessError(f"control socket: {e}")
        if not line:
            self._close_control()
            raise HarnessError("control socket closed; output:\n" + self._tail())
        answer = json.loads(line)
        if not answer["ok"]:
            raise JsError(answer["error"])
        return answer["value"]

    def wait_ready(self, timeout=PATIENCE):
        """Waits until the test front end's module has run (window.__ready)."""
        self._connect(timeout)
        wait_page_ready(self.eval, timeout)

    # ---- what the program costs ----
    def peak_memory(self):
        """The program's peak resident memory so far (VmHWM of its own process), in bytes."""
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        raise HarnessError("no VmHWM for the program")

    def main_thread_cpu(self):
        """CPU seconds (user and system) that the program's main thread, which runs its event loop, has used."""
        with open(f"/proc/{self.pid}/task/{self.pid}/stat") as f:
            stat = f.read()
        fields = stat[stat.rindex(")") + 2:].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def page_key(self):
        """The page command-channel key, read the way any script of the app's own page can: from the headers
        object of a call that names headers of its own."""
        return self.eval(PAGE_KEY_SCRIPT + "return key;")

    # ---- windows ----
    def windows(self, name=None):
        """X window ids of this process's top-level windows (by _NET_WM_PID), optionally by exact title."""
        return self.session.windows(pid=self.pid, name=name)

    def wait_window(self, name="Fenu", timeout=PATIENCE):
        """Waits for the process's window with the title; gives (window id, seconds since the start)."""
        wid = poll(lambda: (self.windows(name) or [None])[0], timeout, interval=0.01, what=f"window {name!r}")
        return wid, time.monotonic() - self.started_at


def opaque_frame_posts(key, posts):
    """JavaScript for the test front end's page: POSTs to the bridge scheme with the channel key from a
    sandboxed frame of the page, a document whose origin is opaque and so not the app's own. `posts` is a
    list of (command key, JavaScript expression of the body, run in the frame). Defines the promise
    `framed`, which gives [status, answer text] per post, in order, the POSTs having gone out one after the
    other. The frame's script runs under the page's policy with the page's own nonce."""
    lines = []
    for cmd, body in posts:
        lines.append(f"out.push(await post({json.dumps(cmd)}, {body}));")
    script = ("const post = (cmd, body) => fetch('ipc://localhost/' + encodeURIComponent(cmd), {method: 'POST', body,"
              f" headers: {{'Content-Type': 'application/json', 'X-Ipc-Key': {json.dumps(key)}}}}})"
              ".then(async (r) => [r.status, await r.text()], (e) => ['failed', String(e)]);"
              "(async () => { const out = []; " + " ".join(lines) + " parent.postMessage(out, '*'); })();")
    return f"""
      const framed = new Promise((resolve) => {{
        const frame = document.createElement('iframe');
        frame.sandbox = 'allow-scripts';
        const nonce = document.querySelector('script[nonce]').nonce;
        window.addEventListener('message', function got(e) {{
          if (e.source !== frame.contentWindow) return;
          window.removeEventListener('message', got);
          frame.remove();
          resolve(e.data);
        }});
        frame.srcdoc = '<script nonce="' + nonce + '">' + {json.dumps(script)} + '</scr' + 'ipt>';
        document.body.append(frame);
      }});
    """


def children(pid, name=None):
    """Pids of the direct children of process `pid`, optionally only those whose executable is called
    `name`."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            if ppid != pid:
                continue
            if name is not None and os.path.basename(os.readlink(f"/proc/{entry}/exe")) != name:
                continue
            out.append(int(entry))
        except (OSError, ValueError):
            pass
    return out


def read_environ(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        data = f.read()
    out = {}
    for entry in data.split(b"\0"):
        if b"=" in entry:
            k, v = entry.split(b"=", 1)
            out[k.decode("utf-8", "replace")] = v.decode("utf-8", "replace")
    return out


class Session:
    """Xvfb, a private D-Bus session, openbox and trayer, and a private home folder."""

    def __init__(self, wm=True, tray=True, screen="1600x1000x24", timeout=PATIENCE):
        self.wm, self.tray, self.screen, self.timeout = wm, tray, screen, timeout
        self.token = uuid.uuid4().hex
        self.apps = []
        self._procs = []
        self.dir = None
        self.display = None
        self.bus = None
        self._count = 0

    # ---- set-up and teardown ----
    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _spawn(self, args, env, **kw):
        p = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, start_new_session=True, **kw)
        self._procs.append(p)
        return p

    def _start_xvfb(self, env):
        # A display number of its own (other sessions may run at the same time); Xvfb tells through
        # -displayfd when it is ready, and fails at once when the number is taken.
        rng = random.Random()
        for _ in range(12):
            number = rng.randrange(200, 30000)
            r, w = os.pipe()
            p = subprocess.Popen(["Xvfb", f":{number}", "-displayfd", str(w), "-screen", "0", self.screen,
                                  "-nolisten", "tcp", "-noreset"], env=env, stdin=subprocess.DEVNULL,
                                 pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 start_new_session=True)
            os.close(w)
            told = b""
            deadline = time.monotonic() + self.timeout
            while not told.endswith(b"\n") and time.monotonic() < deadline:
                ready, _, _ = select.select([r], [], [], max(0.0, deadline - time.monotonic()))
                chunk = os.read(r, 64) if ready else b""
                if not chunk:
                    break
                told += chunk
            os.close(r)
            if told.strip() == str(number).encode() and p.poll() is None:
                self._procs.append(p)
                return f":{number}"
            with contextlib.suppress(ProcessLookupError):
                p.kill()
            p.wait(5)
        raise HarnessError("Xvfb did not start")

    def _start(self):
        self.dir = tempfile.mkdtemp(prefix="fenu-e2e-")
        self.home = os.path.join(self.dir, "home")
        os.makedirs(self.home)
        self.runtime_dir = os.path.join(self.dir, "runtime")
        os.makedirs(self.runtime_dir, mode=0o700)
        base = {k: v for k, v in os.environ.items() if k not in _CLEARED}

        self.display = self._start_xvfb(base)

        env = dict(base, DISPLAY=self.display, HOME=self.home, XDG_RUNTIME_DIR=self.runtime_dir)
        bus = self._spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"], env,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        ready, _, _ = select.select([bus.stdout], [], [], self.timeout)
        self.bus = bus.stdout.readline().decode().strip() if ready else ""
        if not self.bus:
            raise HarnessError("dbus-daemon did not start")
        self._env = dict(env, DBUS_SESSION_BUS_ADDRESS=self.bus)

        if self.wm:
            self._spawn(["openbox", "--sm-disable"], self._env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            poll(lambda: _run(["wmctrl", "-m"], self._env).returncode == 0, self.timeout, 0.05, "openbox")
        if self.tray:
            self._spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "240",
                         "--heighttype", "pixel", "--height", "32", "--SetDockType", "true", "--transparent", "false"],
                        self._env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            poll(lambda: self.tray_window(), self.timeout, 0.05, "trayer")

    def close(self):
        """Ends everything the session started; each step goes on whatever the one before met, and a second
        call does nothing more."""
        for app in self.apps:
            with contextlib.suppress(Exception):
                app.stop(timeout=3)
        # Programs that a started program started again (a restart) carry the session's token, and so do
        # the web view's processes of every program.
        for _ in range(3):
            pids = self.pids_with_token()
            for pid in pids:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
            if not pids:
                break
            time.sleep(0.05)
        for p in reversed(self._procs):
            if p.poll() is None:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(p.pid, signal.SIGTERM)
                try:
                    p.wait(3)
                except subprocess.TimeoutExpired:
                    with contextlib.suppress(ProcessLookupError):
                        os.killpg(p.pid, signal.SIGKILL)
                    with contextlib.suppress(subprocess.TimeoutExpired):
                        p.wait(PATIENCE)
            if p.stdout:
                with contextlib.suppress(Exception):
                    p.stdout.close()
        self._procs.clear()
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    # ---- environment ----
    def env(self, **extra):
        """The environment a started program gets: the display, the bus, HOME and the XDG folders inside the
        session's folder. Keyword arguments add or (with None) remove variables."""
        env = dict(self._env)
        env.update({
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_STATE_HOME": os.path.join(self.home, ".local", "state"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "TMPDIR": os.path.join(self.dir, "tmp"),
            TOKEN_VAR: self.token,
        })
        os.makedirs(env["TMPDIR"], exist_ok=True)
        for k, v in extra.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return env

    def data_dir(self):
        """The roaming application-data folder of the program (shell.json, accounts.json)."""
        return os.path.join(self.home, ".local", "share", IDENTIFIER)

    def local_dir(self):
        """The local application-data folder of the program (.cookies, update, the web view's storage): the
        state folder, not the cache."""
        return os.path.join(self.env()["XDG_STATE_HOME"], IDENTIFIER)

    def write_shell_settings(self, record):
        os.makedirs(self.data_dir(), exist_ok=True)
        with open(os.path.join(self.data_dir(), "shell.json"), "w") as f:
            f.write(record if isinstance(record, str) else json.dumps(record, separators=(",", ":")))

    # ---- programs ----
    def start(self, binary=TEST_BINARY, args=(), env=None, control=True):
        """Starts the program. `env` is a dict of extra variables (None removes one). For the test program
        the control socket is set up unless control is False."""
        self._count += 1
        extra = dict(env or {})
        control_path = None
        if control and os.path.basename(binary) == os.path.basename(TEST_BINARY):
            control_path = os.path.join(self.dir, f"control-{self._count}.sock")
            extra.setdefault("FENU_TEST_CONTROL", control_path)
        full_env = self.env(**extra)
        started = time.monotonic()
        p = subprocess.Popen([binary, *args], env=full_env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, cwd=self.home, start_new_session=True)
        app = App(self, p, control_path, started)
        self.apps.append(app)
        return app

    def pids_with_token(self, exe=None):
        """Every running process whose environment holds this session's token, optionally only those
        running the executable `exe`."""
        out = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if f"{TOKEN_VAR}={self.token}".encode() not in f.read().split(b"\0"):
                        continue
                if exe is None or os.path.realpath(f"/proc/{entry}/exe") == os.path.realpath(exe):
                    out.append(int(entry))
            except OSError:
                pass
        return out

    # ---- windows ----
    def x(self, *args, timeout=30):
        """Runs an X tool (xdotool, wmctrl, xwininfo, xprop) on the session's display; its CompletedProcess.
        subprocess.TimeoutExpired when it takes longer than `timeout`: inside harness.poll, that ends one
        attempt only."""
        return _run(list(args), self._env, timeout)

    def windows(self, pid=None, name=None):
        args = ["xdotool", "search", "--all"]
        if pid is not None:
            args += ["--pid", str(pid)]
        args += ["--name", f"^{re.escape(name)}$" if name is not None else "."]
        if pid is None and name is None:
            args = ["xdotool", "search", "--name", "."]
        r = self.x(*args)
        ids = [int(w) for w in r.stdout.split()]
        if name is not None:
            # xdotool matches names without regard to case; the title must match exactly.
            ids = [w for w in ids if self.x("xdotool", "getwindowname", str(w)).stdout.rstrip("\n") == name]
        return ids

    def is_viewable(self, wid):
        """True when the window is mapped and viewable."""
        r = self.x("xwininfo", "-id", str(wid))
        return "Map State: IsViewable" in r.stdout

    def active_window(self):
        """The window the window manager reports active (focused), or None."""
        r = self.x("xdotool", "getactivewindow")
        return int(r.stdout.strip()) if r.returncode == 0 and r.stdout.strip() else None

    def window_geometry(self, wid):
        """(width, height) of the window's content."""
        r = self.x("xwininfo", "-id", str(wid))
        w = int(re.search(r"Width: (\d+)", r.stdout).group(1))
        h = int(re.search(r"Height: (\d+)", r.stdout).group(1))
        return w, h

    def tray_window(self):
        r = self.x("xdotool", "search", "--class", "trayer")
        ids = r.stdout.split()
        return int(ids[0]) if ids else None

    def screenshot(self, path):
        """Saves the whole screen as an image (ImageMagick's import)."""
        r = self.x("import", "-window", "root", path, timeout=30)
        if r.returncode != 0:
            raise HarnessError("screenshot failed: " + r.stderr)
        return path


class RemoteSite:
    """A web site of another origin on 127.0.0.1: `url` is its root; `requests` lists (method, path) of every
    request it got, in order. Paths: "/attachment/NAME" answers a text file with Content-Disposition:
    attachment and that file name; "/file/NAME" answers bytes of a type no web view shows; "/page.html" and
    any other path answer a small page; a POST is answered by that page too."""

    def __init__(self, url):
        self.url = url
        self.requests = []


def _remote_handler(site):
    class Handler(http.server.BaseHTTPRequestHandler):
        def _answer(self):
            site.requests.append((self.command, self.path))
            path = self.path.split("?")[0]
            headers = {"Content-Type": "text/html"}
            body = b"<!doctype html><title>elsewhere</title><p>a page of another origin</p>"
            if path.startswith("/attachment/"):
                name = path[len("/attachment/"):]
                headers = {"Content-Type": "text/plain", "Content-Disposition": f'attachment; filename="{name}"'}
                body = b"#!/bin/sh\necho written by a page\n"
            elif path.startswith("/file/"):
                headers = {"Content-Type": "application/x-fenu-test-unknown"}
                body = b"\x7fELF not for a web view"
            # A web view that drops the answer may close the connection first.
            with contextlib.suppress(ConnectionError):
                self.send_response(200)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        def do_GET(self):
            self._answer()

        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length") or 0))
            self._answer()

        def log_message(self, *args):
            pass
    return Handler


@contextlib.contextmanager
def remote_page():
    """A site of another origin, served on 127.0.0.1 for as long as the block runs; yields its RemoteSite."""
    site = RemoteSite(None)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _remote_handler(site))
    site.url = f"http://127.0.0.1:{server.server_address[1]}/"
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        yield site
    finally:
        server.shutdown()
        server.server_close()


def start_dunst(session, test):
    """Starts dunst on the session's bus and display, stopped when the test ends; its environment, for
    dunstctl."""
    env = session.env()
    proc = subprocess.Popen(["dunst"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)

    def stop():
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)
    test.addCleanup(stop)
    poll(lambda: subprocess.run(["dunstctl", "is-paused"], env=env, capture_output=True, timeout=30).returncode == 0,
         PATIENCE, 0.05, "dunst on the bus")
    return env


def dunst_history(env):
    """The notifications dunst has shown: (summary, body, app name) each."""
    out = subprocess.run(["dunstctl", "history"], env=env, capture_output=True, text=True, timeout=30)
    entries = json.loads(out.stdout)["data"][0] if out.returncode == 0 else []
    return [(e["summary"]["data"], e["body"]["data"], e["appname"]["data"]) for e in entries]
