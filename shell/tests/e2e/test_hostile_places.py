"""Things that are not what they seem where the program keeps its own files and folders: a pipe, a link to a
device, a sparse file of a terabyte or a folder in place of shell.json, accounts.json or the cookie jar; a
link in place of the update folder; a program file removed while the program runs; a runtime folder whose
path is too long for a socket address."""

import contextlib
import os
import resource
import shutil
import stat
import unittest

import harness
import test_accounts as accounts  # its control-socket client for a program that a restart started

DEFAULT_MARKER = r"^fenu-test: hardware acceleration default$"
JAR = ".cookies"
GIANT = 1 << 40  # a terabyte, sparse: nothing of it is on disk

# What stands in place of the file.
KINDS = ("pipe", "device link", "giant file", "folder")


def make(kind, path):
    if kind == "pipe":
        os.mkfifo(path, 0o600)
    elif kind == "device link":
        os.symlink("/dev/zero", path)
    elif kind == "giant file":
        with open(path, "wb") as f:
            f.truncate(GIANT)
    else:
        os.mkdir(path)
        with open(os.path.join(path, "inside"), "w") as f:
            f.write("kept")


def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.unlink(path)


@contextlib.contextmanager
def memory_limit(limit=8 << 30):
    """Programs started inside get a bound on their memory, so that one that reads a whole giant file ends
    on a failed allocation instead of taking the machine's memory. (The web view reserves some 5 GiB of
    address space on its own.)"""
    soft, hard = resource.getrlimit(resource.RLIMIT_DATA)
    resource.setrlimit(resource.RLIMIT_DATA, (limit if hard == resource.RLIM_INFINITY else min(limit, hard), hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_DATA, (soft, hard))


@contextlib.contextmanager
def pipe_reader(kind, path):
    """For a pipe, a descriptor reading it (so that a writer's open would not wait), which sees whatever is
    ever written into it; None for the other kinds."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK) if kind == "pipe" else None
    try:
        yield fd
    finally:
        if fd is not None:
            os.close(fd)


def bytes_in(fd):
    try:
        return os.read(fd, 65536)
    except BlockingIOError:
        return b""


def call(app, cmd, args=None):
    return app.eval(f"return await __call({harness.json.dumps(cmd)}, {harness.json.dumps(args or {})})")


class NotRegularFiles(unittest.TestCase):
    def each_kind(self, s, path, check):
        """For each kind in place of the file, a program started on it: check(kind, app) then sees to it.
        Whatever stood there is checked afterwards: a pipe got no byte, a device link is still that link
        (unless a regular file replaced it), a folder still holds what it held."""
        os.makedirs(os.path.dirname(path), exist_ok=True)
        for kind in KINDS:
            with self.subTest(kind=kind):
                remove(path)
                make(kind, path)
                with pipe_reader(kind, path) as reader:
                    with memory_limit():
                        app = s.start(harness.TEST_BINARY, ["--hidden"])
                    try:
                        check(kind, app)
                    finally:
                        app.stop()
                    if kind == "pipe":
                        self.assertEqual(bytes_in(reader), b"")
                    elif kind == "device link" and os.path.islink(path):
                        self.assertEqual(os.readlink(path), "/dev/zero")
                    elif kind == "folder":
                        self.assertEqual(os.listdir(path), ["inside"])
        remove(path)

    def test_settings_that_are_no_file_give_the_defaults_and_are_not_written_through(self):
        def check(kind, app):
            app.wait_for(DEFAULT_MARKER, stream="out", timeout=30)
            app.wait_ready()
            # The setting is written in place, so the change is lost rather than put into the pipe or the
            # device; a folder cannot take it either. A giant regular file is simply written over.
            answer = call(app, "perf_set", {"patch": {"renderer": "cpu"}})
            self.assertTrue(answer["ok"], answer)
            self.assertEqual(answer["value"]["renderer"], "cpu" if kind == "giant file" else "auto")
            self.assertTrue(call(app, "device_label")["ok"])
            if kind != "giant file":
                self.assertEqual(stat.S_IFMT(os.lstat(path).st_mode),
                                 {"pipe": stat.S_IFIFO, "device link": stat.S_IFLNK, "folder": stat.S_IFDIR}[kind])

        with harness.Session(tray=False) as s:
            path = os.path.join(s.data_dir(), "shell.json")
            self.each_kind(s, path, check)

    def test_a_store_that_is_no_file_answers_its_error_and_the_other_calls_go_on(self):
        errors = {"pipe": "Not a regular file", "device link": "Not a regular file", "giant file": "File too large",
                  "folder": "Is a directory"}

        def check(kind, app):
            app.wait_ready()
            # As for any store that cannot be read, at once: the list is empty, a change answers the system's
            # text and saves nothing over it.
            self.assertEqual(call(app, "accounts_list"), {"ok": True, "value": []})
            self.assertEqual(call(app, "account_remember", {"id": "a", "username": "ann"}),
                             {"ok": False, "error": errors[kind]})
            self.assertTrue(call(app, "device_label")["ok"])
            self.assertTrue(call(app, "perf_get")["ok"])
            if kind == "giant file":
                self.assertEqual(os.stat(path).st_size, GIANT)

        with harness.Session(tray=False) as s:
            path = os.path.join(s.data_dir(), "accounts.json")
            self.each_kind(s, path, check)

    def test_a_jar_that_is_no_file_starts_empty_and_is_replaced_never_written_through(self):
        def check(kind, app):
            if kind == "folder":
                # A jar that cannot be opened ends start-up, and at once.
                line = app.wait_for(r"failed to run Fenu", stream="err", timeout=30)
                self.assertIn(JAR, line.text)
                self.assertNotEqual(app.wait_exit(), 0)
                return
            app.wait_ready()
            self.assertEqual(call(app, "accounts_list"), {"ok": True, "value": []})
            self.assertTrue(call(app, "device_label")["ok"])
            # The orderly exit writes the jar: a regular file takes the place by the usual replace.
            with contextlib.suppress(harness.HarnessError):
                app.eval("__FENU__.core.invoke('__test_exit', {code: 0}); return true", timeout=5)
            self.assertEqual(app.wait_exit(), 0)
            self.assertTrue(stat.S_ISREG(os.lstat(path).st_mode))
            with open(path) as f:
                self.assertEqual(f.read(), "[]")

        with harness.Session(tray=False) as s:
            path = os.path.join(s.local_dir(), JAR)
            self.each_kind(s, path, check)


class HostileFolders(unittest.TestCase):
    def test_a_link_in_place_of_the_update_folder_is_replaced_and_its_files_survive(self):
        with harness.Session(tray=False) as s:
            mine = os.path.join(s.home, "mine")
            os.makedirs(os.path.join(mine, "sub"))
            for name in ("a.txt", "b.exe", os.path.join("sub", "c.txt")):
                with open(os.path.join(mine, name), "w") as f:
                    f.write(name)
            os.makedirs(s.local_dir(), exist_ok=True)
            update = os.path.join(s.local_dir(), "update")
            os.symlink(mine, update)
            app = s.start(harness.TEST_BINARY, ["--hidden"])
            app.wait_ready()
            staged = app.eval("""
                const bytes = new Uint8Array(4096); bytes[0] = 0x4d; bytes[1] = 0x5a;
                return await __call('update_stage', bytes, {headers: {'x-version': '1.2.3'}});
            """)
            self.assertTrue(staged["ok"], staged)
            self.assertEqual(staged["value"], os.path.join(update, "Fenu_1.2.3_x64-setup.exe"))
            # The link's target is untouched, and the folder is a real one now, holding the installer alone.
            self.assertEqual(sorted(os.listdir(mine)), ["a.txt", "b.exe", "sub"])
            for name in ("a.txt", "b.exe", os.path.join("sub", "c.txt")):
                with open(os.path.join(mine, name)) as f:
                    self.assertEqual(f.read(), name)
            self.assertFalse(os.path.islink(update))
            self.assertEqual(os.listdir(update), ["Fenu_1.2.3_x64-setup.exe"])
            self.assertEqual(stat.S_IMODE(os.stat(update).st_mode), 0o700)

    def test_the_restart_starts_the_running_program_after_its_file_was_removed(self):
        with harness.Session(tray=False) as s:
            folder = os.path.join(s.dir, "bin")
            os.makedirs(folder)
            copy = shutil.copy2(harness.TEST_BINARY, os.path.join(folder, "fenu-test"))
            app = s.start(copy, ["--hidden", "--marker-arg"])
            app.wait_ready()
            os.unlink(copy)
            with contextlib.suppress(harness.HarnessError, harness.JsError):
                app.eval("__FENU__.core.invoke('perf_relaunch', {}); return true", timeout=5)
            self.assertEqual(app.wait_exit(), 0, app.output())

            def successor():
                pids = [p for p in s.pids_with_token() if p != app.pid and accounts.argv_of(p)[1:2] == ["--hidden"]]
                return pids[0] if pids else None
            pid = harness.poll(successor, harness.PATIENCE, 0.05, "the restarted program")
            self.assertEqual(accounts.argv_of(pid)[1:], ["--hidden", "--marker-arg"])
            # It runs the removed file, and comes up like the first: its page answers.
            self.assertEqual(os.readlink(f"/proc/{pid}/exe"), copy + " (deleted)")
            page = accounts.Page(app.control_path)
            try:
                page.wait_ready()
                self.assertEqual(page.eval("return (await __call('accounts_list', {})).ok"), True)
            finally:
                page.close()

    def test_a_runtime_folder_too_long_for_a_socket_address_still_hands_a_launch_over(self):
        with harness.Session(tray=False) as s:
            runtime = os.path.join(s.dir, "r" * 60, "u" * 60)
            os.makedirs(runtime, mode=0o700)
            os.chmod(os.path.dirname(runtime), 0o700)
            self.assertGreater(len(os.path.join(runtime, harness.IDENTIFIER + ".sock")), 107)
            env = {"XDG_RUNTIME_DIR": runtime}
            app = s.start(harness.TEST_BINARY, ["--hidden"], env=env)
            app.wait_ready()
            wid = app.wait_window()[0]
            self.assertFalse(s.is_viewable(wid))
            later = s.start(harness.TEST_BINARY, [], env=env, control=False)
            self.assertEqual(later.wait_exit(), 0, later.output())
            # The running copy took the launch: it shows its window.
            harness.poll(lambda: s.is_viewable(wid), harness.PATIENCE, 0.05, "the window shown")
            self.assertTrue(app.alive())
            # And the socket lies in that folder, nowhere else.
            self.assertTrue(stat.S_ISSOCK(os.lstat(os.path.join(runtime, harness.IDENTIFIER + ".sock")).st_mode))


if __name__ == "__main__":
    unittest.main()
