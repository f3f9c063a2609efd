"""A sign-in outlives what the real program goes through: the built-in restart right after a cookie came, a
kill at any point of an account switch, a neighbour under the same public suffix setting many cookies, an
update that finds the earlier local folder on another file system (or while an earlier copy still runs),
cookie bytes that are not UTF-8, and a jar file that cannot be read."""

import contextlib
import http.server
import json
import os
import random
import signal
import subprocess
import threading
import time
import unittest
import uuid

import harness
import test_accounts as accounts
from test_cookie_jar import jar_text, values
from test_http import JAR, LoopbackServer, fetch, jar_records


# Kills a process a given number of microseconds after a rename in a folder (shell/tests/fixtures).
KILLER = os.path.join(harness.BINARY_DIR, "fixtures", "kill_on_rename")


def start_with_mounts(s, setup, args=("--hidden",), env=None):
    """Starts the test program in a mount namespace of its own, once the shell commands `setup` have run
    there (mounts that only this program sees). Gives the harness's App, with its control socket."""
    control = os.path.join(s.dir, f"control-{uuid.uuid4().hex[:8]}.sock")
    unshare = ["unshare", "--mount"] if os.getuid() == 0 else ["unshare", "--map-root-user", "--mount"]
    app = s.start(unshare[0], [*unshare[1:], "--", "sh", "-ec", setup + '\nexec "$0" "$@"', harness.TEST_BINARY,
                               *args], env=dict(env or {}, FENU_TEST_CONTROL=control), control=False)
    app.control_path = control
    return app


def successor_page(s, previous):
    """The control socket of the program that started in place of the `previous` pids."""
    harness.poll(lambda: set(s.pids_with_token(exe=harness.TEST_BINARY)) - set(previous), harness.PATIENCE, 0.02,
                 "the program that follows")
    return accounts.Page(next(a.control_path for a in s.apps if a.control_path))


def kill_everything(s):
    """SIGKILL to every program of the session's, restarted ones included, until none is left."""
    def gone():
        pids = s.pids_with_token()
        for pid in pids:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        return not pids
    harness.poll(gone, harness.PATIENCE, 0.01, "every program killed")


def tree(folder):
    """Every file below the folder with its bytes, by relative path."""
    out = {}
    for root, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, folder)] = f.read()
    return out


class RestartTest(unittest.TestCase):
    def setUp(self):
        self.server = LoopbackServer()

    def tearDown(self):
        self.server.close()

    def test_a_cookie_that_came_just_before_the_builtin_restart_reaches_the_program_that_follows(self):
        base = self.server.base
        with harness.Session(tray=False) as s:
            os.makedirs(s.local_dir(), exist_ok=True)
            with open(os.path.join(s.local_dir(), JAR), "w") as f:
                f.write(jar_text(("sid", "old")))
            app = s.start(harness.TEST_BINARY, ["--hidden"])
            app.wait_ready()
            # The server rotates the session and adds a cookie; the restart is asked in the same breath,
            # well within the time the jar's writer waits before it writes.
            with contextlib.suppress(harness.HarnessError, harness.JsError):
                app.eval("""
                    await (await __FENU__.http.fetch(%s)).text();
                    __FENU__.core.invoke('perf_relaunch', {}).catch(() => {});
                    return true;
                """ % json.dumps(base + "/set-cookie?sid=new&fresh=1"))
            self.assertEqual(app.wait_exit(), 0)
            page = successor_page(s, {app.pid})
            try:
                page.wait_ready()
                self.assertEqual(sorted(fetch(page, base + "/cookies")["body"].split("; ")), ["fresh=1", "sid=new"])
            finally:
                page.close()


