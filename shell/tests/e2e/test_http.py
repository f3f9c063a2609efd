"""The page's http.fetch in the real program, against a loopback server: requests and responses, large and
cancelled bodies, redirects, time-outs, the URL scope, and the cookie jar across runs of the program."""

import contextlib
import json
import os
import socket
import subprocess
import sys
import unittest
import urllib.request

import harness
import test_accounts as accounts  # its helpers for programs that a relaunch started

SERVER = os.path.join(harness.SOURCE_DIR, "shell", "tests", "support", "http_server.py")
JAR = ".cookies"


class LoopbackServer:
    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, SERVER, "600"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        self.port = int(self.proc.stdout.readline())
        self.base = f"http://127.0.0.1:{self.port}"

    def close(self):
        with contextlib.suppress(Exception):
            self.proc.stdin.close()
        self.proc.stdout.close()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)


# Runs a fetch in the page and describes how it ended: the response (status, text, url, headers, body as
# text) or the error (name and message).
FETCH = """
const [url, init] = %s;
if (init && init.signalAfter !== undefined) {
  const c = new AbortController();
  setTimeout(() => c.abort(), init.signalAfter);
  init.signal = c.signal;
}
try {
  const r = await __FENU__.http.fetch(url, init);
  return { status: r.status, statusText: r.statusText, url: r.url, redirected: r.redirected, ok: r.ok,
           headers: [...r.headers], body: await r.text() };
} catch (e) {
  return { error: e.name, message: String(e.message) };
}
"""


def fetch(app, url, init=None, timeout=30):
    return app.eval(FETCH % json.dumps([url, init or {}]), timeout=timeout)


def jar_records(session):
    path = os.path.join(session.local_dir(), JAR)
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def server_json(base, path):
    with urllib.request.urlopen(base + path, timeout=30) as r:
        return json.load(r)


def held_keys(base):
    """The keys of the /hold requests that reached the server so far."""
    return server_json(base, "/hold-state")


def release(base, prefix):
    with urllib.request.urlopen(base + "/release?prefix=" + prefix, timeout=30) as r:
        r.read()


