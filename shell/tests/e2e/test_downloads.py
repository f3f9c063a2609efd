"""Files the app's own page saves (a link with a download attribute on a blob: or data: address it made) in
the real program: they land in the user's download folder under a clean, free name, never over anything
that is there and never through a link; a failed one leaves nothing; the user is told through the
notification server; and a page of another origin saves nothing."""

import json
import os
import subprocess
import unittest

import harness
from test_window_origin import files_under, goto

# Starts a download from the page: (address expression, the name the page asks for).
CLICK = """
const a = document.createElement('a');
a.href = %s;
a.download = %s;
document.body.append(a);
a.click();
a.remove();
return true;
"""
BLOB = "URL.createObjectURL(new Blob([%s], {type: 'image/png'}))"


def notifications(env):
    subprocess.run(["dunstctl", "close-all"], env=env, capture_output=True, timeout=30)
    return [(summary, body) for summary, body, _ in harness.dunst_history(env)]


class AppDownloads(unittest.TestCase):
    def start(self, session, env=None):
        app = session.start(harness.TEST_BINARY, ["--hidden"], env=env)
        self.addCleanup(app.stop)
        app.wait_ready()
        return app

    def save(self, app, address, name):
        """Starts a download and waits for the program to tell how it ended; the marker's text."""
        start = len(app.output())
        app.eval(CLICK % (address, json.dumps(name)))
        return app.wait_for(r"fenu-test: download (saved|failed)", timeout=60, start=start).text

    def test_saved_into_the_download_folder_under_a_free_name(self):
        with harness.Session(tray=False) as s:
            env = harness.start_dunst(s, self)
            app = self.start(s)
            folder = os.path.join(s.home, "Downloads")  # no folder configured: made in the home folder
            outside = os.path.join(s.dir, "outside.txt")
            with open(outside, "w") as f:
                f.write("keep")
            before = files_under(s.dir)

            # (address, the name asked for, the name saved, the bytes)
            cases = [
                (BLOB % "'business card'", "fenu-ann.png", "fenu-ann.png", b"business card"),
                ("'data:text/plain,hello%20there'", "note.txt", "note.txt", b"hello there"),
                ("'data:text/plain,second'", "note.txt", "note (1).txt", b"second"),
                ("'data:text/plain,third'", "note.txt", "note (2).txt", b"third"),
                (BLOB % "'x'", "../../.config/autostart/evil.desktop", None, b"x"),
                (BLOB % "'dots'", "...hidden", "hidden.png", b"dots"),  # the web view adds the type's extension
                (BLOB % "'ctl'", "a\u0007b\u001bc.txt", None, b"ctl"),
                (BLOB % "'long'", "n" * 300 + ".png", "n" * 196 + ".png", b"long"),
                (BLOB % "'empty'", "", None, b"empty"),
            ]
            for address, asked, saved, data in cases:
                with self.subTest(name=asked[:40]):
                    marker = self.save(app, address, asked)
                    self.assertIn("download saved: ", marker)
                    path = marker.split("download saved: ", 1)[1]
                    self.assertEqual(os.path.dirname(path), folder)
                    name = os.path.basename(path)
                    if saved is not None:
                        self.assertEqual(name, saved)
                    self.assertFalse(name.startswith("."), name)
                    self.assertFalse(any(ord(c) < 0x20 for c in name), name)
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), data)
            with open(os.path.join(folder, "note.txt"), "rb") as f:
                self.assertEqual(f.read(), b"hello there")

            # A link at the destination, to a file or to nothing, is never followed nor replaced.
            os.symlink(outside, os.path.join(folder, "linked.txt"))
            os.symlink(os.path.join(s.dir, "made-through-link"), os.path.join(folder, "dangling.txt"))
            for name in ["linked.txt", "dangling.txt"]:
                with self.subTest(link=name):
                    marker = self.save(app, "'data:text/plain,new'", name)
                    self.assertTrue(marker.endswith(name.replace(".txt", " (1).txt")), marker)
            with open(outside) as f:
                self.assertEqual(f.read(), "keep")
            self.assertFalse(os.path.lexists(os.path.join(s.dir, "made-through-link")))
            self.assertTrue(os.path.islink(os.path.join(folder, "linked.txt")))

            # Nothing landed anywhere but in the folder, and no temporary file is left.
            new = files_under(s.dir) - before
            self.assertEqual([p for p in new if os.path.dirname(p) != folder and "/.local/state/" not in p
                              and "/.cache/" not in p and "/runtime/" not in p and "/tmp/" not in p], [])
            self.assertEqual([n for n in os.listdir(folder) if n.startswith(".")], [])

            # The user was told where each went.
            got = harness.poll(lambda: [n for n in notifications(env) if n[0] == "Файл сохранён"] or None, harness.PATIENCE, 0.1,
                               "the notifications")
            self.assertTrue(any("fenu-ann.png" in body and folder in body for _, body in got), got)

    def test_a_failed_download_leaves_nothing_and_is_told(self):
        with harness.Session(tray=False) as s:
            env = harness.start_dunst(s, self)
            # The folder the user configured, not made yet.
            os.makedirs(os.path.join(s.home, ".config"))
            with open(os.path.join(s.home, ".config", "user-dirs.dirs"), "w") as f:
                f.write('XDG_DOWNLOAD_DIR="$HOME/Saved files"\n')
            app = self.start(s)
            folder = os.path.join(s.home, "Saved files")
            # A blob address that names no blob: the download starts and fails.
            marker = self.save(app, "'blob:app://localhost/00000000-0000-0000-0000-000000000000'", "gone.png")
            self.assertIn("download failed: ", marker)
            self.assertEqual(sorted(os.listdir(folder)) if os.path.isdir(folder) else [], [])
            got = harness.poll(lambda: [n for n in notifications(env) if n[0] == "Файл не сохранён"] or None, harness.PATIENCE,
                               0.1, "the failure notification")
            # The configured folder takes the next one.
            marker = self.save(app, BLOB % "'ok'", "ok.png")
            self.assertEqual(marker.split("download saved: ", 1)[1], os.path.join(folder, "ok.png"))
            # A folder that cannot be: a file in its place.
            os.rename(folder, folder + ".old")
            with open(folder, "w") as f:
                f.write("a file")
            marker = self.save(app, BLOB % "'no'", "no.png")
            self.assertIn("download failed: no.png", marker)
            with open(folder) as f:
                self.assertEqual(f.read(), "a file")

    def test_a_page_of_another_origin_saves_nothing(self):
        with harness.remote_page() as site, harness.Session(tray=False) as s:
            app = self.start(s, env={"FENU_TEST_ANY_NAVIGATION": "1"})
            goto(app, site.url + "page.html")
            start = len(app.output())
            for address in [BLOB % "'remote'", "'data:text/plain,remote'"]:
                app.eval(CLICK % (address, json.dumps("remote.txt")))
            # Back on the app's page, a download of its own is the next thing the program tells of.
            goto(app, "app://localhost/index.html")
            marker = self.save(app, "'data:text/plain,own'", "own.txt")
            self.assertIn("download saved: ", marker)
            self.assertEqual([l for l in app.output()[start:] if "fenu-test: download" in l], [marker])
            self.assertEqual(sorted(os.listdir(os.path.join(s.home, "Downloads"))), ["own.txt"])


if __name__ == "__main__":
    unittest.main()