class AccountSwitchKillTest(unittest.TestCase):
    """Switches among three accounts, each signed in with a cookie of its own, killed at random points."""

    IDS = ("a", "b", "c")
    ROUNDS = 18

    def setUp(self):
        self.server = LoopbackServer()

    def tearDown(self):
        self.server.close()

    def store(self, s):
        with open(os.path.join(s.data_dir(), "accounts.json")) as f:
            return json.load(f)

    def check(self, s, app, where, allowed):
        """Each saved account holds only its own sign-in, and the program runs with the current one's."""
        store = self.store(s)
        for entry in store["accounts"]:
            sids = values(entry["cookies"], "sid")
            self.assertEqual(len(sids), 1, (where, entry))
            self.assertEqual(sids[0].split(".")[0], entry["id"], (where, store))
        self.assertIn(store["current"], allowed, where)
        sent = dict(pair.split("=", 1) for pair in fetch(app, self.server.base + "/cookies")["body"].split("; "))
        self.assertEqual(sent["sid"].split(".")[0], store["current"], (where, sent["sid"], store["current"]))
        return store["current"]

    def test_every_account_keeps_its_own_cookie_whenever_the_switch_is_killed(self):
        rng = random.Random()
        seed = rng.randrange(1 << 30)
        rng.seed(seed)
        with harness.Session(tray=False) as s:
            os.makedirs(s.data_dir(), exist_ok=True)
            os.makedirs(s.local_dir(), exist_ok=True)
            # Each account's jar holds its sid among a few KiB of other cookies, as a real sign-in's does.
            def jar(i):
                return json.dumps([json.loads(jar_text(("sid", i)))[0]] + json.loads(jar_text(
                    *((f"pad{n}", "p" * 150) for n in range(30)))), separators=(",", ":"))
            with open(os.path.join(s.data_dir(), "accounts.json"), "w") as f:
                json.dump({"current": "a", "accounts": [
                    {"id": i, "username": i.upper(), "handle": None, "avatar": None, "cookies": jar(i)}
                    for i in self.IDS]}, f, separators=(",", ":"))
            with open(os.path.join(s.local_dir(), JAR), "w") as f:
                f.write(jar("a"))

            span = None
            allowed = {"a"}
            for round in range(self.ROUNDS + 1):
                where = f"round {round}, seed {seed}"
                app = s.start(harness.TEST_BINARY, ["--hidden"])
                app.wait_ready()
                current = self.check(s, app, where, allowed)
                # The live jar moves on: the account's session is rotated in this run.
                self.assertEqual(fetch(app, self.server.base + f"/set-cookie?sid={current}.{round}")["status"], 200)
                target = rng.choice([i for i in self.IDS if i != current])
                allowed = {current, target}
                killer = None
                if span is not None and round % 2 == 0:
                    # A kill a moment after the store is saved, where the jar is written: sooner than a
                    # script can react.
                    killer = subprocess.Popen([KILLER, s.data_dir(), "accounts.json", str(app.pid),
                                               str(rng.randrange(0, 800))], stdout=subprocess.PIPE, text=True)
                    self.assertEqual(killer.stdout.readline().strip(), "watching")
                try:
                    asked = time.monotonic()
                    # The switch may end the program before the answer is out.
                    with contextlib.suppress(harness.HarnessError):
                        app.eval("setTimeout(() => __call('account_switch', {id: %s}), 0); return true"
                                 % json.dumps(target))
                    if span is None:
                        # The first round measures how long a whole switch takes.
                        self.assertEqual(app.wait_exit(), 0)
                        span = time.monotonic() - asked
                    elif killer:
                        self.assertEqual(killer.stdout.readline().strip(), "killed")
                    else:
                        time.sleep(rng.uniform(0, span * 1.2))
                finally:
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(app.pid, signal.SIGKILL)
                    if killer:
                        killer.kill()
                        killer.wait()
                        killer.stdout.close()
                app.wait_exit()
                kill_everything(s)
                app.stop()
            app = s.start(harness.TEST_BINARY, ["--hidden"])
            app.wait_ready()
            self.check(s, app, f"at the end, seed {seed}", allowed)


