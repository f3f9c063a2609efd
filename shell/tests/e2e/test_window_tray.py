"""The main window, the tray icon and a second launch, on the real program under Xvfb with openbox and
trayer: the hidden switch, closing only hides, the tray's clicks and menu, one running copy per user."""

import json
import os
import re
import signal
import unittest

import harness

BINARY = harness.BINARY if os.path.exists(harness.BINARY) else harness.TEST_BINARY
TRAY_CLASS = re.escape(harness.IDENTIFIER) + r"\.tray"
SHOT_DIR = os.path.join(harness.BINARY_DIR, "screenshots")


def start(s, args=()):
    return s.start(BINARY, list(args), control=False)


def main_window(app, timeout=harness.PATIENCE):
    wid, _ = app.wait_window("Fenu", timeout=timeout)
    return wid


def net_wm_state(s, wid):
    return s.x("xprop", "-id", str(wid), "_NET_WM_STATE").stdout


def shown_and_focused(s, wid):
    return s.is_viewable(wid) and "_NET_WM_STATE_HIDDEN" not in net_wm_state(s, wid) and s.active_window() == wid


def wait_shown(s, wid, timeout=harness.PATIENCE):
    harness.poll(lambda: shown_and_focused(s, wid), timeout, what="the window shown and focused")


def wait_hidden(s, wid, timeout=harness.PATIENCE):
    harness.poll(lambda: not s.is_viewable(wid), timeout, what="the window hidden")


def parent_of(s, wid):
    m = re.search(r"Parent window id: (0x[0-9a-f]+)", s.x("xwininfo", "-children", "-id", str(wid)).stdout)
    return int(m.group(1), 16) if m else None


def tray_icon(s, app, timeout=harness.PATIENCE):
    """The tray icon's window, once trayer holds it as an embedded child and shows it."""
    def embedded():
        found = s.x("xdotool", "search", "--all", "--pid", str(app.pid), "--class", TRAY_CLASS).stdout.split()
        trayer = {int(w) for w in s.x("xdotool", "search", "--class", "trayer").stdout.split()}
        for w in map(int, found):
            p, hops = parent_of(s, w), 0
            while p and hops < 8:
                if p in trayer:
                    return w if s.is_viewable(w) else None
                p, hops = parent_of(s, p), hops + 1
        return None
    return harness.poll(embedded, timeout, what="the tray icon embedded in trayer")


