"""Bounded work from the page: an argument, a listener or a held call cannot crash the program or make it
grow without end.

- Every bridge key (each command of the dispatcher's table, each operation of the page's permission set, the
  channel read, and unknown names) given an argument nested about 90,000 levels deep in 180 KB answers the
  nesting error, and the program lives.
- Listeners keep what they need: an argument of many small values is refused unbuilt, a registration with
  a large argument keeps none of it, and the page's listeners are freed by remove_listener and by a reload.
- Calls held by a slow hardware query (the PowerShell stand-in blocked on a FIFO) wait on a few threads and
  a few child processes; a notification and a quick command settle meanwhile; every held call is answered.
- With thread creation refused (a pids control group) or no descriptor left (prlimit), a hardware query still
  answers its record, a change it cannot make answers an error, and the program lives.
"""

import contextlib
import json
import os
import re
import signal
import subprocess
import uuid
import unittest

import harness
from test_perf import HeldMemoryFigure, make_machine, powershell_runs

DEPTH = 90_000

# The text of an argument object holding an array nested DEPTH levels under every member name a command or
# service copies; the page's own JSON.stringify cannot write so deep a value, so the text is posted as it is
# on the bridge scheme, with the page's key.
DEEP_POST = harness.PAGE_KEY_SCRIPT + """
const deep = '['.repeat(%d) + ']'.repeat(%d);
const text = '{"event":"e","target":"main","id":1,"eventId":1,"url":"https://example.com/","path":"/x",' +
  '"enabled":true,"patch":' + deep + ',"payload":' + deep + ',"handler":' + deep + ',"options":' + deep + '}';
const r = await fetch('ipc://localhost/' + encodeURIComponent(%s), {method: 'POST', body: text,
  headers: {'Content-Type': 'application/json', 'X-Ipc-Key': key}});
return {ok: r.ok, error: await r.text()};
"""


def bridge_keys():
    """Every key the page can call: the dispatcher's command table, the operations of the permission set,
    the channel read, the test build's own commands, and names nothing answers."""
    src = os.path.join(harness.SOURCE_DIR, "shell", "src")
    with open(os.path.join(src, "main", "dispatcher.cpp")) as f:
        table = f.read().split("kCommands[] = {", 1)[1].split("};", 1)[0]
    keys = re.findall(r'\{"(\w+)", \w+\}', table)
    with open(os.path.join(src, "host", "permissions.cpp")) as f:
        grants = f.read().split("default_grants() {", 1)[1].split("return grants;", 1)[0]
    for service, ops in re.findall(r'\{"(\w+)",\s*\{([^}]*)\}\}', grants):
        keys += [f"plugin:{service}|{op}" for op in re.findall(r'"(\w+)"', ops)]
    assert len(keys) > 100 and "perf_set" in keys and "plugin:event|emit" in keys, keys
    return keys + ["plugin:__channel|fetch", "__test_echo", "no_such_command"]


def restart(s):
    """A fresh program, after whatever a call before did to the last one (an ending, a restart)."""
    for pid in s.pids_with_token():
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)
    app = s.start(harness.TEST_BINARY, ["--hidden"])
    app.wait_ready()
    return app


class DeepArgumentTest(unittest.TestCase):
    def test_every_key_refuses_a_deep_argument_and_the_program_lives(self):
        with harness.Session(tray=False) as s:
            app = None
            for key in bridge_keys():
                with self.subTest(key=key):
                    if app is None or not app.alive():
                        app = restart(s)
                    try:
                        got = app.eval(DEEP_POST % (DEPTH, DEPTH, json.dumps(key)), timeout=60)
                    except Exception as e:  # the program ended or the page went away
                        got = {"ok": None, "error": f"no answer: {e}"}
                    self.assertEqual(got.get("ok"), False, f"{key}: {got}"[:300])
                    self.assertIn("nest deeper than 512 levels", got.get("error", ""), key)
                    # The program still answers.
                    self.assertEqual(app.eval("return await window.__FENU__.core.invoke('plugin:app|name')"), "Fenu")