class ByteCookieServer:
    """Sets the cookie bytes a request asks for (GET /set/HEX) and records the Cookie header bytes that each
    other request carries."""

    def __init__(self):
        seen = self.seen = []

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                self.send_response(200)
                if self.path.startswith("/set/"):
                    for raw in self.path[5:].split(","):
                        self.send_header("Set-Cookie", bytes.fromhex(raw).decode("latin-1") + "; Path=/; Max-Age=3600")
                else:
                    seen.append((self.headers.get("Cookie") or "").encode("latin-1"))
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class CookieFileTest(unittest.TestCase):
    def test_cookie_bytes_come_back_as_they_were_after_a_save_and_a_start(self):
        cookies = [b"sid=\xff\xfe\x80", b"latin=caf\xe9", b"n\xe9=1", b"utf8=caf\xc3\xa9", b"plain=1"]
        server = ByteCookieServer()
        try:
            with harness.Session(tray=False) as s:
                app = s.start(harness.TEST_BINARY, ["--hidden"])
                app.wait_ready()
                answer = fetch(app, server.base + "/set/" + ",".join(c.hex() for c in cookies))
                self.assertEqual(answer["status"], 200)
                harness.poll(lambda: len(jar_records(s) or []) == len(cookies), harness.PATIENCE, what="the jar written")
                with contextlib.suppress(harness.HarnessError):
                    app.eval("__FENU__.core.invoke('__test_exit', {code: 0}); return true", timeout=5)
                self.assertEqual(app.wait_exit(), 0)
                with open(os.path.join(s.local_dir(), JAR), "rb") as f:
                    text = f.read().decode("utf-8")
                # The file stays JSON that the reader of today takes, and holds no value it changed.
                json.loads(text)
                self.assertNotIn("\ufffd", text)
                self.assertIn('"value":"caf\u00e9"', text)

                again = s.start(harness.TEST_BINARY, ["--hidden"])
                again.wait_ready()
                self.assertEqual(fetch(again, server.base + "/see")["status"], 200)
                self.assertEqual(sorted(server.seen[-1].split(b"; ")), sorted(cookies))
        finally:
            server.close()

    def test_a_jar_that_cannot_be_read_is_kept_aside_before_a_new_one_is_written(self):
        server = LoopbackServer()
        damaged = [b"not a jar", b'{"domain":"127.0.0.1"}', jar_text(("sid", "A")).encode()[:40],
                   b'[{"domain":"127.0.0.1","hostOnly":true,"path":"/","secure":false,"expires":0,"name":"sid",'
                   b'"value":"caf\xe9","httpOnly":false}]']
        try:
            with harness.Session(tray=False) as s:
                os.makedirs(s.local_dir(), exist_ok=True)
                for i, bad in enumerate(damaged):
                    with open(os.path.join(s.local_dir(), JAR), "wb") as f:
                        f.write(bad)
                    app = s.start(harness.TEST_BINARY, ["--hidden"])
                    app.wait_ready()
                    self.assertEqual(fetch(app, server.base + f"/set-cookie?fresh={i}")["status"], 200)
                    harness.poll(lambda: [c.get("value") for c in (jar_records(s) or [])] == [str(i)], harness.PATIENCE,
                                 what="the new jar written")
                    # Every jar that could not be read so far is still there, each under a name of its own.
                    kept = {name: content for name, content in tree(s.local_dir()).items()
                            if name.startswith(JAR + ".damaged-")}
                    self.assertEqual(kept, {f"{JAR}.damaged-{n + 1}": damaged[n] for n in range(i + 1)})
                    app.stop()
        finally:
            server.close()


class PublicSuffixTest(unittest.TestCase):
    def setUp(self):
        self.server = LoopbackServer()

    def tearDown(self):
        self.server.close()

    def test_sites_under_a_public_suffix_each_have_a_cookie_cap_of_their_own(self):
        port = self.server.port
        # (a host that signs in, its neighbour that sets a full site's worth of cookies, whether the sign-in
        # stays)
        cases = [("a.github.io", "b.github.io", True), ("x.co.uk", "y.co.uk", True),
                 ("app.example.com", "ads.example.com", False)]
        with harness.Session(tray=False) as s:
            hosts = os.path.join(s.dir, "hosts")
            with open(hosts, "w") as f:
                f.write("127.0.0.1 localhost " + " ".join(h for case in cases for h in case[:2]) + "\n")
            # The names reach the loopback server through this program's own hosts file, and nothing else
            # is asked of a resolver.
            app = start_with_mounts(s, f"mount --bind {hosts} /etc/hosts", env={"no_proxy": "*"})
            app.wait_ready()
            for host, neighbour, stays in cases:
                with self.subTest(host=host, neighbour=neighbour):
                    self.assertEqual(fetch(app, f"http://{host}:{port}/set-cookie?sid=in")["status"], 200)
                    # A site's worth of cookies, in answers of 45 (the engine takes at most 50 from one).
                    for part in range(4):
                        crowd = "&".join(f"k{n}={n}" for n in range(part * 45, part * 45 + 45))
                        self.assertEqual(fetch(app, f"http://{neighbour}:{port}/set-cookie?{crowd}")["status"], 200)
                    self.assertEqual(fetch(app, f"http://{host}:{port}/cookies")["body"] == "sid=in", stays)


