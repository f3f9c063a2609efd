"""Load from the page: ten thousand invokes of cheap granted built-ins and commands in a loop, and a hundred
overlapping perf_get calls. Every call settles, none fails, and the main process's resident memory after the
loop stays within 5 MiB of what it was after a warm-up run."""

import json
import os
import unittest

import harness
from test_perf import make_machine

# Built-ins the page's permission set grants, and commands whose work is small.
CALLS = [("plugin:app|version", {}, "0.3.20"), ("plugin:app|name", {}, "Fenu"), ("accounts_list", {}, []),
         ("__test_echo", {"n": 7}, None)]
TOTAL = 10_000
WINDOW = 25  # calls in flight at once
SLACK_KIB = 5 * 1024

# One round of `count` calls from the page, `WINDOW` at a time, cycling through the calls; answers how many
# settled, how many failed, and the first unexpected answer.
LOOP = """
const calls = %s, count = %d, inFlight = %d;
const invoke = window.__FENU__.core.invoke;
let settled = 0, failed = 0, wrong = null;
for (let i = 0; i < count; i += inFlight) {
  const batch = [];
  for (let j = i; j < Math.min(count, i + inFlight); ++j) {
    const [cmd, args, want] = calls[j %% calls.length];
    batch.push(invoke(cmd, args).then(
      (value) => {
        ++settled;
        const got = JSON.stringify(cmd === '__test_echo' ? value.payload : value);
        const expected = JSON.stringify(want === null ? args : want);
        if (got !== expected && wrong === null) wrong = {cmd, got, expected};
      },
      (error) => { ++settled; ++failed; if (wrong === null) wrong = {cmd, error: String(error)}; }));
  }
  await Promise.all(batch);
}
return {settled, failed, wrong};
"""


def vm_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


class LoadTest(unittest.TestCase):
    def test_ten_thousand_invokes_settle_without_growth(self):
        with harness.Session(tray=False) as s:
            root = os.path.join(s.dir, "machine")
            make_machine(root)
            app = s.start(harness.TEST_BINARY, ["--hidden"], env={"FENU_COMPAT_ROOT": root})
            app.wait_ready()

            def loop(count):
                return app.eval(LOOP % (json.dumps(CALLS), count, WINDOW), timeout=300)

            # Warm-up: caches, worker threads and the allocator's pools reach their working size.
            warm = loop(2_000)
            self.assertEqual(warm, {"settled": 2_000, "failed": 0, "wrong": None})
            before = vm_rss_kib(app.pid)
            result = loop(TOTAL)
            self.assertEqual(result, {"settled": TOTAL, "failed": 0, "wrong": None})
            after = vm_rss_kib(app.pid)
            print(f"load: VmRSS {before} KiB before, {after} KiB after {TOTAL} invokes "
                  f"({after - before:+d} KiB)", flush=True)
            self.assertLessEqual(after - before, SLACK_KIB, f"resident memory grew from {before} to {after} KiB")

            # A hundred perf_get calls at once: all settle, all succeed, all give the same answer.
            answers = app.eval("const invoke = window.__FENU__.core.invoke;"
                               "const all = await Promise.allSettled("
                               "  Array.from({length: 100}, () => invoke('perf_get')));"
                               "return all.map((r) => r.status === 'fulfilled' ? {ok: true, value: r.value}"
                               "                                               : {ok: false, error: String(r.reason)});",
                               timeout=300)
            self.assertEqual(len(answers), 100)
            self.assertEqual([a for a in answers if not a["ok"]], [])
            self.assertTrue(all(a["value"] == answers[0]["value"] for a in answers), "perf_get answers differ")
            self.assertEqual(app.eval("return 1 + 1", timeout=10), 2)


if __name__ == "__main__":
    unittest.main()
