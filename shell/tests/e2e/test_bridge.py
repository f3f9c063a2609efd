"""The page bridge, driven from the test front end in the real web view: answers, refusals, raw bodies,
data channels, the channel key and the origin check. Every call must settle."""

import contextlib
import json
import os
import shutil
import unittest

import harness

# Runs in the page: settles every call of `calls` ([cmd, args, options]) and reports how each settled.
SETTLE_ALL = """
const calls = %s;
const out = await Promise.all(calls.map(([cmd, args, options]) =>
  __FENU__.core.invoke(cmd, args, options).then(v => ({ok: true, value: v}), e => ({ok: false, error: e}))));
return out;
"""


class BridgeTest(unittest.TestCase):
    """Calls carried by the web-process extension that lies beside the program."""
    CARRIER = "bridge call by user message"
    OTHER = None

    @classmethod
    def binary(cls, session):
        return harness.TEST_BINARY

    @classmethod
    def setUpClass(cls):
        cls.session = harness.class_session(cls, tray=False)
        cls.app = cls.session.start(cls.binary(cls.session), ["--hidden"])
        cls.app.wait_ready()

    def settle(self, calls):
        return self.app.eval(SETTLE_ALL % json.dumps(calls))

    def test_answers_and_errors_reach_the_page_as_data(self):
        # (call, expected ok, check of the value or error)
        cases = [
            (["__test_echo", {"a": [1, "x"], "b": None}, {}], True,
             lambda v: v["payload"] == {"a": [1, "x"], "b": None} and v["window"] == "main"),
            (["__test_echo", {"q": 1}, {"headers": {"x-version": "1.2.3"}}], True,
             lambda v: {k.lower(): x for k, x in v["headers"].items()}.get("x-version") == "1.2.3"),
            (["no_such_command", {}, {}], False, lambda e: e == "command no_such_command not found"),
            # letter case counts: the dispatcher's own command with a capital letter is unknown
            (["Perf_relaunch", {}, {}], False, lambda e: e == "command Perf_relaunch not found"),
            (["plugin:window|close", {}, {}], False, lambda e: isinstance(e, str) and "plugin:window|close" in e),
            (["plugin:nothing|here", {}, {}], False, lambda e: isinstance(e, str) and "plugin:nothing|here" in e),
            (["plugin:__channel|fetch", {"id": 12345}, {}], False, lambda e: e == "unknown channel 12345"),
        ]
        results = self.settle([c for c, _, _ in cases])
        self.assertEqual(len(results), len(cases))
        for (call, ok, check), got in zip(cases, results):
            with self.subTest(call=call[0]):
                self.assertEqual(got["ok"], ok, got)
                self.assertTrue(check(got["value"] if ok else got["error"]), got)

    def test_calls_take_their_carrier(self):
        self.assertEqual(self.app.eval("return await __FENU__.core.invoke('plugin:app|name')"), "Fenu")
        self.app.wait_for(self.CARRIER, timeout=harness.PATIENCE)
        if self.OTHER:
            self.assertFalse([l for l in self.app.output() if self.OTHER in l])
        # The extension's function is the core script's alone.
        self.assertEqual(self.app.eval("return typeof window.__fenuPost"), "undefined")

    def test_the_key_never_reaches_the_call(self):
        got = self.app.eval("return await __FENU__.core.invoke('__test_echo', {})")
        self.assertNotIn("x-ipc-key", {k.lower() for k in got["headers"]})

    def test_raw_bodies_round_trip_as_bytes(self):
        # Sizes around the read step of the scheme handler, around the answers that go through the shared
        # answer area (64 KiB to 4 MiB), and a large body; each byte checked.
        got = self.app.eval("""
          const out = [];
          for (const size of [0, 1, 255, 65535, 65536, (1 << 20) - 1, (1 << 20), (1 << 20) + 1, 4 << 20,
                              (4 << 20) + 1, 32 * 1024 * 1024]) {
            const b = new Uint8Array(size);
            for (let i = 0; i < size; i++) b[i] = (i * 7 + 3) & 255;
            const r = await __FENU__.core.invoke('__test_echo', b);
            let same = r instanceof Uint8Array && r.length === size;
            for (let i = 0; same && i < size; i++) same = r[i] === b[i];
            out.push([size, same]);
          }
          // A view into a larger buffer sends only its own bytes; an ArrayBuffer goes raw too.
          const big = new Uint8Array([9, 8, 7, 6, 5]);
          const view = await __FENU__.core.invoke('__test_echo', big.subarray(1, 4));
          const buf = await __FENU__.core.invoke('__test_echo', new Uint8Array([1, 2]).buffer);
          out.push(['view', Array.from(view).join(',') === '8,7,6']);
          out.push(['buffer', Array.from(buf).join(',') === '1,2']);
          // Large answers at once: one may take the area, the others come in their messages; none is mixed up.
          const many = await Promise.all([1, 2, 3, 4, 5, 6].map(async (k) => {
            const b = new Uint8Array(300000).fill(k);
            const r = await __FENU__.core.invoke('__test_echo', b);
            return r.length === b.length && r.every((x) => x === k);
          }));
          out.push(['parallel', many.every(Boolean)]);
          // An answer may be read into the caller's own array.
          const into = new Uint8Array(200000);
          const r = await __FENU__.core.invoke('__test_echo', new Uint8Array(100000).fill(4), { into });
          out.push(['into', r.length === 100000 && r[99999] === 4]);
          return out;
        """, timeout=120)
        for size, same in got:
            with self.subTest(size=size):
                self.assertTrue(same)

    def test_json_arguments_have_a_bound_and_raw_bytes_none(self):
        # A JSON string argument of n characters is n + 2 bytes of JSON. At the bound the call runs; one byte
        # more is refused before anything runs; a refused command is refused as such, whatever its size.
        got = self.app.eval("""
          const settle = (p) => p.then((v) => ({ok: true, value: v}), (e) => ({ok: false, error: e}));
          const at = await settle(__FENU__.core.invoke('__test_echo', 'x'.repeat((16 << 20) - 2)));
          return [
            at.ok && at.value.payload.length === (16 << 20) - 2,
            await settle(__FENU__.core.invoke('__test_echo', 'x'.repeat((16 << 20) - 1))),
            await settle(__FENU__.core.invoke('plugin:app|exit', 'x'.repeat(32 << 20))),
            (await __FENU__.core.invoke('__test_echo', new Uint8Array((16 << 20) + 1))).length,
          ];
        """, timeout=120)
        self.assertEqual(got[0], True)
        self.assertEqual(got[1], {"ok": False, "error": "the arguments of __test_echo are larger than 16 MiB"})
        self.assertFalse(got[2]["ok"])
        self.assertIn("plugin:app|exit not allowed", got[2]["error"])
        self.assertEqual(got[3], (16 << 20) + 1)
        self.assertTrue(self.app.alive())

    def test_a_call_without_the_channel_key_is_refused(self):
        # The bare scheme without the key, a wrong key, and a GET: refused, and nothing reaches the command
        # (the stream command would open a channel and answer its id).
        got = self.app.eval("""
          const post = (headers) => fetch('ipc://localhost/__test_echo', {method: 'POST', body: '{}', headers})
            .then(async r => [r.status, await r.text()]);
          return [
            await post({'Content-Type': 'application/json'}),
            await post({'Content-Type': 'application/json', 'X-Ipc-Key': 'not-the-key'}),
            await post({'Content-Type': 'application/json', 'X-Ipc-Key': ''}),
            await fetch('ipc://localhost/__test_stream').then(async r => [r.status, await r.text()]),
          ];
        """)
        self.assertEqual(got[0], [400, '"the call carries no valid channel key"'])
        self.assertEqual(got[1], [400, '"the call carries no valid channel key"'])
        self.assertEqual(got[2], [400, '"the call carries no valid channel key"'])
        self.assertEqual(got[3], [400, '"the bridge takes POST calls only"'])

    def test_channels_stream_bytes_in_order_to_the_end_or_the_error(self):
        got = self.app.eval("""
          const read = async (args) => {
            const id = await __FENU__.core.invoke('__test_stream', args);
            const bytes = [];
            try {
              for (;;) {
                const c = await __FENU__.core.readChannel(id);
                if (c === null) return {bytes, end: 'end'};
                bytes.push(...c);
              }
            } catch (e) { return {bytes, end: e}; }
          };
          return [await read({chunks: 300, size: 1000}), await read({chunks: 2, size: 2, fail: 'broken pipe'}),
                  await read({chunks: 0, size: 1})];
        """, timeout=60)
        many, failed, empty = got
        self.assertEqual(many["end"], "end")
        self.assertEqual(len(many["bytes"]), 300 * 1000)
        self.assertEqual(many["bytes"][::1000], [i % 256 for i in range(300)])
        self.assertEqual(failed, {"bytes": [0, 0, 1, 1], "end": "broken pipe"})
        self.assertEqual(empty, {"bytes": [], "end": "end"})

    def test_many_parallel_calls_all_settle(self):
        calls = [["__test_echo", {"i": i}, {}] if i % 2 else ["missing_" + str(i), {}, {}] for i in range(200)]
        results = self.settle(calls)
        self.assertEqual(len(results), 200)
        for i, r in enumerate(results):
            if i % 2:
                self.assertEqual(r, {"ok": True, "value": r["value"]})
                self.assertEqual(r["value"]["payload"], {"i": i})
            else:
                self.assertEqual(r, {"ok": False, "error": f"command missing_{i} not found"})

    def test_the_api_object_is_there_before_page_scripts_and_cannot_be_replaced(self):
        got = self.app.eval("""
          const before = window.__FENU__;
          try { window.__FENU__ = {}; } catch (e) {}
          try { window.__FENU__.core = {}; } catch (e) {}
          return [window.__bootSawApi, window.__FENU__ === before, typeof window.__FENU__.core.invoke];
        """)
        self.assertEqual(got, [True, True, "function"])