class LocalFolderMoveTest(unittest.TestCase):
    def setUp(self):
        self.server = LoopbackServer()

    def tearDown(self):
        self.server.close()

    def earlier_folder(self, s):
        return os.path.join(s.env()["XDG_CACHE_HOME"], harness.IDENTIFIER)

    def make_earlier_folder(self, s, extra=b""):
        """A local folder of an earlier version, where it kept it (the cache folder), made by the program
        itself: its jar with sid=kept, the page's local storage with a value, and `extra` bytes in a file."""
        app = s.start(harness.TEST_BINARY, ["--hidden"], env={"XDG_STATE_HOME": s.env()["XDG_CACHE_HOME"]})
        app.wait_ready()
        self.assertEqual(fetch(app, self.server.base + "/set-cookie?sid=kept")["status"], 200)
        app.eval("localStorage.setItem('kept', 'yes'); return true")
        with contextlib.suppress(harness.HarnessError):
            app.eval("__FENU__.core.invoke('__test_exit', {code: 0}); return true", timeout=5)
        self.assertEqual(app.wait_exit(), 0)
        if extra:
            with open(os.path.join(self.earlier_folder(s), "webview", "extra"), "wb") as f:
                f.write(extra)
        return tree(self.earlier_folder(s))

    def test_a_launch_that_hands_over_to_a_running_copy_moves_nothing(self):
        with harness.Session(tray=False) as s:
            before = self.make_earlier_folder(s)
            # A copy that still keeps its folder in the cache runs; a launch of this version hands over to it.
            running = s.start(harness.TEST_BINARY, ["--hidden"], env={"XDG_STATE_HOME": s.env()["XDG_CACHE_HOME"]})
            running.wait_ready()
            later = s.start(harness.TEST_BINARY, ["--hidden"], control=False)
            self.assertEqual(later.wait_exit(), 0)
            self.assertFalse(os.path.exists(s.local_dir()))
            self.assertEqual(tree(self.earlier_folder(s))[JAR], before[JAR])
            self.assertEqual(fetch(running, self.server.base + "/cookies")["body"], "sid=kept")

    def state_on_tmpfs(self, s, size):
        state = s.env()["XDG_STATE_HOME"]
        return f"mkdir -p {state}\nmount -t tmpfs -o size={size},mode=0700 fenu-state {state}"

    def test_across_file_systems_the_folder_is_copied_and_the_earlier_one_removed(self):
        with harness.Session(tray=False) as s:
            before = self.make_earlier_folder(s)
            app = start_with_mounts(s, self.state_on_tmpfs(s, "64m"))
            app.wait_ready()
            self.assertEqual(fetch(app, self.server.base + "/cookies")["body"], "sid=kept")
            self.assertEqual(app.eval("return localStorage.getItem('kept')"), "yes")
            self.assertFalse(os.path.exists(self.earlier_folder(s)))
            # The copy as the program sees it, in its own mount namespace.
            moved = f"/proc/{app.pid}/root" + s.local_dir()
            self.assertEqual(os.stat(os.path.join(moved, JAR)).st_mode & 0o777, 0o600)
            self.assertTrue(set(before) <= set(tree(moved)))
            self.assertFalse([n for n in os.listdir(os.path.dirname(moved)) if n != harness.IDENTIFIER])

    def test_a_copy_that_fails_leaves_the_earlier_folder_and_says_so(self):
        with harness.Session(tray=False) as s:
            before = self.make_earlier_folder(s, extra=os.urandom(3 << 20))
            app = start_with_mounts(s, self.state_on_tmpfs(s, "1m"))
            app.wait_ready()
            line = app.wait_for(r"local folder", stream="err")
            self.assertIn(self.earlier_folder(s), line.text)
            self.assertEqual(tree(self.earlier_folder(s)), before)
            # Nothing half-copied is left in the state folder.
            state = f"/proc/{app.pid}/root" + s.env()["XDG_STATE_HOME"]
            self.assertEqual([n for n in os.listdir(state) if n != harness.IDENTIFIER], [])
            self.assertEqual(fetch(app, self.server.base + "/cookies")["body"], "")


if __name__ == "__main__":
    unittest.main()
