"""The window shows the app's own origin only. A navigation elsewhere (location, link, form post, new
window) leaves the window on its page, and the other site hears nothing; a download other than the app's
own blob: and data: files (test_downloads.py) writes no file; a
document of another origin, should one get into the window, finds neither the global API object nor the
bridge function; and a huge body from a page that is not the app's own costs the program no more than its
head, while the page's other calls go on."""

import json
import os
import re
import unittest

import harness

# Each way a page may send the window elsewhere; URL stands for the address of the other site.
NAVIGATIONS = {
    "location=": "location.href = URL;",
    "location.replace": "location.replace(URL);",
    "link": "const a = document.createElement('a'); a.href = URL; document.body.append(a); a.click();",
    "link to the top frame": "const a = document.createElement('a'); a.href = URL; a.target = '_top';"
                             " document.body.append(a); a.click();",
    "form post": "const f = document.createElement('form'); f.method = 'post'; f.action = URL;"
                 " const i = document.createElement('input'); i.name = 'secret'; i.value = 'from the page';"
                 " f.append(i); document.body.append(f); f.submit();",
    "meta refresh": "const m = document.createElement('meta'); m.httpEquiv = 'refresh'; m.content = '0;url=' + URL;"
                    " document.head.append(m);",
    "new window": "window.open(URL);",
    "link to a new window": "const a = document.createElement('a'); a.href = URL; a.target = '_blank';"
                            " document.body.append(a); a.click();",
}

# Downloads a page may start: (file name it asks for, JavaScript that starts it; URL is the other site).
LINK_DOWNLOAD = ("const a = document.createElement('a'); a.href = %s; a.download = %s; document.body.append(a);"
                 " a.click();")
# (A blob: or data: file the page made is saved in the download folder: test_downloads.py.)
APP_DOWNLOADS = [
    ("x.sh", LINK_DOWNLOAD % ("'./boot.js'", "'x.sh'")),
    ("bashrc", "location.href = URL + 'attachment/bashrc';"),
]
REMOTE_DOWNLOADS = [
    ("remote.desktop", "location.href = URL + 'attachment/remote.desktop';"),
    ("remote.sh", LINK_DOWNLOAD % ("'/file/remote.sh'", "'remote.sh'")),
    ("bin", "location.href = URL + 'file/bin';"),
]

# What the test program prints when it refuses a navigation, a new window or a response, or cancels a
# download: the event after which nothing of it can still happen.
REFUSED = r"^fenu-test: (refused (navigation|new window|response)|cancelled download) "


def files_under(root):
    out = set()
    for folder, _, names in os.walk(root):
        out.update(os.path.join(folder, n) for n in names)
    return out


def written(before, after, names):
    """New files that carry one of the names, or that lie in the home folder itself or a download folder."""
    return sorted(p for p in after - before
                  if os.path.basename(p) in names or os.path.basename(os.path.dirname(p)) in ("home", "Downloads"))


def goto(app, url):
    """Sends the page to `url` and waits until the document there has loaded."""
    app.eval(f"setTimeout(() => {{ location.href = {json.dumps(url)}; }}, 0); return true")

    def there():
        try:
            return app.eval("return location.href === %s && document.readyState === 'complete'" % json.dumps(url),
                            timeout=10)
        except (harness.HarnessError, harness.JsError):
            return False  # the document it was asked of went away with the navigation
    harness.poll(there, harness.PATIENCE, 0.1, url)


