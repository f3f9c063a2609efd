"""The renderer and adapter commands from the page: perf_get and perf_set against the PowerShell stand-in
on a machine of the test's own (FENU_COMPAT_ROOT), shell.json on disk, overlapping perf_set calls whose
PowerShell runs are held open while the window keeps answering, and held queries that delay no other call."""

import json
import os
import threading
import time
import unittest

import harness

NVIDIA = {"active": False, "deviceId": 0x2484, "discrete": True, "id": "10de:2484",
          "name": "NVIDIA Corporation GA104 [GeForce RTX 3070]", "vendor": "NVIDIA", "vendorId": 0x10DE}
INTEL = {"active": False, "deviceId": 0x9BC5, "discrete": False, "id": "8086:9bc5",
         "name": "Intel Corporation CometLake-H GT2 [UHD Graphics 630]", "vendor": "Intel", "vendorId": 0x8086}
MEMINFO = "MemTotal:       16694936 kB\nMemFree:          100000 kB\n"


def record(renderer, gpu="", discrete=False):
    return json.dumps({"renderer": renderer, "gpu": gpu, "discrete": discrete}, separators=(",", ":"))


def make_machine(root):
    def put(rel, text):
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    devices = {
        "0000:00:02.0": {"class": "0x030000", "vendor": "0x8086", "device": "0x9bc5", "subsystem_vendor": "0x17aa",
                         "subsystem_device": "0x22c0", "revision": "0x05"},
        "0000:00:1f.0": {"class": "0x060100", "vendor": "0x8086", "device": "0x068d"},
        "0000:01:00.0": {"class": "0x030000", "vendor": "0x10de", "device": "0x2484", "subsystem_vendor": "0x10de",
                         "subsystem_device": "0x146b", "revision": "0xa1"},
    }
    for slot, files in devices.items():
        for name, value in files.items():
            put(f"sys/bus/pci/devices/{slot}/{name}", value + "\n")
    put("usr/share/misc/pci.ids", "10de  NVIDIA Corporation\n\t2484  GA104 [GeForce RTX 3070]\n"
                                  "8086  Intel Corporation\n\t9bc5  CometLake-H GT2 [UHD Graphics 630]\n")
    put("proc/cpuinfo", "processor\t: 0\nmodel name\t: Intel(R) Core(TM)  i7-10750H CPU @ 2.60GHz \n")
    put("proc/meminfo.file", MEMINFO)
    os.symlink("meminfo.file", os.path.join(root, "proc", "meminfo"))


class HeldMemoryFigure:
    """While it is entered, every PowerShell run of the stand-in blocks on reading the memory figure (a FIFO
    in place of proc/meminfo) until release(); quick() puts the plain file back for the runs that start
    after it, while those already blocked stay blocked. Leaving it lets every blocked run through."""

    def __init__(self, root):
        self.proc = os.path.join(root, "proc")
        self.fifo = os.path.join(self.proc, "meminfo.fifo")
        self.releasing = threading.Event()
        self.done = threading.Event()
        self.releaser = threading.Thread(target=self._feed, daemon=True)
        self.last_reader = 0.0

    def _point_at(self, name):
        os.symlink(name, os.path.join(self.proc, "meminfo.next"))
        os.replace(os.path.join(self.proc, "meminfo.next"), os.path.join(self.proc, "meminfo"))

    def _feed(self):
        self.releasing.wait()
        while not self.done.is_set():
            try:
                fd = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                time.sleep(0.005)
                continue
            self.last_reader = time.monotonic()
            try:
                os.write(fd, MEMINFO.encode())
            except OSError:
                pass  # that reader went away; the next open finds the others
            finally:
                os.close(fd)

    def __enter__(self):
        os.mkfifo(self.fifo)
        self._point_at("meminfo.fifo")
        self.releaser.start()
        return self

    def quick(self):
        self._point_at("meminfo.file")

    def release(self):
        self.releasing.set()

    def __exit__(self, *exc):
        # No new run comes to the FIFO; the blocked ones are fed until none has come for a second.
        self.quick()
        self.last_reader = time.monotonic()
        self.releasing.set()
        deadline = time.monotonic() + 20
        while time.monotonic() - self.last_reader < 1.0 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.done.set()
        self.releaser.join(5)
        os.remove(self.fifo)
        return False