def tasks(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def descendants(pid):
    """Every process below `pid`."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        for c in harness.children(p):
            out.append(c)
            todo.append(c)
    return out


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


CALL = """
try { return {ok: true, value: await window.__FENU__.core.invoke(%s, %s)}; }
catch (e) { return {ok: false, error: String(e)}; }
"""

# 16 MiB of argument text: tiny objects under the handler, or one long string beside a short handler.
BIG_CALL = """
const mib = 16 << 20;
const args = %s === 'objects' ? {event: 'e', handler: Array.from({length: mib / 3}, () => ({}))}
                               : {event: 'e', handler: 'h1', pad: 'x'.repeat(mib - 64)};
try { return {ok: true, value: await window.__FENU__.core.invoke(%s, args)}; }
catch (e) { return {ok: false, error: String(e)}; }
"""


def reload(app):
    """Reloads the page and waits for the new document's API."""
    app.eval("window.__before_reload = true; setTimeout(() => location.reload(), 0); return true")
    harness.poll(lambda: app.eval("return !window.__before_reload && !!window.__FENU__", timeout=10), harness.PATIENCE, 0.1,
                 "the reloaded page")


# Emits a payload nested `depth` levels to a listener of the page's own; answers whether emit succeeded and
# the depth the listener received (0 when nothing came).
EMIT_DEEP = """
const ev = window.__FENU__.event;
let got = 0;
const arrived = new Promise((resolve) => { window.__arrived = resolve; });
const stop = await ev.listen('deep', (e) => {
  let d = 0; for (let v = e.payload; Array.isArray(v); v = v[0]) ++d;
  got = d; window.__arrived();
});
let deep = []; for (let i = 1; i < %d; ++i) deep = [deep];
let answer;
try { await ev.emit('deep', deep); answer = {ok: true}; } catch (e) { answer = {ok: false, error: String(e)}; }
if (answer.ok) await arrived;
await stop();
return Object.assign(answer, {got});
"""


class EmitTest(unittest.TestCase):
    def test_an_emit_that_answers_success_is_delivered(self):
        with harness.Session(tray=False) as s:
            app = s.start(harness.TEST_BINARY, ["--hidden"])
            app.wait_ready()
            # The argument object and the payload's own levels: 511 in all is the most the bound takes.
            for depth, delivered in [(509, True), (5_000, False)]:
                with self.subTest(depth=depth):
                    got = app.eval(EMIT_DEEP % depth, timeout=60)
                    self.assertEqual(got["ok"], delivered, got)
                    if delivered:
                        self.assertEqual(got["got"], depth)
                    else:
                        self.assertIn("nest deeper than 512 levels", got["error"])


class ListenerTest(unittest.TestCase):
    def test_registrations_keep_little_and_are_freed(self):
        with harness.Session(tray=False) as s:
            app = s.start(harness.TEST_BINARY, ["--hidden"])
            app.wait_ready()
            call = lambda key, args: app.eval(CALL % (json.dumps(key), json.dumps(args)), timeout=60)
            self.assertTrue(call("plugin:app|register_listener", {"event": "warm", "handler": 1})["ok"])

            def sixteen_calls():
                for key in ["plugin:app|register_listener", "plugin:event|listen"]:
                    for shape, answered in [("objects", False), ("string", True)]:
                        with self.subTest(key=key, shape=shape):
                            for _ in range(4):
                                got = app.eval(BIG_CALL % (json.dumps(shape), json.dumps(key)), timeout=120)
                                self.assertEqual(got["ok"], answered, str(got)[:300])
                                self.assertTrue(app.alive())

            # The allocator keeps some freed memory for the next calls: the first round reaches that size.
            sixteen_calls()
            before = rss_kib(app.pid)
            sixteen_calls()
            after = rss_kib(app.pid)
            print(f"listeners: VmRSS {before} KiB before, {after} KiB after 16 more calls of 16 MiB", flush=True)
            # The second round kept less than one of its arguments.
            self.assertLess(after - before, 16 * 1024)

            # A page's listeners are bounded; remove_listener and a reload give their room back.
            fill = """
              const invoke = window.__FENU__.core.invoke;
              let n = 0, error = null;
              for (; n < 5000; ++n) {
                try { await invoke(%s, {event: 'full', handler: 'h' + n}); }
                catch (e) { error = String(e); break; }
              }
              return {n, error};
            """
            for key, remove, args in [("plugin:app|register_listener", "plugin:app|remove_listener", {"event": "full"}),
                                      ("plugin:event|listen", "plugin:event|unlisten", None)]:
                with self.subTest(key=key):
                    first = app.eval(fill % json.dumps(key), timeout=300)
                    self.assertLess(first["n"], 5000, first)
                    self.assertIn("too many listeners", first["error"])
                    if args is not None:
                        self.assertTrue(call(remove, args)["ok"])
                        again = app.eval(fill % json.dumps(key), timeout=300)
                        self.assertEqual(again["n"], first["n"], again)
                    reload(app)
                    after_reload = app.eval(fill % json.dumps(key), timeout=300)
                    # The reload freed the whole page's room, the calls before the fill included.
                    self.assertEqual(after_reload["n"], 4096, after_reload)
                    reload(app)


class HeldCallsTest(unittest.TestCase):
    def test_held_queries_use_a_few_threads_and_children_and_all_are_answered(self):
        with harness.Session(tray=False) as s:
            root = os.path.join(s.dir, "machine")
            make_machine(root)
            app = s.start(harness.TEST_BINARY, ["--hidden"], env={"FENU_COMPAT_ROOT": root})
            app.wait_ready()
            self.assertTrue(app.eval(CALL % ('"perf_get"', "{}"))["ok"])
            threads_before = tasks(app.pid)
            with HeldMemoryFigure(root) as held:
                app.eval("window.__held = null; const invoke = window.__FENU__.core.invoke;"
                         "Promise.allSettled(Array.from({length: 300}, (_, i) => i % 2"
                         "  ? invoke('perf_get') : invoke('perf_set', {patch: {gpu: '10de:2484'}})))"
                         ".then(r => { window.__held = r.map(x => x.status === 'fulfilled'"
                         "  ? {ok: true, v: x.value} : {ok: false, e: String(x.reason)}); }); return true")
                harness.poll(lambda: powershell_runs(s, blocked=True) >= 1, harness.PATIENCE, what="a held PowerShell run")
                # A notification and a quick command settle while the queries wait.
                self.assertIn("ok", app.eval(CALL % ('"plugin:notification|notify"', '{"title": "Ann"}')))
                self.assertEqual(app.eval(CALL % ('"device_label"', "{}"))["ok"], True)
                self.assertFalse(app.eval(CALL % ('"perf_set"', "{}"))["ok"])
                threads, kids = tasks(app.pid), descendants(app.pid)
                powershells = powershell_runs(s)
                self.assertIsNone(app.eval("return window.__held"), "the held calls did not wait")
                print(f"held: {threads_before} threads before, {threads} while 300 calls wait; "
                      f"{len(kids)} processes below the program, {powershells} PowerShell runs", flush=True)
                self.assertLessEqual(threads - threads_before, 16)
                self.assertLessEqual(powershells, 4)
                held.release()
                answers = harness.poll(lambda: app.eval("return window.__held", timeout=10), 300, 0.2, "every held call")
            self.assertEqual(len(answers), 300)
            self.assertEqual([a for a in answers if not a["ok"]], [])
            self.assertTrue(all(a["v"]["gpu"] == "10de:2484" for a in answers[0::2]), answers[0])


class PidsGroup:
    """A pids control group holding the program; its limit is set to the tasks it holds now plus `room`.
    Leaving it moves the program back and removes the group, whatever happened."""

    ROOT = "/sys/fs/cgroup/pids"

    def __init__(self, pid):
        self.pid = pid
        self.path = os.path.join(self.ROOT, "fenu-e2e-" + uuid.uuid4().hex[:8])

    def __enter__(self):
        os.mkdir(self.path)
        with open(os.path.join(self.path, "cgroup.procs"), "w") as f:
            f.write(str(self.pid))
        return self

    def limit(self, room):
        with open(os.path.join(self.path, "pids.current")) as f:
            current = int(f.read())
        with open(os.path.join(self.path, "pids.max"), "w") as f:
            f.write(str(current + room) if room is not None else "max")

    def __exit__(self, *exc):
        with contextlib.suppress(OSError):
            with open(os.path.join(self.path, "pids.max"), "w") as f:
                f.write("max")
        with contextlib.suppress(OSError):
            with open(os.path.join(self.path, "cgroup.procs")) as f:
                members = f.read().split()
            for m in members:
                with contextlib.suppress(OSError):
                    with open(os.path.join(self.ROOT, "cgroup.procs"), "w") as f:
                        f.write(m)
        with contextlib.suppress(OSError):
            os.rmdir(self.path)
        return False


def pids_group_usable():
    try:
        probe = PidsGroup(os.getpid())
        os.mkdir(probe.path)
        os.rmdir(probe.path)
        return True
    except OSError:
        return False


class LimitsTest(unittest.TestCase):
    CASES = [
        # (limit, perf_set {gpu} answers)
        ("threads: no task can be made", "pids", 0, False),
        ("threads: a child but no other thread", "pids", 1, True),
        ("descriptors: none left", "nofile", 0, False),
    ]

    def test_limits_on_the_running_program(self):
        with harness.Session(tray=False) as s:
            root = os.path.join(s.dir, "machine")
            make_machine(root)
            app = s.start(harness.TEST_BINARY, ["--hidden"], env={"FENU_COMPAT_ROOT": root})
            app.wait_ready()
            for what, kind, room, gpu_ok in self.CASES:
                with self.subTest(what):
                    if kind == "pids" and not pids_group_usable():
                        self.skipTest("no pids control group can be made here")
                    if not app.alive():
                        app = s.start(harness.TEST_BINARY, ["--hidden"], env={"FENU_COMPAT_ROOT": root})
                        app.wait_ready()
                    # Warm: the pool's threads are there before the limit.
                    self.assertTrue(app.eval(CALL % ('"perf_get"', "{}"))["ok"])
                    with contextlib.ExitStack() as stack:
                        if kind == "pids":
                            stack.enter_context(PidsGroup(app.pid)).limit(room)
                        else:
                            soft = lowest_free_fd(app.pid)
                            limits = subprocess.run(["prlimit", "--pid", str(app.pid), "--nofile", "--raw",
                                                     "--noheadings", "--output", "SOFT,HARD"],
                                                    capture_output=True, text=True, check=True).stdout.split()
                            stack.callback(lambda old=limits: subprocess.run(
                                ["prlimit", "--pid", str(app.pid), f"--nofile={old[0]}:{old[1]}"]))
                            subprocess.run(["prlimit", "--pid", str(app.pid), f"--nofile={soft}:{limits[1]}"], check=True)
                        got = app.eval(CALL % ('"perf_get"', "{}"), timeout=60)
                        self.assertTrue(got["ok"], got)
                        self.assertIn("hw", got["value"])
                        changed = app.eval(CALL % ('"perf_set"', '{"patch": {"gpu": "10de:2484"}}'), timeout=60)
                        self.assertEqual(changed["ok"], gpu_ok, changed)
                        if gpu_ok:
                            self.assertEqual(changed["value"]["gpu"], "10de:2484")
                        else:
                            self.assertIn("not changed", changed["error"])
                    self.assertTrue(app.alive())
                    self.assertEqual(app.eval(CALL % ('"perf_set"', '{"patch": {"gpu": ""}}'), timeout=60)["ok"], True)

    def test_a_later_launch_hands_over_with_no_descriptor_left(self):
        with harness.Session(tray=False) as s:
            app = s.start(harness.TEST_BINARY, ["--hidden"])
            app.wait_ready()
            limits = subprocess.run(["prlimit", "--pid", str(app.pid), "--nofile", "--raw", "--noheadings",
                                     "--output", "SOFT,HARD"], capture_output=True, text=True, check=True).stdout.split()
            try:
                # Every descriptor the limit allows is in use: the limit is the lowest free number.
                subprocess.run(["prlimit", "--pid", str(app.pid), f"--nofile={lowest_free_fd(app.pid)}:{limits[1]}"],
                               check=True)
                later = s.start(harness.TEST_BINARY, [], control=False)
                self.assertEqual(later.wait_exit(), 0, later.output())
                self.assertTrue(app.alive())
            finally:
                subprocess.run(["prlimit", "--pid", str(app.pid), f"--nofile={limits[0]}:{limits[1]}"])


def lowest_free_fd(pid):
    used = {int(n) for n in os.listdir(f"/proc/{pid}/fd")}
    return next(n for n in range(len(used) + 1) if n not in used)


def open_files(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


if __name__ == "__main__":
    unittest.main()
