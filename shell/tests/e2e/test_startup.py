"""Start-up of the real program under Xvfb: it keeps running with its window created hidden, the renderer
flags reach its environment and the web view, the relaunch delay holds the window back, the orderly exit
and the built-in restart end the process as they should, and a program started again applies the stored
renderer choice once."""

import contextlib
import json
import os
import time
import unittest

import harness
import test_accounts as accounts  # its helpers for programs that a restart started

GPU_FLAGS = "--ignore-gpu-blocklist --enable-gpu-rasterization"
CPU_FLAGS = "--disable-gpu --disable-gpu-compositing"
VAR = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"
DELAY_VAR = "FENU_RELAUNCH_DELAY_MS"


def holds(pid, lock):
    """True once the program has the single-instance lock file open (or has ended)."""
    try:
        return lock in {os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")}
    except OSError:
        return not os.path.exists(f"/proc/{pid}")


def in_its_pause(pid, lock):
    """True while the program's main thread sleeps before it has opened the single-instance lock: the
    relaunch pause, the one sleep of the start before that."""
    try:
        with open(f"/proc/{pid}/task/{pid}/wchan") as f:
            wchan = f.read()
        with open(f"/proc/{pid}/task/{pid}/syscall") as f:
            call = f.read().split(" ", 1)[0]
        opened = {os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")}
    except OSError:
        return False
    sleeping = "nanosleep" in wchan or call in ("35", "230")  # nanosleep, clock_nanosleep (x86-64)
    return sleeping and lock not in opened


class StartupTest(unittest.TestCase):
    def test_runs_with_its_window_created_hidden(self):
        with harness.Session() as s:
            app = s.start(harness.BINARY, ["--hidden"])
            wid, _ = app.wait_window("Fenu")
            # Still running a moment later, the window there but not shown.
            harness.poll(lambda: time.monotonic() - app.started_at > 1.5, 5, what="a moment")
            self.assertTrue(app.alive(), app.output())
            self.assertEqual(app.windows("Fenu"), [wid])
            self.assertFalse(s.is_viewable(wid))

    def test_renderer_flags_reach_the_environment_and_the_web_view(self):
        # (shell.json or None, variable before start or None, expected variable, WebKit acceleration)
        cases = [
            (None, None, GPU_FLAGS, "default"),
            ('{"renderer":"cpu","gpu":"","discrete":false}', None, CPU_FLAGS, "never"),
            ('{"renderer":"gpu","gpu":"","discrete":false}', None, GPU_FLAGS, "default"),
            ('{"renderer":"cpu","gpu":"","discrete":false}', "--user-flag", "--user-flag " + CPU_FLAGS, "never"),
            ('{"renderer":"CPU"}', None, GPU_FLAGS, "default"),
        ]
        for settings, before, expected, acceleration in cases:
            with self.subTest(settings=settings, before=before), harness.Session(tray=False) as s:
                if settings is not None:
                    s.write_shell_settings(settings)
                env = {"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS": before} if before else {}
                real = s.start(harness.BINARY, ["--hidden"], env=env)
                real.wait_window("Fenu")
                # The process sets the variable for itself (its own /proc entry keeps the environment it
                # was started with); the web view's process, started after that, carries it.
                web = harness.poll(lambda: real.children("WebKitWebProcess"), harness.PATIENCE, 0.05, "the web process")
                self.assertEqual(harness.read_environ(web[0]).get("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"), expected)
                self.assertEqual(real.environ().get("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"), before)
                # The test program runs the same start-up and tells which policy its web view got; one copy
                # runs at a time, so the first one goes first.
                real.stop()
                test = s.start(harness.TEST_BINARY, ["--hidden"], env=env)
                test.wait_for(r"^fenu-test: hardware acceleration " + acceleration + "$", stream="out")

    def test_relaunch_delay_holds_the_window_back(self):
        # Until the program opens the single-instance lock, its main thread is watched: with the variable it
        # is seen in the pause, without it never. The window comes no sooner than the pause after the start,
        # and the variable stays in the environment as it was.
        for delay, least in ((None, 0.0), ("900", 0.9)):
            with self.subTest(delay=delay), harness.Session(tray=False) as s:
                lock = os.path.join(s.runtime_dir, harness.IDENTIFIER + ".lock")
                app = s.start(harness.BINARY, ["--hidden"], env={DELAY_VAR: delay})
                seen = []
                harness.poll(lambda: seen.append(in_its_pause(app.pid, lock)) or holds(app.pid, lock),
                             harness.PATIENCE, 0.002, "the program at the single-instance lock")
                self.assertEqual(any(seen), delay is not None, f"{len(seen)} looks")
                _, elapsed = app.wait_window("Fenu")
                self.assertGreaterEqual(elapsed, least)
                self.assertEqual(app.environ().get(DELAY_VAR), delay)

        # The pause comes before the program competes for the single instance: a program seen in its pause
        # loses the instance to one started after it without the variable, hands its launch over and ends
        # with 0, and the running window comes forward. A huge value pauses for the 3 s cap and then goes
        # on (a pause without the cap would outlast the wait for the handover).
        with harness.Session(tray=False) as s:
            lock = os.path.join(s.runtime_dir, harness.IDENTIFIER + ".lock")
            paused = s.start(harness.BINARY, ["--other"], env={DELAY_VAR: "18446744073709551615"})
            harness.poll(lambda: in_its_pause(paused.pid, lock), harness.PATIENCE, 0.002, "the program in its pause")
            plain = s.start(harness.BINARY, ["--hidden"])
            (ended,) = harness.poll(lambda: [a for a in (paused, plain) if not a.alive()], harness.PATIENCE,
                                    0.02, "the launch that hands over")
            lasted = time.monotonic() - paused.started_at
            self.assertIs(ended, paused, "the program started later without the pause handed over")
            self.assertEqual(paused.wait_exit(), 0, paused.output())
            self.assertGreaterEqual(lasted, 3.0)
            wid, _ = plain.wait_window("Fenu")
            harness.poll(lambda: s.is_viewable(wid), harness.PATIENCE, 0.05, "the running window brought forward")
            self.assertTrue(plain.alive(), plain.output())

    def test_orderly_exit_ends_with_the_code_and_keeps_the_page_storage(self):
        with harness.Session(tray=False) as s:
            for run, code in enumerate((0, 3)):
                app = s.start(harness.TEST_BINARY, ["--hidden"])
                app.wait_ready()
                # What the page stored in the run before is still there.
                self.assertEqual(app.eval(f"const old = localStorage.getItem('run'); localStorage.setItem('run', '{run}');"
                                          " return old"), None if run == 0 else str(run - 1))
                # The process may be gone before the answer comes back.
                with contextlib.suppress(harness.HarnessError):
                    app.eval(f"__FENU__.core.invoke('__test_exit', {{code: {code}}}); return true", timeout=5)
                self.assertEqual(app.wait_exit(), code)

    def test_builtin_restart_starts_again_with_the_same_arguments(self):
        with harness.Session(tray=False) as s:
            # The cookie jar as an account command would have left it, dated long ago: no exit hook may
            # write it on the way out.
            jar = os.path.join(s.local_dir(), ".cookies")
            os.makedirs(s.local_dir(), exist_ok=True)
            with open(jar, "w") as f:
                f.write(accounts.JAR_A)
            os.utime(jar, (1_000_000_000, 1_000_000_000))
            app = s.start(harness.TEST_BINARY, ["--hidden", "--marker-arg"])
            app.wait_ready()
            with contextlib.suppress(harness.HarnessError, harness.JsError):
                app.eval("__FENU__.core.invoke('perf_relaunch', {}); return true", timeout=5)
            self.assertEqual(app.wait_exit(), 0)

            def successor():
                pids = [p for p in s.pids_with_token(exe=harness.TEST_BINARY) if p != app.pid]
                return pids[0] if pids else None
            pid = harness.poll(successor, harness.PATIENCE, 0.05, "the restarted program")
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")[:-1]
            self.assertEqual(os.path.realpath(argv[0].decode()), os.path.realpath(harness.TEST_BINARY))
            self.assertEqual([a.decode() for a in argv[1:]], ["--hidden", "--marker-arg"])
            # It comes up like the first one, its window created and still hidden.
            wid = harness.poll(lambda: (s.windows(pid=pid, name="Fenu") or [None])[0], harness.PATIENCE, 0.05, "its window")
            self.assertFalse(s.is_viewable(wid))
            self.assertEqual(os.stat(jar).st_mtime_ns, 1_000_000_000 * 10**9)
            with open(jar) as f:
                self.assertEqual(f.read(), accounts.JAR_A)

    def test_a_restarted_program_applies_the_stored_renderer_once(self):
        # A chain of starts, each through one of the two restarts: the renderer stored before it, and the
        # command that starts the next program.
        chain = [("cpu", "perf_relaunch"), ("gpu", "account_add_new"), ("cpu", "perf_relaunch"), ("cpu", None)]
        flags = {"cpu": (CPU_FLAGS, "never"), "gpu": (GPU_FLAGS, "default")}
        for before in (None, "--user-flag"):
            with self.subTest(before=before), harness.Session(tray=False) as s:
                s.write_shell_settings('{"renderer":"cpu","gpu":"","discrete":false}')
                first = s.start(harness.TEST_BINARY, ["--hidden"], env={VAR: before})
                first.wait_ready()
                pid, page, seen, mark = first.pid, first, {first.pid}, 0
                try:
                    for step, (renderer, restart) in enumerate(chain):
                        expected, acceleration = flags[renderer]
                        if before:
                            expected = before + " " + expected
                        # Every program gets the variable as the first one did; its web view runs with
                        # that value and the stored choice's two flags, and nothing of the runs before.
                        self.assertEqual(harness.read_environ(pid).get(VAR), before, step)
                        web = harness.poll(lambda: harness.children(pid, "WebKitWebProcess"), harness.PATIENCE, 0.05,
                                           "the web process")
                        self.assertEqual(harness.read_environ(web[0]).get(VAR), expected, step)
                        first.wait_for(r"^fenu-test: hardware acceleration " + acceleration + "$", stream="out",
                                       start=mark)
                        info = accounts.call(page, "perf_get")["value"]
                        self.assertEqual((info["appliedRenderer"], info["restartNeeded"]), (renderer, False), step)
                        if restart is None:
                            break
                        # The choice for the next program, then the restart.
                        following = chain[step + 1][0]
                        info = accounts.call(page, "perf_set", {"patch": {"renderer": following}})["value"]
                        self.assertEqual(info["restartNeeded"], following != renderer, step)
                        mark = len(first.lines)
                        accounts.call_and_leave(page, restart)
                        harness.poll(lambda: accounts.ended(pid), harness.PATIENCE, 0.02, "the program to end")
                        if page is not first:
                            page.close()
                        started = lambda: set(s.pids_with_token(exe=harness.TEST_BINARY)) - seen
                        pid = harness.poll(lambda: next(iter(started()), None), harness.PATIENCE, 0.02, "the program started again")
                        seen.add(pid)
                        # Its control socket is there once its window is (before that, the path may still
                        # reach the ending program's last thread).
                        harness.poll(lambda: s.windows(pid=pid, name="Fenu"), harness.PATIENCE, 0.02, "its window")
                        page = accounts.Page(first.control_path)
                        page.wait_ready()
                finally:
                    if page is not first:
                        page.close()


if __name__ == "__main__":
    unittest.main()