class TheWindowStaysOnItsOrigin(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = harness.enter_for_class(cls, harness.remote_page())
        cls.session = harness.class_session(cls, tray=False)
        cls.app = cls.session.start(harness.TEST_BINARY, [])
        cls.app.wait_ready()

    def test_navigations_elsewhere_are_cancelled(self):
        app, site = self.app, self.site
        windows = len(app.windows())
        for name, source in NAVIGATIONS.items():
            with self.subTest(way=name):
                del site.requests[:]
                mark = len(app.lines)
                # A new window that the web view blocks by itself (opened by a script, not by the user) asks
                # for no decision; a navigation of the page that follows it is decided after it.
                then = " setTimeout(() => { location.href = URL + '?then'; }, 0);" if "new window" in name else ""
                app.eval("window.__here = %s; const URL = %s; setTimeout(() => { %s%s }, 0); return true"
                         % (json.dumps(name), json.dumps(site.url + "page.html"), source, then))
                # Refused before anything is asked of the other site.
                app.wait_for(REFUSED + re.escape(site.url + "page.html") + r"(\?then)?$", stream="out", start=mark)
                self.assertEqual(site.requests, [], "the other site was asked")
                # The same document is still shown, on the app's origin, in the one window.
                self.assertEqual(app.eval("return [location.href, window.__here, window.__ready]"),
                                 ["app://localhost/index.html", name, True])
                self.assertEqual(len(app.windows()), windows)
        self.assertEqual(app.output().count("fenu-test: window main created"), 1)

    def test_downloads_write_no_file(self):
        s, app = self.session, self.app
        before = files_under(s.dir)
        for name, source in APP_DOWNLOADS:
            with self.subTest(name=name):
                mark = len(app.lines)
                app.eval("const URL = %s; setTimeout(() => { %s }, 0); return true" % (json.dumps(self.site.url), source))
                app.wait_for(REFUSED, stream="out", start=mark)
        self.assertEqual(written(before, files_under(s.dir), {n for n, _ in APP_DOWNLOADS}), [])
        self.assertEqual(app.eval("return location.href"), "app://localhost/index.html")

    def test_a_huge_body_from_a_page_that_is_not_local_costs_only_its_head(self):
        app = self.app
        key = app.page_key()
        # 100 MiB of JSON that would take a parser gigabytes: refused on its head, from a sandboxed frame of
        # the app's page, while the page's own calls go on.
        big = "'[' + '1,'.repeat((50 << 20) - 1) + '1]'"
        peak, cpu = app.peak_memory(), app.main_thread_cpu()
        got = app.eval(harness.opaque_frame_posts(key, [("accounts_list", big)]) + """
          const pings = [];
          let done = false;
          framed.then(() => { done = true; });
          while (!done) pings.push(await __FENU__.core.invoke('plugin:app|name'));
          return [await framed, pings.length, pings.every((p) => p === 'Fenu')];
        """, timeout=180)
        refused_cpu = app.main_thread_cpu() - cpu
        growth = app.peak_memory() - peak
        [[status, answer]], pings, all_answered = got
        self.assertEqual(status, 400)
        self.assertIn("accounts_list not allowed", json.loads(answer))
        self.assertGreater(pings, 0)
        self.assertTrue(all_answered)
        # WebKit brings the body into the program before the program can answer (about two copies); a
        # parse would take gigabytes.
        self.assertLess(growth, 600 << 20)

        # What the event loop spent on it, against a call of the same size that the program takes and reads:
        # raw bytes from the app's page to a command that then refuses them.
        cpu = app.main_thread_cpu()
        taken = app.eval("""
          const r = await fetch('ipc://localhost/open_url', {method: 'POST', body: new Uint8Array(100 << 20),
            headers: {'Content-Type': 'application/octet-stream', 'X-Ipc-Key': %s}});
          return [r.status, await r.text()];
        """ % json.dumps(key), timeout=180)
        taken_cpu = app.main_thread_cpu() - cpu
        self.assertEqual(taken[0], 400)
        self.assertIn("open_url", taken[1])
        self.assertLess(refused_cpu, 2 * taken_cpu + 0.2, (refused_cpu, taken_cpu))


class ADocumentOfAnotherOrigin(unittest.TestCase):
    """The test program started with FENU_TEST_ANY_NAVIGATION=1, which lets the page go anywhere, so that a
    document of another origin gets into the window."""

    @classmethod
    def setUpClass(cls):
        cls.site = harness.enter_for_class(cls, harness.remote_page())
        cls.session = harness.class_session(cls, tray=False)
        cls.app = cls.session.start(harness.TEST_BINARY, ["--hidden"], env={"FENU_TEST_ANY_NAVIGATION": "1"})
        cls.app.wait_ready()

    def test_finds_no_api_and_can_write_no_file(self):
        s, app, site = self.session, self.app, self.site
        goto(app, site.url + "page.html")
        self.assertEqual(app.eval("""
          return [typeof window.__FENU__, typeof window.__fenuPost,
                  Object.getOwnPropertyNames(window).filter((n) => /fenu/i.test(n))];
        """), ["undefined", "undefined", []])

        before = files_under(s.dir)
        for name, source in REMOTE_DOWNLOADS:
            del site.requests[:]
            mark = len(app.lines)
            app.eval("const URL = %s; setTimeout(() => { %s }, 0); return true" % (json.dumps(site.url), source))
            harness.poll(lambda: site.requests, harness.PATIENCE, 0.05, f"the request of {name}")
            app.wait_for(REFUSED + ".*/" + re.escape(name) + "$", stream="out", start=mark)
        self.assertEqual(written(before, files_under(s.dir), {n for n, _ in REMOTE_DOWNLOADS}), [])

        # Back on the app's own page, the API is there again.
        goto(app, "app://localhost/index.html")
        self.assertEqual(app.eval("return await __FENU__.core.invoke('plugin:app|name')"), "Fenu")


if __name__ == "__main__":
    unittest.main()
