"""The single-instance socket of the real program under hostile load: a flood of connections that send
nothing keeps neither a later launch nor a page call from getting through, during the flood, while its
connections are held open and after it. (What the flood costs the program's processor time is measured
by bench/instance_flood_bench.py.)"""

import collections
import contextlib
import errno
import os
import resource
import socket
import threading
import time
import unittest

import harness

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User and system time of the whole process (all its threads) so far."""
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Flood:
    """Connections to a Unix socket that send nothing, made as fast as the listener takes them, the newest
    `hold` of them kept open. `pause()` stops making new ones and keeps those open; `close()` ends it all."""

    def __init__(self, path, hold=800):
        self.path, self.hold = path, hold
        self.socks = collections.deque()
        self.made = 0
        self._making = threading.Event()
        self._making.set()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            if not self._making.is_set():
                self._making.wait(0.05)
                continue
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.setblocking(False)
            try:
                s.connect(self.path)
            except OSError as e:
                s.close()
                if e.errno not in (errno.EAGAIN, errno.EWOULDBLOCK, errno.ECONNREFUSED):
                    raise
                time.sleep(0.001)  # the listener's queue is full
                continue
            self.made += 1
            self.socks.append(s)
            if len(self.socks) > self.hold:
                self.socks.popleft().close()

    def pause(self):
        self._making.clear()

    def close(self):
        self._stop.set()
        self._making.set()
        self._thread.join(10)
        while self.socks:
            self.socks.popleft().close()


class InstanceFloodTest(unittest.TestCase):
    def setUp(self):
        # The flood keeps hundreds of connections open on this side.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))

    def assert_served(self, s, first, what):
        """A later launch is handed over (it ends with 0 once the running copy has acknowledged it), and a call
        from the page that opens a file of its own is answered."""
        later = s.start(harness.TEST_BINARY, [], control=False)
        self.assertEqual(later.wait_exit(), 0, f"{what}: {later.output()}")
        staged = first.eval("const b = new Uint8Array(8192); b[0] = 0x4d; b[1] = 0x5a;"
                            "return await __call('update_stage', b, {headers: {'X-Version': '1.0.0'}})")
        self.assertTrue(staged["ok"], f"{what}: {staged}")

    def test_a_flood_of_silent_connections_neither_spins_nor_shuts_out(self):
        # (descriptors the program may open beyond those it holds when the flood starts, what it shows)
        cases = [(200, "room to spare"), (10, "the limit close by")]
        for headroom, label in cases:
            with self.subTest(headroom=headroom), harness.Session(tray=False) as s:
                app = s.start(harness.TEST_BINARY, ["--hidden"])
                app.wait_ready()
                sock = os.path.join(s.runtime_dir, harness.IDENTIFIER + ".sock")
                limit = open_fds(app.pid) + headroom
                resource.prlimit(app.pid, resource.RLIMIT_NOFILE, (limit, limit))
                flood = Flood(sock)
                try:
                    # Past all the program keeps (16 connections) and its listening queue (64): it has been
                    # dropping connections to take new ones.
                    harness.poll(lambda: flood.made > 200, harness.PATIENCE, what="the flood under way")
                    self.assert_served(s, app, f"{label}, during the flood")
                    flood.pause()
                    self.assert_served(s, app, f"{label}, the flood held open")
                    flood.close()
                    self.assert_served(s, app, f"{label}, after the flood")
                finally:
                    flood.close()
                self.assertTrue(app.alive(), app.output())


if __name__ == "__main__":
    unittest.main(verbosity=2)
