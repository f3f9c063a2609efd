"""Saved accounts with the real program: remembering the signed-in account, beginning a new one (the program
starts again, signed out, without "--hidden" and after the relaunch delay) and switching back, which puts
the first account's cookie jar back in place."""

import contextlib
import json
import os
import socket
import time
import unittest

import harness

# A jar as the HTTP client writes it, with the sign-in of account a.
JAR_A = ('[{"domain":"127.0.0.1","hostOnly":true,"path":"/","secure":false,"expires":0,"name":"sid",'
         '"value":"account-a","httpOnly":false}]')


def boot_seconds():
    return time.clock_gettime(time.CLOCK_BOOTTIME)


def started_seconds(pid):
    """When the process started, in seconds since boot (/proc/PID/stat, field 22)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[19]) / os.sysconf("SC_CLK_TCK")


def ended(pid):
    """True once the process is gone or a zombie (its parent, the first program, has ended too)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def argv_of(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return [a.decode() for a in f.read().split(b"\0")[:-1]]


class Page:
    """The control socket of a program that the harness did not start itself (a relaunched one inherits
    the socket's path and listens there once its window exists)."""

    def __init__(self, path, timeout=harness.PATIENCE):
        self.path = path
        self.sock = self.file = None
        self._connect(timeout)

    def _connect(self, timeout):
        if self.file:
            return

        def attempt():
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(self.path)
                return s
            except OSError:
                s.close()
                return None
        self.sock = harness.poll(attempt, timeout, 0.02, "the relaunched program's control socket")
        self.file = self.sock.makefile("rwb")

    def eval(self, body, timeout=harness.PATIENCE):
        self._connect(timeout)
        self.sock.settimeout(timeout)
        try:
            self.file.write((json.dumps(body) + "\n").encode())
            self.file.flush()
            line = self.file.readline()
        except socket.timeout:
            # A late answer must not reach the next call: that one gets a connection of its own.
            self.close()
            raise harness.SlowAnswer(f"the page gave no answer within {timeout}s")
        if not line:
            self.close()
            raise harness.HarnessError("control socket closed")
        answer = json.loads(line)
        if not answer["ok"]:
            raise harness.JsError(answer["error"])
        return answer["value"]

    def wait_ready(self, timeout=harness.PATIENCE):
        harness.wait_page_ready(self.eval, timeout)

    def close(self):
        for c in (self.file, self.sock):
            with contextlib.suppress(Exception):
                c.close()
        self.sock = self.file = None


def call(page, cmd, args=None):
    """Invokes a command and gives {"ok": ..., "value"/"error": ...}."""
    return page.eval(f"return await window.__call({json.dumps(cmd)}, {json.dumps(args or {})})")


def call_and_leave(page, cmd, args=None):
    """Starts a command that ends the process; the page does not wait for it."""
    page.eval(f"setTimeout(() => window.__call({json.dumps(cmd)}, {json.dumps(args or {})}), 50); return true")


class AccountsTest(unittest.TestCase):
    def read(self, path):
        with open(path, encoding="utf-8") as f:
            return f.read()

    def wait_successor(self, s, previous):
        """The program started in place of the previous ones, its start time and argument list."""
        def successor():
            pids = [p for p in s.pids_with_token(exe=harness.TEST_BINARY) if p not in previous]
            return pids[0] if pids else None
        pid = harness.poll(successor, harness.PATIENCE, 0.01, "the relaunched program")
        return pid, started_seconds(pid), argv_of(pid)

    def check_relaunched(self, s, pid, started, argv):
        self.assertEqual(os.path.realpath(argv[0]), os.path.realpath(harness.TEST_BINARY))
        self.assertEqual(argv[1:], [])
        self.assertEqual(harness.read_environ(pid).get("FENU_RELAUNCH_DELAY_MS"), "900")
        # The window comes only after the delay, and is shown: "--hidden" was not passed on.
        wid = harness.poll(lambda: (s.windows(pid=pid, name="Fenu") or [None])[0], harness.PATIENCE, 0.01, "its window")
        self.assertGreaterEqual(boot_seconds() - started, 0.9)
        harness.poll(lambda: s.is_viewable(wid), harness.PATIENCE, 0.05, "its window shown")

    def test_remember_add_new_and_switch_back(self):
        with harness.Session(tray=False) as s:
            accounts = os.path.join(s.data_dir(), "accounts.json")
            jar = os.path.join(s.local_dir(), ".cookies")
            os.makedirs(s.local_dir(), exist_ok=True)
            with open(jar, "w") as f:
                f.write(JAR_A)

            first = s.start(harness.TEST_BINARY, ["--hidden"])
            first.wait_ready()
            self.assertEqual(call(first, "accounts_list"), {"ok": True, "value": []})
            self.assertEqual(call(first, "account_remember", {"id": "a" * 129, "username": "x"}),
                             {"ok": False, "error": "bad account id"})
            self.assertFalse(os.path.exists(accounts))
            self.assertFalse(call(first, "account_remember", {"id": "a", "username": 5})["ok"])
            self.assertEqual(call(first, "account_remember", {"id": "a", "username": "Ann", "handle": "@ann", "avatar": None}),
                             {"ok": True, "value": None})
            listed = call(first, "accounts_list")["value"]
            self.assertEqual(listed, [{"id": "a", "username": "Ann", "handle": "@ann", "avatar": None, "current": True}])
            # The page sees the fields in their order (the control socket itself would sort them).
            keys = first.eval("return Object.keys((await window.__call('accounts_list')).value[0])")
            self.assertEqual(keys, ["id", "username", "handle", "avatar", "current"])
            self.assertEqual(call(first, "account_switch", {"id": "b"}), {"ok": False, "error": "unknown account"})
            self.assertEqual(call(first, "account_forget", {"id": "a"}), {"ok": True, "value": False})
            self.assertEqual(os.stat(accounts).st_mode & 0o777, 0o600)

            # A new account: the program ends with 0 and starts again signed out.
            call_and_leave(first, "account_add_new")
            self.assertEqual(first.wait_exit(), 0)
            self.assertEqual(self.read(jar), "[]")
            self.assertEqual(self.read(accounts),
                             '{"current":null,"accounts":[{"id":"a","username":"Ann","handle":"@ann","avatar":null,'
                             '"cookies":' + json.dumps(JAR_A) + '}]}')
            second_pid, started, argv = self.wait_successor(s, {first.pid})
            self.check_relaunched(s, second_pid, started, argv)

            second = Page(first.control_path)
            try:
                second.wait_ready()
                self.assertEqual(call(second, "accounts_list")["value"][0]["current"], False)
                # The new start is signed out: b is remembered with the HTTP client's empty jar.
                self.assertTrue(call(second, "account_remember", {"id": "b", "username": "Bob"})["ok"])
                call_and_leave(second, "account_switch", {"id": "a"})
                harness.poll(lambda: ended(second_pid), harness.PATIENCE, 0.02, "the second program to end")
            finally:
                second.close()

            # Switched back: a's jar is in place and b keeps the jar it had.
            self.assertEqual(self.read(jar), JAR_A)
            store = json.loads(self.read(accounts))
            self.assertEqual(store["current"], "a")
            self.assertEqual([(e["id"], e["cookies"]) for e in store["accounts"]], [("a", JAR_A), ("b", "[]")])
            third_pid, started, argv = self.wait_successor(s, {first.pid, second_pid})
            self.check_relaunched(s, third_pid, started, argv)
            third = Page(first.control_path)
            try:
                third.wait_ready()
                self.assertEqual([(e["id"], e["current"]) for e in call(third, "accounts_list")["value"]],
                                 [("a", True), ("b", False)])
            finally:
                third.close()


if __name__ == "__main__":
    unittest.main()
