"""The cookie jar and the saved accounts with the real program and a loopback server: the account commands
take the HTTP client's live jar (a cookie set a moment ago, a session cookie rotated just before a switch), a
damaged accounts.json is kept beside the new store, a jar that cannot be written leaves the store as it was,
one bad record does not empty the jar, a symbolic link in the jar's place is never read or written through,
and the orderly exit writes the jar before it lets a new launch in."""

import contextlib
import ctypes
import json
import os
import shutil
import struct
import unittest

import harness
import test_accounts as accounts
from test_http import FETCH, JAR, LoopbackServer, fetch, jar_records


def jar_text(*cookies):
    """A jar file of host-only session cookies of 127.0.0.1, in the service's record form."""
    return json.dumps([{"domain": "127.0.0.1", "hostOnly": True, "path": "/", "secure": False, "expires": 0,
                        "name": name, "value": value, "httpOnly": False} for name, value in cookies],
                      separators=(",", ":"))


def values(jar, name):
    """The values of the cookies called `name` in a jar text."""
    return [c["value"] for c in json.loads(jar) if c.get("name") == name]


class Inotify:
    """The file events of a few folders, in the one order the kernel saw them."""

    CLOSE_WRITE, MOVED_TO, DELETE = 0x8, 0x80, 0x200

    def __init__(self, *folders):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        self.folders = {}
        for folder in folders:
            wd = self.libc.inotify_add_watch(self.fd, folder.encode(), self.CLOSE_WRITE | self.MOVED_TO | self.DELETE)
            if wd < 0:
                raise OSError(ctypes.get_errno(), "inotify_add_watch " + folder)
            self.folders[wd] = folder
        self.events = []

    def read(self):
        """Collects what has come so far; each event is (folder, name, mask)."""
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return self.events
            at = 0
            while at < len(data):
                wd, mask, _, size = struct.unpack_from("iIII", data, at)
                name = data[at + 16:at + 16 + size].rstrip(b"\0").decode()
                self.events.append((self.folders.get(wd), name, mask))
                at += 16 + size

    def close(self):
        os.close(self.fd)