def point_at(s, wid):
    info = s.x("xwininfo", "-id", str(wid)).stdout
    x = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", info).group(1))
    y = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", info).group(1))
    w, h = s.window_geometry(wid)
    s.x("xdotool", "mousemove", str(x + w // 2), str(y + h // 2))


def click(s, wid, button):
    point_at(s, wid)
    s.x("xdotool", "click", str(button))


def open_menus(s, app):
    menus = []
    for w in s.x("xdotool", "search", "--onlyvisible", "--pid", str(app.pid), "--name", ".*").stdout.split():
        if "_NET_WM_WINDOW_TYPE_POPUP_MENU" in s.x("xprop", "-id", w, "_NET_WM_WINDOW_TYPE").stdout:
            menus.append(int(w))
    return menus


def handled(app, kind, button, start, count=1):
    """Waits until the test program has handled `count` tray button presses or releases ("press",
    "release") of the button since output line `start`: after that, whatever the click would do is done."""
    for _ in range(count):
        start = app.lines.index(app.wait_for(rf"^fenu-test: tray {kind} {button}$", stream="out", start=start)) + 1


def choose_from_tray_menu(s, app, icon, position):
    click(s, icon, 3)
    harness.poll(lambda: open_menus(s, app), harness.PATIENCE, what="the tray menu")
    s.x("xdotool", "key", *(["Down"] * position), "Return")
    harness.poll(lambda: not open_menus(s, app), harness.PATIENCE, what="the tray menu to close")


def screenshot_when_painted(s, wid, path):
    """The whole screen, once the page has drawn more than a plain background (or after 15 s anyway)."""
    def painted():
        r = s.x("import", "-window", str(wid), "-format", "%k", "info:", timeout=30)
        return r.returncode == 0 and r.stdout.strip().isdigit() and int(r.stdout.strip()) > 16
    try:
        harness.poll(painted, 15, 0.2, "the page drawn")
    except harness.HarnessError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    s.screenshot(path)




class HiddenSwitchTest(unittest.TestCase):
    def test_only_the_exact_switch_starts_hidden(self):
        cases = [
            ([], True),
            (["--hidden"], False),
            (["--other", "--hidden"], False),
            (["--HIDDEN"], True),
            (["--hidden=1"], True),
            (["-hidden"], True),
            (["--hidden "], True),
        ]
        with harness.Session() as s:
            for args, shown in cases:
                with self.subTest(args=args):
                    app = start(s, args)
                    wid = main_window(app)
                    tray_icon(s, app)
                    if shown:
                        wait_shown(s, wid)
                        if not args:
                            screenshot_when_painted(s, wid, os.path.join(SHOT_DIR, "window_tray.png"))
                    else:
                        # The window exists from the start; it stays unmapped while the program runs on. It
                        # would have been shown before the tray icon was made, which is there now.
                        self.assertTrue(app.alive(), app.output())
                        self.assertFalse(s.is_viewable(wid))
                    app.stop()
                    app.wait_exit()


class WindowAndTrayTest(unittest.TestCase):
    def test_the_tray_as_the_user_gets_it(self):
        # The test program reports what the tray's widgets hold; the menu's items in order, with the ids
        # that choosing them hands to the program (the clicks below choose them by position).
        with harness.Session() as s:
            app = s.start(harness.TEST_BINARY, ["--hidden"], control=False)
            seen = json.loads(app.wait_for(r"^fenu-test: tray ", stream="out").text.split(" ", 2)[2])
            self.assertEqual(seen, {"tooltip": "Fenu", "image": [32, 32],
                                    "items": [["open", "Открыть Fenu"], ["quit", "Выйти"]]})
            tray_icon(s, app)

    def test_close_hides_and_the_tray_brings_the_window_back(self):
        # The test program, which tells when it has handled a press or a release on the tray icon.
        with harness.Session() as s:
            app = s.start(harness.TEST_BINARY, [], control=False)
            wid = main_window(app)
            wait_shown(s, wid)
            icon = tray_icon(s, app)

            # The window manager's close (its close button's request) and its Alt+F4 only hide the window.
            for close in (["wmctrl", "-i", "-c", hex(wid)], ["xdotool", "key", "alt+F4"]):
                with self.subTest(close=close[0]):
                    wait_shown(s, wid)
                    s.x(*close)
                    wait_hidden(s, wid)
                    self.assertEqual(app.windows("Fenu"), [wid])
                    # A left click brings it back when the button is released, and opens no menu.
                    point_at(s, icon)
                    mark = len(app.lines)
                    s.x("xdotool", "mousedown", "1")
                    handled(app, "press", 1, mark)
                    self.assertFalse(s.is_viewable(wid), "shown on the press already")
                    s.x("xdotool", "mouseup", "1")
                    wait_shown(s, wid)
                    handled(app, "release", 1, mark)
                    self.assertEqual(open_menus(s, app), [])
                    # Still the same process: the close did not end it.
                    self.assertTrue(app.alive(), app.output())

            # A right click opens the menu and leaves the window as it was.
            s.x("wmctrl", "-i", "-c", hex(wid))
            wait_hidden(s, wid)
            click(s, icon, 3)
            harness.poll(lambda: open_menus(s, app), harness.PATIENCE, what="the tray menu")
            self.assertFalse(s.is_viewable(wid))
            s.x("xdotool", "key", "Escape")
            harness.poll(lambda: not open_menus(s, app), harness.PATIENCE, what="the tray menu to close")
            self.assertFalse(s.is_viewable(wid))

            # A middle click does nothing; each release of a left double click shows the window, no menu.
            mark = len(app.lines)
            click(s, icon, 2)
            handled(app, "release", 2, mark)
            self.assertEqual(open_menus(s, app), [])
            self.assertFalse(s.is_viewable(wid))
            mark = len(app.lines)
            s.x("xdotool", "click", "--repeat", "2", "--delay", "60", "1")
            wait_shown(s, wid)
            handled(app, "release", 1, mark, count=2)
            self.assertEqual(open_menus(s, app), [])

            s.x("wmctrl", "-i", "-c", hex(wid))
            wait_hidden(s, wid)
            # "Открыть Fenu" shows the window, also when it was minimized.
            choose_from_tray_menu(s, app, icon, 1)
            wait_shown(s, wid)
            s.x("xdotool", "windowminimize", str(wid))
            harness.poll(lambda: "_NET_WM_STATE_HIDDEN" in net_wm_state(s, wid), harness.PATIENCE, what="the window minimized")
            choose_from_tray_menu(s, app, icon, 1)
            wait_shown(s, wid)

            # "Выйти" is the orderly exit with code 0.
            choose_from_tray_menu(s, app, icon, 2)
            self.assertEqual(app.wait_exit(), 0)


class SecondLaunchTest(unittest.TestCase):
    def test_a_second_launch_brings_the_running_window_forward(self):
        with harness.Session() as s:
            first = start(s, ["--hidden"])
            wid = main_window(first)
            tray_icon(s, first)
            # (how the window is left before the second launch, the second launch's arguments); every case
            # leaves the window shown for the next.
            cases = [("hidden", []), ("minimized", []), ("hidden", ["--hidden"]), ("minimized", ["--hidden"]),
                     ("shown", ["--other"])]
            for state, args in cases:
                with self.subTest(state=state, args=args):
                    if state == "hidden" and s.is_viewable(wid):
                        s.x("wmctrl", "-i", "-c", hex(wid))
                        wait_hidden(s, wid)
                    elif state == "minimized":
                        s.x("xdotool", "windowminimize", str(wid))
                        harness.poll(lambda: "_NET_WM_STATE_HIDDEN" in net_wm_state(s, wid), harness.PATIENCE,
                                     what="the window minimized")
                    second = start(s, args)
                    self.assertEqual(second.wait_exit(), 0, second.output())
                    wait_shown(s, wid)
                    self.assertEqual(second.windows(), [], "the second process made a window of its own")
                    self.assertTrue(first.alive())
                    self.assertEqual(first.windows("Fenu"), [wid])

    def test_a_launch_during_the_first_ones_start_is_not_lost(self):
        # Two launches at once, one hidden: whichever becomes the running copy, its window ends up shown,
        # also when the other's launch arrives while the hidden one is still starting.
        for _ in range(3):
            with harness.Session() as s:
                apps = [start(s, ["--hidden"]), start(s)]
                (ended,) = harness.poll(lambda: [a for a in apps if not a.alive()], harness.PATIENCE, 0.05, "one launch to end")
                self.assertEqual(ended.proc.returncode, 0, ended.output())
                (running,) = [a for a in apps if a is not ended]
                wait_shown(s, main_window(running))

    def test_a_killed_first_instance_leaves_the_next_launch_first(self):
        with harness.Session() as s:
            first = start(s, ["--hidden"])
            main_window(first)
            tray_icon(s, first)
            os.kill(first.pid, signal.SIGKILL)
            first.wait_exit()
            sock = os.path.join(s.runtime_dir, harness.IDENTIFIER + ".sock")
            self.assertTrue(os.path.exists(sock), "a killed process leaves its socket behind")
            again = start(s)
            wid = main_window(again)
            wait_shown(s, wid)
            tray_icon(s, again)
            self.assertTrue(again.alive(), again.output())

    def test_ten_launches_at_once_leave_one_running(self):
        with harness.Session() as s:
            apps = [start(s) for _ in range(10)]
            ended = harness.poll(lambda: [a for a in apps if not a.alive()] if sum(not a.alive() for a in apps) >= 9
                                 else None, harness.PATIENCE, 0.05, "nine of the ten to end")
            self.assertEqual(len(ended), 9)
            for a in ended:
                self.assertEqual(a.proc.returncode, 0, a.output())
            (running,) = [a for a in apps if a.alive()]
            wid = main_window(running)
            wait_shown(s, wid)
            self.assertTrue(running.alive(), running.output())
            self.assertEqual([a for a in apps if a.windows("Fenu")], [running])


if __name__ == "__main__":
    unittest.main(verbosity=2)