def powershell_runs(session, blocked=False):
    """How many PowerShell runs of the session are there now; with `blocked`, only those that wait in the
    opening of a FIFO for a writer."""
    n = 0
    for pid in session.pids_with_token():
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() != "powershell":
                    continue
            if blocked:
                with open(f"/proc/{pid}/wchan") as f:
                    if f.read().strip() != "wait_for_partner":
                        continue
            n += 1
        except OSError:
            pass
    return n


class PerfTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = harness.class_session(cls, tray=False)
        cls.root = os.path.join(cls.session.dir, "machine")
        make_machine(cls.root)
        cls.app = cls.session.start(harness.TEST_BINARY, ["--hidden"], env={"FENU_COMPAT_ROOT": cls.root})
        cls.app.wait_ready()

    def path(self):
        return os.path.join(self.session.data_dir(), "shell.json")

    def stored(self):
        with open(self.path()) as f:
            return f.read()

    def call(self, cmd, args=None, raw=False):
        body = "new Uint8Array([1, 2])" if raw else json.dumps(args if args is not None else {})
        return self.app.eval(f"return await window.__call({json.dumps(cmd)}, {body})")

    def perf(self, cmd, args=None):
        got = self.call(cmd, args)
        self.assertTrue(got["ok"], got)
        return got["value"]

    def test_first_start_answer(self):
        if os.path.exists(self.path()):
            os.remove(self.path())
        keys = self.app.eval("const r = await __FENU__.core.invoke('perf_get');"
                             "return [Object.keys(r), Object.keys(r.hw), Object.keys(r.gpus[0])]")
        self.assertEqual(keys, [["appliedRenderer", "fallback", "gpu", "gpus", "hw", "renderer", "restartNeeded"],
                                ["cpu", "memGb", "onBattery", "platform", "threads"],
                                ["active", "deviceId", "discrete", "id", "name", "vendor", "vendorId"]])
        info = self.perf("perf_get")
        self.assertEqual(info, {
            "appliedRenderer": "auto", "fallback": False, "gpu": "", "gpus": [INTEL, NVIDIA],
            "hw": {"cpu": "Intel(R) Core(TM) i7-10750H CPU @ 2.60GHz", "memGb": 15.9, "onBattery": False,
                   "platform": "windows", "threads": os.cpu_count()},
            "renderer": "auto", "restartNeeded": False})
        self.assertFalse(os.path.exists(self.path()), "perf_get wrote shell.json")

    def test_changes_and_restart_needed(self):
        self.session.write_shell_settings(record("auto"))
        steps = [
            ({"renderer": "gpu"}, record("gpu"), False),
            ({"renderer": "cpu"}, record("cpu"), True),
            ({"renderer": "auto"}, record("auto"), False),
            ({"renderer": "GPU", "gpu": None}, record("auto"), False),
            ({"gpu": "10de:2484"}, record("auto", "10de:2484", True), True),
            ({"gpu": "10DE:2484"}, record("auto", "10de:2484", True), True),
            ({"gpu": "8086:9bc5", "renderer": "cpu"}, record("cpu", "8086:9bc5", False), True),
            ({"gpu": "", "renderer": "auto"}, record("auto"), False),
        ]
        for patch, stored, restart in steps:
            with self.subTest(patch=patch):
                info = self.perf("perf_set", {"patch": patch})
                self.assertEqual(self.stored(), stored)
                self.assertEqual(info["restartNeeded"], restart)
                self.assertEqual((info["renderer"], info["gpu"]), (json.loads(stored)["renderer"], json.loads(stored)["gpu"]))
                self.assertEqual(info["appliedRenderer"], "auto")

    def test_patches_that_change_nothing(self):
        for patch in [None, 5, "GPU", [1, "cpu"]]:
            with self.subTest(patch=patch):
                if os.path.exists(self.path()):
                    os.remove(self.path())
                info = self.perf("perf_set", {"patch": patch})
                self.assertEqual(self.stored(), record("auto"))
                self.assertEqual(info, self.perf("perf_get"))

    def test_missing_patch_is_an_argument_error(self):
        self.session.write_shell_settings(" [\"cpu\"] ")
        for raw, args in [(False, {}), (False, {"Patch": {}}), (True, None)]:
            got = self.call("perf_set", args, raw=raw)
            self.assertFalse(got["ok"], got)
            self.assertIn("patch", got["error"])
        self.assertEqual(self.stored(), " [\"cpu\"] ")

    def test_overlapping_changes_while_the_window_answers(self):
        with HeldMemoryFigure(self.root) as held:
            gpus = ["", "10de:2484", "8086:9bc5"]
            patches = [{"renderer": ["gpu", "cpu", "auto"][i % 3], "gpu": gpus[(i // 3) % 3]} for i in range(10)]
            expected = {record(p["renderer"], p["gpu"], p["gpu"] == "10de:2484") for p in patches}
            self.app.eval("window.__perf = null; const patches = %s;"
                          "Promise.all(patches.map(patch => __FENU__.core.invoke('perf_set', {patch})))"
                          ".then(r => { window.__perf = {ok: true, r}; }, e => { window.__perf = {ok: false, e}; });"
                          "return true" % json.dumps(patches))

            running = harness.poll(lambda: (lambda n: n if n >= 2 else 0)(powershell_runs(self.session)),
                                   harness.PATIENCE, what="PowerShell runs side by side")
            # The window answers while the work waits: script in the page, and a command of the event loop.
            # The runs stay held until release(), so answers that come at all came while they waited.
            self.assertEqual(self.app.eval("return 1 + 1"), 2)
            echo = self.app.eval("return (await __FENU__.core.invoke('__test_echo', {n: 7})).payload")
            self.assertEqual(echo, {"n": 7})
            self.assertIsNone(self.app.eval("return window.__perf"), "the calls did not wait")
            self.assertGreaterEqual(running, 2)

            held.release()
            result = harness.poll(lambda: self.app.eval("return window.__perf"), harness.PATIENCE, 0.05,
                                  "the ten calls")
        self.assertTrue(result["ok"], result)
        self.assertEqual(len(result["r"]), 10)
        for answer in result["r"]:
            self.assertIsInstance(answer, dict)
            self.assertIn(record(answer["renderer"], answer["gpu"], answer["gpu"] == "10de:2484"), expected)
        self.assertIn(self.stored(), expected)

    def test_held_queries_delay_no_other_call(self):
        # The call's outcome. The six stay held until release(): a call that settles at all settled while they
        # waited, and one queued behind them would never settle before the eval's deadline.
        settle = ("const p = %s; return await p.then(v => ({settled: true, ok: true, v}),"
                  " e => ({settled: true, ok: false, e: String(e)}))")
        with HeldMemoryFigure(self.root) as held:
            # More held queries than the pool's lane for child processes has threads: four run, two wait.
            self.app.eval("window.__held = null;"
                          "Promise.all(Array.from({length: 6}, () => __FENU__.core.invoke('perf_get')))"
                          ".then(r => { window.__held = r; }, e => { window.__held = String(e); }); return true")
            harness.poll(lambda: powershell_runs(self.session, blocked=True) >= 4, harness.PATIENCE,
                         what="four PowerShell runs held open")
            held.quick()
            # A notification (answered, or refused when no notification server is on the bus) and a quick
            # command both settle while the six wait.
            shown = self.app.eval(settle % "__FENU__.notification.notify({title: 'Ann', body: 'later'})")
            self.assertTrue(shown["settled"], shown)
            quick = self.app.eval(settle % "__FENU__.core.invoke('device_label')")
            self.assertTrue(quick["settled"] and quick["ok"], quick)
            # So does a perf_set without its argument, answered with the argument error.
            refused = self.app.eval(settle % "__FENU__.core.invoke('perf_set', {})")
            self.assertEqual((refused["settled"], refused["ok"]), (True, False), refused)
            self.assertIsNone(self.app.eval("return window.__held"), "the held queries did not wait")
            held.release()
            answers = harness.poll(lambda: self.app.eval("return window.__held"), harness.PATIENCE, 0.05,
                                   "the six queries")
        # Whole answers each (readers let through together share one memory figure, so some read none).
        self.assertIsInstance(answers, list, answers)
        whole = self.app.eval("return await __FENU__.core.invoke('perf_get')", timeout=30)
        self.assertEqual(whole["hw"]["memGb"], 15.9)
        self.assertEqual([sorted(a) for a in answers], [sorted(whole)] * 6)


if __name__ == "__main__":
    unittest.main()
