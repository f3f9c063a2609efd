"""The page's permission set in the real window: granted built-in calls answer, the rest are refused with an
error naming the key, and a page that is not the app's own is refused everything. Every call settles."""

import json
import os
import sys
import struct
import unittest
import zlib

import harness

# Runs one call in the page and reports how it settled; a call that does not settle in time shows as such.
CALL = """
const settle = (p) => Promise.race([
  p.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error })),
  new Promise((r) => setTimeout(() => r({ ok: null }), 60000)),
]);
return await settle(window.__FENU__.core.invoke(%s, %s));
"""


def call(app, key, args=None):
    return app.eval(CALL % (json.dumps(key), json.dumps(args or {})), timeout=harness.PATIENCE)


def png(width, height):
    """A PNG of the given size, each pixel (x, y, 7, 255)."""
    rows = b"".join(b"\0" + b"".join(bytes((x, y, 7, 255)) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class PermissionsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = harness.class_session(cls)
        cls.app = cls.session.start(harness.TEST_BINARY, [])
        cls.app.wait_ready()

    def test_1_granted_calls_answer(self):
        s, app = self.session, self.app
        cases = [
            ("plugin:app|name", {}, "Fenu"),
            ("plugin:app|version", {}, "0.3.20"),
            ("plugin:app|identifier", {}, "app.fenu.desktop"),
            ("plugin:window|title", {}, "Fenu"),
            ("plugin:window|is_visible", {}, True),
            ("plugin:window|get_all_windows", {}, ["main"]),
            ("plugin:path|resolve_directory", {"directory": "app_data"}, s.data_dir()),
            ("plugin:path|resolve_directory", {"directory": "app_local_data", "path": "a/b"},
             os.path.join(s.local_dir(), "a", "b")),
            # The page's own cache folder stays the cache, apart from the program's local data.
            ("plugin:path|resolve_directory", {"directory": "app_cache"},
             os.path.join(s.env()["XDG_CACHE_HOME"], harness.IDENTIFIER)),
            ("plugin:path|join", {"paths": ["a", "b/../c"]}, "a/c"),
        ]
        for key, args, expected in cases:
            with self.subTest(key=key, args=args):
                self.assertEqual(call(app, key, args), {"ok": True, "value": expected})
        size = call(app, "plugin:window|inner_size")
        self.assertEqual(size, {"ok": True, "value": {"width": 1280, "height": 820}})

    def test_2_toggle_maximize_is_the_one_granted_change(self):
        app = self.app
        self.assertEqual(call(app, "plugin:window|is_maximized")["value"], False)
        self.assertEqual(call(app, "plugin:window|internal_toggle_maximize")["ok"], True)
        harness.poll(lambda: call(app, "plugin:window|is_maximized")["value"] is True, harness.PATIENCE, 0.1, "the maximized window")
        self.assertEqual(call(app, "plugin:window|internal_toggle_maximize")["ok"], True)
        # Restored: no longer maximized, and back at its size (which may arrive a little later).
        harness.poll(lambda: call(app, "plugin:window|is_maximized")["value"] is False and
                     call(app, "plugin:window|inner_size")["value"] == {"width": 1280, "height": 820},
                     harness.PATIENCE, 0.1, "the restored window")

    def test_3_refused_calls_name_their_key(self):
        app = self.app
        for key, args in [("plugin:window|close", {}), ("plugin:window|set_size", {"value": {"width": 10, "height": 10}}),
                          ("plugin:app|exit", {"code": 3}), ("plugin:webview|create_webview_window", {"label": "x"}),
                          ("plugin:window|hide", {}), ("plugin:nosuch|op", {})]:
            with self.subTest(key=key):
                got = call(app, key, args)
                self.assertIs(got["ok"], False)
                self.assertIn(key, got["error"])
                self.assertIn("not allowed", got["error"])
        # Nothing of them happened: the process runs and its window is still shown at its size.
        self.assertTrue(app.alive())
        self.assertEqual(call(app, "plugin:window|is_visible")["value"], True)
        self.assertEqual(call(app, "plugin:window|inner_size")["value"], {"width": 1280, "height": 820})

    def test_4_events_reach_the_page(self):
        got = self.app.eval("""
          const seen = [];
          const ev = window.__FENU__.event;
          const stop = await ev.listen('check:ping', (e) => seen.push(e.payload));
          const aimed = await ev.listen('check:ping', (e) => seen.push(['aimed', e.payload]), { target: 'other' });
          await ev.emit('check:ping', { text: 'one\\u2028</script>' });
          await ev.emitTo('main', 'check:ping', 2);
          await ev.emitTo('other', 'check:ping', 3);
          const wait = async (n) => { for (let i = 0; i < 250 && seen.length < n; i++) await new Promise((r) => setTimeout(r, 20)); };
          await wait(4);
          await stop();
          await aimed();
          await ev.emit('check:ping', 4);
          await new Promise((r) => setTimeout(r, 300));
          let bad;
          try { await ev.emit('bad name', 1); } catch (e) { bad = e; }
          return { seen, bad };
        """)
        self.assertEqual(got["seen"], [{"text": "one\u2028</script>"}, ["aimed", {"text": "one\u2028</script>"}], 2,
                                       ["aimed", 3]])
        self.assertIn("event", got["bad"])

    def test_4b_images_decode_and_close(self):
        s, app = self.session, self.app
        path = os.path.join(s.dir, "picture.png")
        data = png(3, 2)
        with open(path, "wb") as f:
            f.write(data)
        from_path = call(app, "plugin:image|from_path", {"path": path})
        from_bytes = call(app, "plugin:image|from_bytes", {"bytes": list(data)})
        for made in (from_path, from_bytes):
            self.assertIs(made["ok"], True, made)
            self.assertEqual(call(app, "plugin:image|size", {"rid": made["value"]}),
                             {"ok": True, "value": {"width": 3, "height": 2}})
        pixels = app.eval("return Array.from(await window.__FENU__.core.invoke('plugin:image|rgba', { rid: %d }))"
                          % from_bytes["value"])
        self.assertEqual(pixels, [v for y in range(2) for x in range(3) for v in (x, y, 7, 255)])
        self.assertEqual(call(app, "plugin:resources|close", {"rid": from_path["value"]})["ok"], True)
        self.assertIs(call(app, "plugin:image|size", {"rid": from_path["value"]})["ok"], False)
        for args in ({"path": path + ".missing"}, {"path": __file__}):
            self.assertIs(call(app, "plugin:image|from_path", args)["ok"], False)
        self.assertIs(call(app, "plugin:image|from_bytes", {"bytes": [1, 2, 3]})["ok"], False)

    def test_5_a_page_that_is_not_local_is_refused_everything(self):
        # A sandboxed frame of the app's page has an opaque origin: with the page's key, every call of it is
        # refused, the granted ones as well.
        app = self.app
        keys = ["plugin:app|version", "plugin:window|is_maximized", "plugin:window|internal_toggle_maximize",
                "plugin:event|emit", "plugin:path|join", "plugin:http|fetch", "plugin:notification|is_permission_granted",
                "plugin:window|close", "accounts_list", "device_label", "__test_echo", "no_such_command"]
        args = json.dumps(json.dumps({"event": "x", "paths": ["a"]}))
        got = app.eval(harness.opaque_frame_posts(app.page_key(), [(k, args) for k in keys]) + "return await framed;")
        for key, (status, answer) in zip(keys, got):
            with self.subTest(key=key):
                self.assertEqual(status, 400)
                self.assertIn(key, json.loads(answer))
                self.assertIn("not allowed", json.loads(answer))
        self.assertEqual(call(app, "plugin:window|is_maximized")["value"], False)
        self.assertEqual(self.app.output().count("fenu-test: window main created"), 1)

if __name__ == "__main__":
    unittest.main(verbosity=2)