class RemotePageTest(unittest.TestCase):
    def test_a_remote_page_is_refused_but_its_calls_settle(self):
        # A page of another origin in the window (the test switch lets the window go there), with the key
        # of the app's page: every call of it is refused over the scheme, and none of them runs.
        with harness.remote_page() as site, harness.Session(tray=False) as s:
            app = s.start(harness.TEST_BINARY, ["--hidden"], env={"FENU_TEST_ANY_NAVIGATION": "1"})
            app.wait_ready()
            key = app.page_key()
            with contextlib.suppress(harness.HarnessError, harness.JsError):
                app.eval(f"location.href = {site.url!r}; return true", timeout=5)

            def on_remote():
                try:
                    return app.eval("return location.href", timeout=10) == site.url
                except (harness.HarnessError, harness.JsError):
                    return False
            harness.poll(on_remote, harness.PATIENCE, 0.1, "the remote page")
            got = app.eval("""
              const post = (cmd) => fetch('ipc://localhost/' + encodeURIComponent(cmd), {method: 'POST', body: '{}',
                  headers: {'Content-Type': 'application/json', 'X-Ipc-Key': %s}})
                .then(async (r) => [r.status, await r.text()]);
              return [await post('__test_echo'), await post('perf_relaunch'), await post('plugin:window|is_visible')];
            """ % json.dumps(key))
            for status, answer in got:
                self.assertEqual(status, 400)
                self.assertIn("not allowed", json.loads(answer))
            # perf_relaunch never ran: the same process still runs.
            self.assertTrue(app.alive())


class BridgeOverTheSchemeTest(BridgeTest):
    """The same calls from a program without the extension beside it: the page falls back to the bridge
    scheme."""
    CARRIER = "bridge call by the scheme"
    OTHER = "bridge call by user message"

    @classmethod
    def binary(cls, session):
        alone = os.path.join(session.dir, "alone")
        os.makedirs(alone, exist_ok=True)
        return shutil.copy2(harness.TEST_BINARY, os.path.join(alone, os.path.basename(harness.TEST_BINARY)))


if __name__ == "__main__":
    unittest.main()
