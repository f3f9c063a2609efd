"""The device label, links, start with the system and update commands called from the page, with this
host's stand-ins for reg and rundll32 beside the program and a recording opener first on the search path."""

import os
import stat
import unittest

import harness


def read(path):
    with open(path) as f:
        return f.read()


class CommandsFromThePage(unittest.TestCase):
    def test_label_links_start_up_entry_and_update(self):
        with harness.Session(tray=False) as s:
            opener_dir = os.path.join(s.home, "bin")
            os.makedirs(opener_dir)
            log = os.path.join(s.home, "opened.txt")
            opener = os.path.join(opener_dir, "xdg-open")
            with open(opener, "w") as f:
                f.write('#!/bin/sh\nprintf "%s\\n" "$#" "$1" >> "' + log + '"\n')
            os.chmod(opener, os.stat(opener).st_mode | stat.S_IEXEC)
            env = {"PATH": opener_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin")}
            app = s.start(harness.TEST_BINARY, ["--hidden"], env=env)
            app.wait_ready()

            label = app.eval("return await __call('device_label', {})")
            self.assertTrue(label["ok"], label)
            self.assertIsInstance(label["value"], str)
            self.assertTrue(0 < len(label["value"]) <= 80, label)

            link = "https://example.com/a?b=1&c='x';d=\"y\""
            opened = app.eval("return await __call('open_url', {url: %s})" % harness.json.dumps(link))
            self.assertEqual(opened, {"ok": True, "value": None})
            harness.poll(lambda: os.path.exists(log) and read(log).count("\n") >= 2, 10, 0.05, "the opener")
            self.assertEqual(read(log), "1\n" + link + "\n")
            refused = app.eval("return await __call('open_url', {url: 'http://example.com/'})")
            self.assertEqual(refused, {"ok": False, "error": "only https links can be opened"})

            self.assertEqual(app.eval("return await __call('background_get', {})"), {"ok": True, "value": False})
            self.assertEqual(app.eval("return await __call('background_set', {enabled: true})"),
                             {"ok": True, "value": True})
            entry = os.path.join(s.env()["XDG_CONFIG_HOME"], "autostart", "Fenu.desktop")
            text = read(entry)
            self.assertIn("--hidden", text)
            self.assertIn(os.path.realpath(harness.TEST_BINARY), text)
            self.assertEqual(app.eval("return await __call('background_get', {})"), {"ok": True, "value": True})
            self.assertEqual(app.eval("return await __call('background_set', {enabled: false})"),
                             {"ok": True, "value": False})
            self.assertFalse(os.path.exists(entry))

            # A 300 MiB installer from the page, as raw bytes with its version in a header.
            staged = app.eval("""
                const bytes = new Uint8Array(300 * 1024 * 1024);
                bytes[0] = 0x4d; bytes[1] = 0x5a; bytes[bytes.length - 1] = 7;
                return await __call('update_stage', bytes, {headers: {'X-Version': '1.2.3'}});
            """, timeout=120)
            self.assertTrue(staged["ok"], staged)
            path = staged["value"]
            self.assertEqual(os.path.basename(path), "Fenu_1.2.3_x64-setup.exe")
            self.assertEqual(os.path.getsize(path), 300 * 1024 * 1024)
            with open(path, "rb") as f:
                self.assertEqual(f.read(2), b"MZ")
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode) & 0o077, 0)
            # A Windows installer cannot start here: the start's error, and the program keeps running.
            installed = app.eval("return await __call('update_install', {path: %s})" % harness.json.dumps(path))
            self.assertFalse(installed["ok"], installed)
            self.assertNotEqual(installed["error"], "this file was not prepared by the app")
            other = app.eval("return await __call('update_install', {path: '/etc/passwd'})")
            self.assertEqual(other, {"ok": False, "error": "this file was not prepared by the app"})
            self.assertEqual(app.eval("return await __call('device_label', {})")["ok"], True)
            self.assertIsNone(app.proc.poll())


if __name__ == "__main__":
    unittest.main()