def tasks(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def resident(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise harness.HarnessError("no VmRSS")


# Starts `count` fetches of /hold in the page, kept in window[name] as promises of the body text or the
# failure.
HOLD_FETCHES = """
const [base, name, prefix, count, init] = %s;
window[name] = Array.from({length: count}, (_, i) =>
  __FENU__.http.fetch(base + '/hold?key=' + prefix + i, init || undefined)
    .then((r) => r.text(), (e) => 'failed: ' + e.name + ': ' + e.message));
return true;
"""


def hold_fetches(app, base, name, prefix, count, init=None):
    app.eval(HOLD_FETCHES % json.dumps([base, name, prefix, count, init]))


class HttpFetchTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = LoopbackServer()
        try:
            # A session whose start fails has torn itself down; one whose program fails is torn down here.
            cls.session = harness.Session(tray=False).__enter__()
            try:
                cls.app = cls.session.start(harness.TEST_BINARY, ["--hidden"])
                cls.app.wait_ready()
            except BaseException:
                cls.session.close()
                raise
        except BaseException:
            cls.server.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.session.__exit__(None, None, None)
        cls.server.close()

    def test_request_with_method_headers_and_body(self):
        base = self.server.base
        r = fetch(self.app, base + "/echo?q=1", {"method": "put", "headers": {"X-Custom": "one two"}, "body": "hello"})
        self.assertEqual((r["status"], r["statusText"], r["url"], r["ok"]), (200, "OK", base + "/echo?q=1", True), r)
        self.assertIn(["x-test", "yes"], r["headers"])
        echo = json.loads(r["body"])
        self.assertEqual((echo["method"], echo["path"], echo["body"]), ("PUT", "/echo?q=1", "hello"))
        self.assertEqual(echo["headers"]["x-custom"], "one two")
        self.assertEqual(echo["headers"]["content-type"], "text/plain;charset=UTF-8")

        # Every kind of body arrives as its bytes, with the content type it implies.
        bodies = [
            ("JSON.stringify({a: [1, 'é']})", '{"a":[1,"é"]}'.encode(), "text/plain;charset=UTF-8"),
            ("new Uint8Array([0, 1, 255, 10])", b"\x00\x01\xff\n", None),
            ("new Uint16Array([0x4241]).buffer", b"AB", None),
            ("new Uint8Array([9, 8, 7, 6]).subarray(1, 3)", b"\x08\x07", None),
            ("new Blob(['blob body'], {type: 'text/x-blob'})", b"blob body", "text/x-blob"),
            ("new URLSearchParams({a: '1 2', b: 'ü'})", b"a=1+2&b=%C3%BC", "application/x-www-form-urlencoded;charset=UTF-8"),
            ("''", b"", "text/plain;charset=UTF-8"),
        ]
        for expr, expected, content_type in bodies:
            with self.subTest(body=expr):
                out = self.app.eval(f"""
                    const r = await __FENU__.http.fetch({json.dumps(base + '/echo')}, {{method: 'POST', body: {expr}}});
                    return JSON.parse(await r.text());""")
                self.assertEqual(out["body"].encode("latin-1"), expected)
                self.assertEqual(out["headers"].get("content-type"), content_type)
                self.assertEqual(out["headers"].get("content-length"), str(len(expected)))
        # FormData goes as multipart with its boundary in the content type.
        out = self.app.eval(f"""
            const f = new FormData(); f.append('field', 'value');
            const r = await __FENU__.http.fetch({json.dumps(base + '/echo')}, {{method: 'POST', body: f}});
            return JSON.parse(await r.text());""")
        self.assertTrue(out["headers"]["content-type"].startswith("multipart/form-data; boundary="), out)
        self.assertIn('name="field"\r\n\r\nvalue', out["body"])

        # Status, reason and repeated headers as the server sent them; a body-less status has no body.
        r = fetch(self.app, base + "/respond?status=418&reason=Short+and+stout&h=X-Two:a&h=X-Two:b&body=tea")
        self.assertEqual((r["status"], r["statusText"], r["ok"], r["body"]), (418, "Short and stout", False, "tea"), r)
        self.assertIn(["x-two", "a, b"], r["headers"])
        r = fetch(self.app, base + "/respond?status=204")
        self.assertEqual((r["status"], r["body"]), (204, ""), r)
        r = fetch(self.app, base + "/echo", {"method": "HEAD"})
        self.assertEqual((r["status"], r["body"]), (200, ""), r)
        # A Request object carries its own method, headers and body.
        out = self.app.eval(f"""
            const req = new Request({json.dumps(base + '/echo')}, {{method: 'PATCH', headers: {{'X-R': '1'}}, body: 'req'}});
            return JSON.parse(await (await __FENU__.http.fetch(req)).text());""")
        self.assertEqual((out["method"], out["body"], out["headers"]["x-r"]), ("PATCH", "req", "1"))
        # A GET with a body is refused before anything is sent, as the web's fetch does.
        r = fetch(self.app, base + "/echo", {"method": "GET", "body": "x"})
        self.assertEqual(r["error"], "TypeError", r)

    def test_large_body_arrives_in_chunks(self):
        size = 64 << 20
        out = self.app.eval(f"""
            const r = await __FENU__.http.fetch({json.dumps(self.server.base + '/big?size=' + str(size))});
            const reader = r.body.getReader();
            let total = 0, chunks = 0, wrong = 0;
            for (;;) {{
              const {{ done, value }} = await reader.read();
              if (done) break;
              for (let i = 0; i < value.length; i += 4093) if (value[i] !== ((total + i) & 255)) wrong++;
              total += value.length;
              chunks++;
            }}
            return {{ total, chunks, wrong, type: r.headers.get('content-type') }};""", timeout=240)
        self.assertEqual(out["total"], size)
        self.assertGreater(out["chunks"], 1)
        self.assertEqual(out["wrong"], 0)
        # The same body as a whole.
        out = self.app.eval(f"""
            const r = await __FENU__.http.fetch({json.dumps(self.server.base + '/big?size=' + str(size))});
            const b = new Uint8Array(await r.arrayBuffer());
            let wrong = 0;
            for (let i = 0; i < b.length; i += 4093) if (b[i] !== (i & 255)) wrong++;
            return {{ n: b.length, wrong, last: b[b.length - 1] }};""", timeout=240)
        self.assertEqual(out, {"n": size, "wrong": 0, "last": (size - 1) & 255})

    def test_whole_body_readers(self):
        base = json.dumps(self.server.base)
        out = self.app.eval(f"""
            const f = (path, init) => __FENU__.http.fetch({base} + path, init);
            const settle = (p) => p.then((v) => ['ok', v], (e) => ['error', e.name]);
            const out = {{}};
            // Without a length (chunked) and with one.
            out.chunked = (await (await f('/stream?chunks=3')).text()).length;
            const echo = await f('/echo', {{ method: 'POST', body: 'hi' }});
            out.json = (await echo.json()).body;
            out.usedAfter = echo.bodyUsed;
            out.second = await settle(echo.text());
            const blob = await (await f('/echo')).blob();
            out.blob = [blob.type, blob.size > 0];
            // A body announced longer than a first chunk, read straight into place.
            out.sized = (await (await f('/big?size=3000000')).arrayBuffer()).byteLength;
            // A clone reads the same bytes as its original.
            const r = await f('/big?size=100000');
            const c = r.clone();
            const [a, b] = await Promise.all([r.arrayBuffer(), c.arrayBuffer()]);
            out.clone = [a.byteLength, b.byteLength, new Uint8Array(a)[99999], new Uint8Array(b)[99999]];
            // A body read by its stream is used: the whole-body readers refuse it.
            const s = await f('/big?size=10');
            await s.body.getReader().read();
            out.afterStream = await settle(s.arrayBuffer());
            // An abort while the whole body is on its way ends the read with the abort.
            const ctl = new AbortController();
            const slow = await f('/stream?chunks=40', {{ signal: ctl.signal }});
            setTimeout(() => ctl.abort(), 200);
            out.aborted = await settle(slow.text());
            return out;""", timeout=60)
        self.assertEqual(out["chunked"], 3 * 1024)
        self.assertEqual(out["json"], "hi")
        self.assertTrue(out["usedAfter"])
        self.assertEqual(out["second"], ["error", "TypeError"])
        self.assertEqual(out["blob"], ["application/json", True])
        self.assertEqual(out["sized"], 3000000)
        self.assertEqual(out["clone"], [100000, 100000, 99999 & 255, 99999 & 255])
        self.assertEqual(out["afterStream"], ["error", "TypeError"])
        self.assertEqual(out["aborted"], ["error", "AbortError"])

    def test_cancelled_request_and_cancelled_body(self):
        base = self.server.base
        # Aborted while the server holds it: the page gets an AbortError, not the answer that never comes.
        r = fetch(self.app, base + "/hold?key=abort-while-held", {"signalAfter": 200})
        self.assertEqual(r["error"], "AbortError", r)
        release(base, "abort-while-held")
        # Aborted before it starts.
        r = self.app.eval(f"""
            const c = new AbortController(); c.abort();
            try {{ await __FENU__.http.fetch({json.dumps(base + '/echo')}, {{signal: c.signal}}); return 'sent'; }}
            catch (e) {{ return e.name; }}""")
        self.assertEqual(r, "AbortError")
        # Aborted while the body streams: the reader fails with the abort, and nothing of it stays behind.
        out = self.app.eval(f"""
            const c = new AbortController();
            const r = await __FENU__.http.fetch({json.dumps(base + '/stream?chunks=200')}, {{signal: c.signal}});
            const reader = r.body.getReader();
            const first = await reader.read();
            c.abort();
            try {{ for (;;) {{ const x = await reader.read(); if (x.done) return 'ended'; }} }}
            catch (e) {{ return [first.value.length > 0, e.name]; }}""")
        self.assertEqual(out, [True, "AbortError"])
        # The page cancels a body it does not want.
        out = self.app.eval(f"""
            const r = await __FENU__.http.fetch({json.dumps(base + '/stream?chunks=200')});
            const reader = r.body.getReader();
            await reader.read();
            await reader.cancel();
            return 'cancelled';""")
        self.assertEqual(out, "cancelled")
        # The client goes on working afterwards.
        self.assertEqual(fetch(self.app, base + "/echo")["status"], 200)

    def test_a_request_named_by_the_page(self):
        # The page may name a request; a name in use, or one that is no id, is refused and nothing is sent.
        url = json.dumps(self.server.base + "/echo")
        out = self.app.eval(f"""
            const inv = __FENU__.core.invoke;
            const settle = (p) => p.then((v) => ['ok', v], (e) => ['error', e]);
            const d = (rid) => ({{ url: {url}, method: 'GET', headers: [], redirect: 'follow', send: true, rid }});
            const rid = 4503599627370000;
            const made = await settle(inv('plugin:http|fetch', d(rid)));
            const again = await settle(inv('plugin:http|fetch', d(rid)));
            const head = await inv('plugin:http|fetch_send', {{ rid }});
            await inv('plugin:http|fetch_cancel_body', {{ rid }});
            return [made, again, await settle(inv('plugin:http|fetch', d('x'))),
                    await settle(inv('plugin:http|fetch', d(0))), head.status];""")
        self.assertEqual(out[0], ["ok", 4503599627370000])
        self.assertEqual(out[1], ["error", "request id 4503599627370000 is in use"])
        self.assertEqual(out[2][0], "error")
        self.assertIn("rid", out[2][1])
        self.assertEqual(out[3], ["error", "invalid request id 0"])
        self.assertEqual(out[4], 200)

    def test_held_requests_leave_room_and_waiting_ones_keep_their_time_outs(self):
        base, app = self.server.base, self.app
        # Twelve long polls held by the one host: a quick request to it is answered all the same.
        hold_fetches(app, base, "__polls", "poll-", 12)
        harness.poll(lambda: len([k for k in held_keys(base) if k.startswith("poll-")]) == 12, harness.PATIENCE,
                     what="twelve polls at the server")
        self.assertEqual(fetch(app, base + "/echo")["status"], 200)
        release(base, "poll-")
        self.assertEqual(app.eval("return await Promise.all(window.__polls)", timeout=60),
                         [f"poll-{i}" for i in range(12)])

        # Every slot held: one more waits in line. Aborted, or out of time, it fails there and is never sent.
        limit = 32
        hold_fetches(app, base, "__full", "full-", limit)
        harness.poll(lambda: len([k for k in held_keys(base) if k.startswith("full-")]) == limit, harness.PATIENCE,
                     what="every slot held")
        out = app.eval("""
            const base = %s;
            const c = new AbortController();
            const aborted = __FENU__.http.fetch(base + '/hold?key=queued-aborted', {signal: c.signal})
              .then(() => 'sent', (e) => e.name);
            const timed = __FENU__.http.fetch(base + '/hold?key=queued-timed', {timeout: 300})
              .then(() => 'sent', (e) => [e.name, e.message]);
            window.__patient = __FENU__.http.fetch(base + '/hold?key=queued-patient').then((r) => r.text());
            const t = await timed;
            c.abort();
            return [t, await aborted];
        """ % json.dumps(base), timeout=60)
        self.assertEqual(out[0][0], "TypeError", out)
        self.assertIn("imeout", out[0][1])
        self.assertEqual(out[1], "AbortError")
        release(base, "full-")
        release(base, "queued-")
        self.assertEqual(app.eval("return await window.__patient", timeout=60), "queued-patient")
        app.eval("return await Promise.all(window.__full)", timeout=60)
        # The patient one went out after the other two would have: they never did.
        seen = held_keys(base)
        self.assertNotIn("queued-aborted", seen)
        self.assertNotIn("queued-timed", seen)

    def test_threads_and_files_stay_bounded_however_many_requests_are_held(self):
        base, app = self.server.base, self.app
        self.assertEqual(fetch(app, base + "/echo")["status"], 200)
        threads_before, fds_before = tasks(app.pid), descriptors(app.pid)
        count, limit = 1500, 32
        hold_fetches(app, base, "__many", "many-", count)
        harness.poll(lambda: len([k for k in held_keys(base) if k.startswith("many-")]) >= limit, harness.PATIENCE,
                     what="the first requests at the server")
        threads, fds = tasks(app.pid) - threads_before, descriptors(app.pid) - fds_before
        print(f"{count} held requests: {threads} more threads, {fds} more descriptors", flush=True)
        self.assertLessEqual(threads, 3)
        self.assertLessEqual(fds, limit + 8)
        # Let go, every one is answered in turn.
        release(base, "many-")
        bodies = app.eval("return await Promise.all(window.__many)", timeout=300)
        self.assertEqual(bodies, [f"many-{i}" for i in range(count)])
        self.assertEqual(len([k for k in held_keys(base) if k.startswith("many-")]), count)

    def test_unread_bodies_are_held_within_a_bound_and_let_go(self):
        base, app = self.server.base, self.app
        count, size, limit = 100, 10 << 20, 32
        before = resident(app.pid)
        # A hundred large responses whose bodies the page never reads: as many as there are slots get their
        # heads, the rest wait.
        app.eval("""
            const [url, count] = %s;
            window.__unread = [];
            window.__unreadDone = Array.from({length: count}, () =>
              __FENU__.http.fetch(url).then((r) => { window.__unread.push(r); }));
            return true;""" % json.dumps([base + f"/big?size={size}", count]))
        harness.poll(lambda: app.eval("return window.__unread.length", timeout=30) >= limit, 120, 0.1,
                     "the heads of the first responses")
        # Their transfers pause once their buffers are full: the page is given the server's bytes no faster
        # than it reads them. What stays is a few MiB a response, nowhere near their 10 MiB.
        settled = []

        def steady():
            settled.append(resident(app.pid))
            return len(settled) > 5 and max(settled[-5:]) - min(settled[-5:]) < (4 << 20)
        harness.poll(steady, 120, 0.2, "the program's memory to settle")
        grown = settled[-1] - before
        print(f"{limit} unread bodies of {size >> 20} MiB: {grown >> 20} MiB more resident", flush=True)
        self.assertLess(grown, limit * (8 << 20))
        self.assertEqual(app.eval("return window.__unread.length"), limit)
        # Dropped by the page, they let the waiting ones through, until every one has come.
        app.eval("""
            const count = %d;
            let dropped = 0;
            while (dropped < count) {
              while (window.__unread.length) { await window.__unread.shift().body.cancel(); dropped++; }
              await new Promise((r) => setTimeout(r, 20));
            }
            await Promise.all(window.__unreadDone);
            return true;""" % count, timeout=300)
        self.assertEqual(fetch(app, base + "/echo")["status"], 200)

    def test_a_reload_lets_go_of_what_the_page_held(self):
        base, app = self.server.base, self.app
        limit = 32
        # Every slot taken by an unread body and by a held request; then the page reloads.
        app.eval("""
            const [url, count] = %s;
            window.__kept = [];
            for (let i = 0; i < count; i++) __FENU__.http.fetch(url).then((r) => window.__kept.push(r));
            return true;""" % json.dumps([base + f"/big?size={10 << 20}", limit // 2]))
        hold_fetches(app, base, "__reloaded", "reloaded-", limit // 2)
        harness.poll(lambda: len([k for k in held_keys(base) if k.startswith("reloaded-")]) == limit // 2, harness.PATIENCE,
                     what="the held requests")
        harness.poll(lambda: app.eval("return window.__kept.length", timeout=30) == limit // 2, harness.PATIENCE, 0.1,
                     "the unread heads")
        # The new document's module marks it ready; the old one no longer counts.
        app.eval("window.__ready = false; setTimeout(() => location.reload(), 0); return true")
        app.wait_ready(60)
        # The new page's request goes out at once: nothing of the old page holds a slot.
        r = fetch(app, base + "/echo")
        self.assertEqual(r.get("status"), 200, r)
        release(base, "reloaded-")

    def test_redirects_and_time_outs(self):
        base = self.server.base
        r = fetch(self.app, base + "/redirect?status=303&to=/echo", {"method": "POST", "body": "x"})
        self.assertEqual((r["status"], r["url"], r["redirected"]), (200, base + "/echo", True), r)
        self.assertEqual(json.loads(r["body"])["method"], "GET")
        r = fetch(self.app, base + "/redirect?status=307&to=/echo", {"method": "POST", "body": "kept"})
        self.assertEqual((json.loads(r["body"])["method"], json.loads(r["body"])["body"]), ("POST", "kept"))
        r = fetch(self.app, base + "/redirect?to=/echo", {"redirect": "manual"})
        self.assertEqual((r["status"], r["redirected"]), (302, False), r)
        self.assertIn(["location", "/echo"], r["headers"])
        r = fetch(self.app, base + "/redirect?to=/echo", {"redirect": "error"})
        self.assertEqual((r["error"], r["message"]), ("TypeError", "unexpected redirect"), r)

        # A time-out ends a request the server holds.
        r = fetch(self.app, base + "/hold?key=timed-out", {"timeout": 300})
        self.assertEqual(r["error"], "TypeError", r)
        self.assertIn("imeout", r["message"])
        release(base, "timed-out")

    def test_addresses_outside_the_scope_are_refused_unsent(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        listener.setblocking(False)
        port = listener.getsockname()[1]
        try:
            for url in ["file:///etc/passwd", f"ftp://127.0.0.1:{port}/x", "data:text/plain,hi",
                        f"gopher://127.0.0.1:{port}/", "app://localhost/index.html"]:
                with self.subTest(url=url):
                    r = fetch(self.app, url)
                    self.assertEqual(r.get("error"), "TypeError", r)
                    self.assertEqual(r["message"], "url not allowed on the configured scope: " + url)
            # Nothing reached the listener: a request sent to it after the refused ones is the first it takes.
            probe = socket.create_connection(("127.0.0.1", port), timeout=30)
            try:
                listener.setblocking(True)
                listener.settimeout(30)
                accepted, peer = listener.accept()
                accepted.close()
                self.assertEqual(peer, probe.getsockname())
            finally:
                probe.close()
        finally:
            listener.close()
        # Plain http and an explicit port are in the scope (the loopback server is both).
        self.assertEqual(fetch(self.app, self.server.base + "/echo")["status"], 200)


class CookieJarTest(unittest.TestCase):
    def setUp(self):
        self.server = LoopbackServer()

    def tearDown(self):
        self.server.close()

    def test_cookies_are_kept_written_and_loaded_by_the_next_run(self):
        base = self.server.base
        with harness.Session(tray=False) as s:
            app = s.start(harness.TEST_BINARY, ["--hidden"])
            app.wait_ready()
            self.assertEqual(fetch(app, base + "/set-cookie?session=abc")["status"], 200)
            self.assertEqual(fetch(app, base + "/cookies")["body"], "session=abc")
            # Written in the background while the program runs, readable by its owner only.
            records = harness.poll(lambda: [c for c in (jar_records(s) or []) if c.get("name") == "session"], harness.PATIENCE,
                                   what="the jar on disk")
            self.assertEqual((records[0]["value"], records[0]["domain"]), ("abc", "127.0.0.1"))
            self.assertEqual(os.stat(os.path.join(s.local_dir(), JAR)).st_mode & 0o777, 0o600)
            # A cookie stored just before the orderly exit is written by the exit.
            self.assertEqual(fetch(app, base + "/set-cookie?late=1")["status"], 200)
            # The process may be gone before the answer comes back.
            with contextlib.suppress(harness.HarnessError):
                app.eval("__FENU__.core.invoke('__test_exit', {code: 0}); return true", timeout=5)
            self.assertEqual(app.wait_exit(), 0)
            names = sorted(c["name"] for c in jar_records(s))
            self.assertEqual(names, ["late", "session"])

            again = s.start(harness.TEST_BINARY, ["--hidden"])
            again.wait_ready()
            self.assertEqual(sorted(fetch(again, base + "/cookies")["body"].split("; ")), ["late=1", "session=abc"])

    def test_switching_accounts_swaps_the_cookies_the_client_sends(self):
        base = self.server.base
        cookies = lambda page: page.eval(FETCH % json.dumps([base + "/cookies", {}]))["body"]

        def set_cookie(page, value):
            # The account commands that follow at once take the client's jar, whether or not it is on disk yet.
            self.assertEqual(page.eval(FETCH % json.dumps([base + "/set-cookie?sid=" + value, {}]))["status"], 200)

        with harness.Session(tray=False) as s:
            first = s.start(harness.TEST_BINARY, ["--hidden"])
            first.wait_ready()
            set_cookie(first, "A")
            self.assertTrue(accounts.call(first, "account_remember", {"id": "a", "username": "Ann"})["ok"])
            # A new account: the program that starts in its place sends no cookie.
            accounts.call_and_leave(first, "account_add_new")
            self.assertEqual(first.wait_exit(), 0)
            programs = lambda: set(s.pids_with_token(exe=harness.TEST_BINARY))
            second_pid = harness.poll(lambda: next(iter(programs() - {first.pid}), None), harness.PATIENCE,
                                      what="the relaunched program")
            harness.poll(lambda: s.windows(pid=second_pid, name="Fenu"), harness.PATIENCE, 0.02, "its window")
            second = accounts.Page(first.control_path)
            try:
                second.wait_ready()
                self.assertEqual(cookies(second), "")
                set_cookie(second, "B")
                self.assertEqual(cookies(second), "sid=B")
                self.assertTrue(accounts.call(second, "account_remember", {"id": "b", "username": "Bob"})["ok"])
                accounts.call_and_leave(second, "account_switch", {"id": "a"})
                harness.poll(lambda: accounts.ended(second_pid), harness.PATIENCE, 0.02, "the second program to end")
            finally:
                second.close()
            third_pid = harness.poll(lambda: next(iter(programs() - {first.pid, second_pid}), None), harness.PATIENCE,
                                     what="the program started for a")
            # Its control socket is there once its window is.
            harness.poll(lambda: s.windows(pid=third_pid, name="Fenu"), harness.PATIENCE, 0.02, "its window")
            third = accounts.Page(first.control_path)
            try:
                third.wait_ready()
                self.assertEqual(cookies(third), "sid=A")
            finally:
                third.close()

    def test_a_jar_text_that_is_no_jar_starts_empty(self):
        base = self.server.base
        with harness.Session(tray=False) as s:
            os.makedirs(s.local_dir(), exist_ok=True)
            for text in ["not a jar", '{"name": "x"}', "[1, 2]", "\xff\xfe"]:
                with self.subTest(text=text):
                    with open(os.path.join(s.local_dir(), JAR), "w", encoding="latin-1") as f:
                        f.write(text)
                    app = s.start(harness.TEST_BINARY, ["--hidden"])
                    try:
                        app.wait_ready()
                        self.assertEqual(fetch(app, base + "/cookies")["body"], "")
                        self.assertEqual(fetch(app, base + "/set-cookie?fresh=1")["status"], 200)
                        self.assertEqual(fetch(app, base + "/cookies")["body"], "fresh=1")
                    finally:
                        app.stop()

    def test_a_jar_that_cannot_be_opened_ends_start_up(self):
        with harness.Session(tray=False) as s:
            os.makedirs(os.path.join(s.local_dir(), JAR))
            app = s.start(harness.TEST_BINARY, ["--hidden"])
            line = app.wait_for(r"failed to run Fenu", stream="err")
            self.assertIn(JAR, line.text)
            self.assertNotEqual(app.wait_exit(), 0)
            self.assertEqual(app.windows("Fenu"), [])


if __name__ == "__main__":
    unittest.main()
