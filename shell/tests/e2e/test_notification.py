"""The page's notification member in the real program: permission answers, notifications that reach a real
notification server (dunst) on the session's private bus with their title and body, and a clear error for
what the desktop cannot do."""

import json
import subprocess
import unittest

import harness

CALL = """
try { return { ok: true, value: await __FENU__.notification[%s](...%s) }; }
catch (e) { return { ok: false, error: String(e) }; }
"""


def call(app, name, *args):
    return app.eval(CALL % (json.dumps(name), json.dumps(list(args))), timeout=harness.PATIENCE)


class NotificationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = harness.class_session(cls, tray=False)
        cls.app = cls.session.start(harness.TEST_BINARY, ["--hidden"])
        cls.app.wait_ready()

    def dunst(self):
        return harness.start_dunst(self.session, self)

    def history(self, env):
        return harness.dunst_history(env)

    def test_permission_is_granted_on_the_desktop(self):
        cases = [("isPermissionGranted", True), ("permissionState", "granted"), ("requestPermission", "granted"),
                 ("checkPermissions", {"display": "granted"}), ("getPending", [])]
        for name, expected in cases:
            with self.subTest(name=name):
                self.assertEqual(call(self.app, name), {"ok": True, "value": expected})

    def test_notifications_reach_the_notification_server(self):
        env = self.dunst()
        self.assertEqual(call(self.app, "notify", {"title": "Ann", "body": "see you at 5"}), {"ok": True, "value": None})
        self.assertEqual(call(self.app, "show", "Only a title")["ok"], True)
        self.assertEqual(call(self.app, "batch", [{"title": "One", "body": "first"}, {"title": "Two", "body": "second"}]),
                         {"ok": True, "value": None})
        # dunst shows only a few at a time; closing them moves them to its history, where they can be read.
        def arrived():
            subprocess.run(["dunstctl", "close-all"], env=env, capture_output=True, timeout=10)
            got = self.history(env)
            return got if len(got) >= 4 else None
        got = harness.poll(arrived, harness.PATIENCE, 0.1, "the notifications in dunst's history")
        self.assertEqual(sorted((s, b) for s, b, _ in got),
                         [("Ann", "see you at 5"), ("One", "first"), ("Only a title", ""), ("Two", "second")])
        self.assertEqual({a for _, _, a in got}, {"Fenu"})

        # One with an id of the page's own is active until it is cancelled.
        self.assertTrue(call(self.app, "notify", {"id": 7, "title": "Seven", "body": "b"})["ok"])
        active = call(self.app, "getActive")["value"]
        self.assertIn({"id": 7, "title": "Seven", "body": "b"}, active)
        self.assertTrue(call(self.app, "cancel", [7])["ok"])
        self.assertNotIn(7, [a["id"] for a in call(self.app, "getActive")["value"]])

    def test_what_the_desktop_cannot_do_is_an_error_naming_the_operation(self):
        for name, args, key in [("createChannel", [{"id": "c", "name": "C"}], "create_channel"),
                                ("listChannels", [], "list_channels"),
                                ("registerActionTypes", [[]], "register_action_types"),
                                ("registerListener", ["actionPerformed", 1], "register_listener")]:
            with self.subTest(name=name):
                r = call(self.app, name, *args)
                self.assertFalse(r["ok"])
                self.assertIn(f"plugin:notification|{key} is not available on this host", r["error"])
        r = call(self.app, "notify", {"body": 3})
        self.assertFalse(r["ok"])


if __name__ == "__main__":
    unittest.main()