class CookieJarAccountsTest(unittest.TestCase):
    def setUp(self):
        self.server = LoopbackServer()

    def tearDown(self):
        self.server.close()

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def start(self, s):
        app = s.start(harness.TEST_BINARY, ["--hidden"])
        app.wait_ready()
        return app

    def test_a_cookie_set_and_remembered_at_once_is_saved_with_the_account(self):
        with harness.Session(tray=False) as s:
            app = self.start(s)
            # The response stores sid=A and the page remembers the account in the same breath, well within
            # the time the HTTP client waits before it writes its jar to disk.
            answer = app.eval("""
                const r = await __FENU__.http.fetch(%s);
                await r.text();
                return await __call('account_remember', {id: 'a', username: 'Ann'});
            """ % json.dumps(self.server.base + "/set-cookie?sid=A"))
            self.assertEqual(answer, {"ok": True, "value": None})
            store = json.loads(self.read(os.path.join(s.data_dir(), "accounts.json")))
            self.assertEqual(values(store["accounts"][0]["cookies"], "sid"), ["A"])

    def test_a_rotated_cookie_goes_with_account_switch_and_the_target_signs_in(self):
        base = self.server.base
        with harness.Session(tray=False) as s:
            os.makedirs(s.data_dir(), exist_ok=True)
            with open(os.path.join(s.data_dir(), "accounts.json"), "w") as f:
                json.dump({"current": "a", "accounts": [
                    {"id": "a", "username": "Ann", "handle": None, "avatar": None, "cookies": "[]"},
                    {"id": "b", "username": "Bob", "handle": None, "avatar": None, "cookies": jar_text(("sid", "B"))},
                ]}, f, separators=(",", ":"))
            first = self.start(s)
            self.assertEqual(fetch(first, base + "/set-cookie?sid=A1")["status"], 200)
            harness.poll(lambda: any(c.get("value") == "A1" for c in (jar_records(s) or [])), 10, what="sid=A1 on disk")
            # The server rotates the session cookie on the last answer before the switch.
            first.eval("""
                await (await __FENU__.http.fetch(%s)).text();
                setTimeout(() => __call('account_switch', {id: 'b'}), 0);
                return true;
            """ % json.dumps(base + "/set-cookie?sid=A2"))
            self.assertEqual(first.wait_exit(15), 0)
            store = json.loads(self.read(os.path.join(s.data_dir(), "accounts.json")))
            self.assertEqual(store["current"], "b")
            self.assertEqual(values(store["accounts"][0]["cookies"], "sid"), ["A2"])
            self.assertEqual(jar_records(s), json.loads(jar_text(("sid", "B"))))
            # The program that starts in its place is signed in as b.
            pid = harness.poll(lambda: next(iter(set(s.pids_with_token(exe=harness.TEST_BINARY)) - {first.pid}), None),
                               20, what="the relaunched program")
            harness.poll(lambda: s.windows(pid=pid, name="Fenu"), 30, 0.02, "its window")
            second = accounts.Page(first.control_path)
            try:
                second.wait_ready()
                self.assertEqual(second.eval(FETCH % json.dumps([base + "/cookies", {}]))["body"], "sid=B")
            finally:
                second.close()

    def test_a_damaged_store_is_kept_beside_the_new_one(self):
        good = {"current": "a", "accounts": [{"id": "a", "username": "Ann", "cookies": jar_text(("sid", "A"))},
                                            {"id": "b", "username": "Bob", "cookies": jar_text(("sid", "B"))}]}
        text = json.dumps(good, separators=(",", ":")).encode()
        damaged = [
            b"\xef\xbb\xbf" + text,                             # a byte-order mark in front
            text.replace(b'"cookies":"[', b'"cookies":null,"x":"[', 1),  # a null cookies field
            text[: len(text) // 2],                             # cut short
        ]
        with harness.Session(tray=False) as s:
            os.makedirs(s.data_dir(), exist_ok=True)
            store = os.path.join(s.data_dir(), "accounts.json")
            app = self.start(s)
            for i, bad in enumerate(damaged):
                with open(store, "wb") as f:
                    f.write(bad)
                self.assertEqual(accounts.call(app, "accounts_list"), {"ok": True, "value": []})
                self.assertEqual(accounts.call(app, "account_remember", {"id": f"n{i}", "username": "New"}),
                                 {"ok": True, "value": None})
                self.assertEqual([e["id"] for e in json.loads(self.read(store))["accounts"]], [f"n{i}"])
                # Every damaged file so far is still there, each under a name of its own.
                kept = sorted(self.read(os.path.join(s.data_dir(), name)) for name in os.listdir(s.data_dir())
                              if name not in ("accounts.json", "shell.json"))
                self.assertEqual(kept, sorted(damaged[: i + 1]))

    def test_a_jar_that_cannot_be_written_leaves_the_store_as_it_was(self):
        base = self.server.base
        with harness.Session(tray=False) as s:
            os.makedirs(s.data_dir(), exist_ok=True)
            store = os.path.join(s.data_dir(), "accounts.json")
            before = json.dumps({"current": "a", "accounts": [
                ["a", "Ann", None, None, jar_text(("sid", "A"))], ["b", "Bob", None, None, jar_text(("sid", "B"))]]},
                separators=(",", ":")).encode()
            with open(store, "wb") as f:
                f.write(before)
            app = self.start(s)
            self.assertEqual(fetch(app, base + "/set-cookie?sid=A2")["status"], 200)
            # The jar's place now holds a folder with something in it: no file can be put there.
            jar = os.path.join(s.local_dir(), JAR)
            harness.poll(lambda: any(c.get("value") == "A2" for c in (jar_records(s) or [])), 10, what="the jar")
            os.remove(jar)
            os.makedirs(os.path.join(jar, "in the way"))
            for cmd, args in (("account_switch", {"id": "b"}), ("account_add_new", {})):
                with self.subTest(cmd=cmd):
                    answer = accounts.call(app, cmd, args)
                    self.assertFalse(answer["ok"])
                    self.assertTrue(answer["error"])
                    self.assertEqual(self.read(store), before)
                    self.assertTrue(app.alive())
            # The program runs on with its sign-in, and the jar is written again once it can be.
            self.assertEqual([(e["id"], e["current"]) for e in accounts.call(app, "accounts_list")["value"]],
                             [("a", True), ("b", False)])
            shutil.rmtree(jar)
            self.assertEqual(fetch(app, base + "/set-cookie?n=1")["status"], 200)
            def written():
                records = jar_records(s) or []
                return records if any(c["name"] == "n" for c in records) else None
            records = harness.poll(written, 10, what="the jar written again")
            self.assertEqual(sorted((c["name"], c["value"]) for c in records), [("n", "1"), ("sid", "A2")])


class CookieJarFileTest(unittest.TestCase):
    def setUp(self):
        self.server = LoopbackServer()

    def tearDown(self):
        self.server.close()

    def test_an_update_from_a_version_that_kept_the_jar_in_the_cache_stays_signed_in(self):
        with harness.Session(tray=False) as s:
            earlier = os.path.join(s.env()["XDG_CACHE_HOME"], harness.IDENTIFIER)
            os.makedirs(os.path.join(earlier, "webview"))
            with open(os.path.join(earlier, ".cookies"), "w") as f:
                f.write(jar_text(("sid", "kept")))
            app = s.start(harness.TEST_BINARY, ["--hidden"])
            app.wait_ready()
            self.assertEqual(fetch(app, self.server.base + "/cookies")["body"], "sid=kept")
            self.assertFalse(os.path.exists(earlier))
            self.assertTrue(os.path.isdir(os.path.join(s.local_dir(), "webview")))

    def test_a_jar_with_one_bad_record_keeps_its_good_cookies(self):
        base = self.server.base
        good = json.loads(jar_text(("one", "1"), ("two", "2")))
        bad = [{"name": "missing fields"}, dict(good[0], name="tab\there"), "not a record",
               dict(good[0], name="four", expires="soon")]
        with harness.Session(tray=False) as s:
            os.makedirs(s.local_dir(), exist_ok=True)
            with open(os.path.join(s.local_dir(), JAR), "w") as f:
                json.dump([good[0], *bad, good[1]], f)
            app = s.start(harness.TEST_BINARY, ["--hidden"])
            app.wait_ready()
            self.assertEqual(sorted(fetch(app, base + "/cookies")["body"].split("; ")), ["one=1", "two=2"])
            self.assertEqual(fetch(app, base + "/set-cookie?three=3")["status"], 200)
            names = lambda: sorted(c.get("name") for c in (jar_records(s) or []) if isinstance(c, dict))
            harness.poll(lambda: "three" in names(), 10, what="the jar written")
            self.assertEqual(names(), ["one", "three", "two"])

    def test_a_link_in_the_jars_place_is_neither_read_nor_written_through(self):
        base = self.server.base
        with harness.Session(tray=False) as s:
            os.makedirs(s.local_dir(), exist_ok=True)
            target = os.path.join(s.dir, "elsewhere.json")
            planted = jar_text(("planted", "1"))
            with open(target, "w") as f:
                f.write(planted)
            os.chmod(target, 0o644)
            jar = os.path.join(s.local_dir(), JAR)
            os.symlink(target, jar)
            app = s.start(harness.TEST_BINARY, ["--hidden"])
            app.wait_ready()
            self.assertEqual(fetch(app, base + "/cookies")["body"], "")
            self.assertEqual(fetch(app, base + "/set-cookie?fresh=1")["status"], 200)
            harness.poll(lambda: [c["name"] for c in (jar_records(s) or [])] == ["fresh"], 10, what="the jar written")
            self.assertFalse(os.path.islink(jar))
            self.assertEqual(os.stat(jar).st_mode & 0o777, 0o600)
            with open(target) as f:
                self.assertEqual(f.read(), planted)
            self.assertEqual(os.stat(target).st_mode & 0o777, 0o644)

    def test_the_orderly_exit_writes_the_jar_before_it_lets_a_new_launch_in(self):
        base = self.server.base
        with harness.Session(tray=False) as s:
            app = s.start(harness.TEST_BINARY, ["--hidden"])
            app.wait_ready()
            watch = Inotify(s.local_dir(), s.runtime_dir)
            try:
                self.assertEqual(fetch(app, base + "/set-cookie?late=1")["status"], 200)
                with contextlib.suppress(harness.HarnessError):
                    app.eval("__FENU__.core.invoke('__test_exit', {code: 0}); return true", timeout=5)
                self.assertEqual(app.wait_exit(15), 0)
                events = watch.read()
            finally:
                watch.close()
            jar_written = [i for i, (folder, name, mask) in enumerate(events) if folder == s.local_dir() and
                           name == JAR and mask & (Inotify.CLOSE_WRITE | Inotify.MOVED_TO)]
            released = [i for i, (folder, name, mask) in enumerate(events) if folder == s.runtime_dir and
                        name.endswith(".sock") and mask & Inotify.DELETE]
            self.assertTrue(jar_written and released, events)
            self.assertLess(jar_written[-1], released[0], events)
            self.assertEqual(sorted(c["name"] for c in jar_records(s)), ["late"])


if __name__ == "__main__":
    unittest.main()
