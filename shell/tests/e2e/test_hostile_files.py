"""Hostile files and arguments against the real program: settings and a store nested half a million levels
deep, installer paths that only look prepared, and a program folder whose name holds a quotation mark."""

import os
import shutil
import stat
import unittest

import harness

DEFAULT_MARKER = r"^fenu-test: hardware acceleration default$"


def nested(depth):
    return "[" * depth + "]" * depth


def executable(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IEXEC)


class HostileFiles(unittest.TestCase):
    def test_deep_nesting_makes_a_file_invalid_instead_of_ending_the_program(self):
        # About 1.2 MB each, under a key that the readers skip: the program starts with the default
        # renderer (the file's "cpu" is not taken) and the store reads as empty.
        deep = nested(600_000)
        with harness.Session(tray=False) as s:
            s.write_shell_settings('{"renderer":"cpu","x":' + deep + "}")
            with open(os.path.join(s.data_dir(), "accounts.json"), "w") as f:
                f.write('{"current":"a","accounts":[["a","ann"]],"x":' + deep + "}")
            app = s.start(harness.TEST_BINARY, ["--hidden"])
            app.wait_for(DEFAULT_MARKER, stream="out")
            app.wait_ready()
            self.assertEqual(app.eval("return await __call('accounts_list', {})"), {"ok": True, "value": []})
            self.assertEqual(app.eval("return await __call('account_remember', {id: 'b', username: 'bob'})"),
                             {"ok": True, "value": None})
            listed = app.eval("return await __call('accounts_list', {})")
            self.assertEqual([a["id"] for a in listed["value"]], ["b"], listed)
            self.assertTrue(app.alive(), app.output())

    def test_update_install_starts_only_a_regular_file_that_update_stage_left(self):
        with harness.Session(tray=False) as s:
            app = s.start(harness.TEST_BINARY, ["--hidden"])
            app.wait_ready()
            staged = app.eval("""
                const bytes = new Uint8Array(4096); bytes[0] = 0x4d; bytes[1] = 0x5a;
                return await __call('update_stage', bytes, {headers: {'x-version': '1.2.3'}});
            """)
            self.assertTrue(staged["ok"], staged)
            folder = os.path.dirname(staged["value"])
            ran = os.path.join(s.home, "ran.txt")
            program = '#!/bin/sh\necho "$0" >> "' + ran + '"\n'
            executable(os.path.join(folder, "notes.sh"), program)
            outside = os.path.join(s.home, "outside.exe")
            executable(outside, program)
            os.symlink(outside, os.path.join(folder, "x.exe"))

            not_prepared = "this file was not prepared by the app"
            # (path, expected error; None: refused with the standard argument error)
            cases = [
                (os.path.join(folder, "notes.sh") + "\0.exe", None),
                (os.path.join(folder, "x.exe"), not_prepared),
            ]
            for path, error in cases:
                with self.subTest(path=path):
                    answer = app.eval("return await __call('update_install', {path: %s})" % harness.json.dumps(path))
                    self.assertFalse(answer["ok"], answer)
                    if error is None:
                        self.assertIn("`path`", answer["error"])
                        self.assertIn("`update_install`", answer["error"])
                    else:
                        self.assertEqual(answer["error"], error)
            # Then a file that does lie in the folder as an installer: it runs, and the program ends in
            # order after it. Nothing of the refused ones ran, before it or since.
            self.assertTrue(app.alive(), app.output())
            installer = os.path.join(folder, "Fenu_9.9_x64-setup.exe")
            executable(installer, program)
            answer = app.eval("return await __call('update_install', {path: %s})" % harness.json.dumps(installer))
            self.assertEqual(answer, {"ok": True, "value": None})
            self.assertEqual(app.wait_exit(), 0, app.output())
            harness.poll(lambda: os.path.exists(ran) and open(ran).read().endswith("\n"), harness.PATIENCE, 0.05,
                         "the installer's run")
            self.assertEqual(open(ran).read(), installer + "\n")

    def test_a_program_folder_holding_a_quotation_mark_gets_no_start_up_entry(self):
        # No Windows command line can name such a program (its program part ends at the next quotation
        # mark), so writing one would start another program at sign-in.
        with harness.Session(tray=False) as s:
            folder = os.path.join(s.home, 'my"app')
            os.makedirs(folder)
            copy = shutil.copy2(harness.TEST_BINARY, os.path.join(folder, "fenu-test"))
            env = {"PATH": os.path.join(harness.BINARY_DIR, "compat") + ":" + os.environ.get("PATH", "/usr/bin:/bin")}
            app = s.start(copy, ["--hidden"], env=env)
            app.wait_ready()
            answer = app.eval("return await __call('background_set', {enabled: true})")
            self.assertEqual(answer, {"ok": False, "error": "could not write the start-up entry"})
            autostart = os.path.join(s.env()["XDG_CONFIG_HOME"], "autostart")
            self.assertEqual(os.listdir(autostart) if os.path.isdir(autostart) else [], [])
            self.assertEqual(app.eval("return await __call('background_get', {})"), {"ok": True, "value": False})


if __name__ == "__main__":
    unittest.main()
