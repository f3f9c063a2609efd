#!/usr/bin/env python3
"""The page bridge's round trip against the bare custom-scheme round trip of the same web view.

Both programs run side by side with the same embedded page. The shell (its test build) runs scripts in its
page through the control socket; the baseline (`fenu-bench-baseline --bridge`) takes them line by line on
standard input. Every figure is timed in the page with performance.now(), and the two programs alternate round
by round; each number is the median of the rounds.

- small calls: N calls of `plugin:app|version` through `__FENU__.core.invoke`, one after the other, against N
  POSTs of the same shape (JSON body, the key header, the answer read and parsed) to the baseline's `ipc`
  scheme, which answers a fixed small JSON body at once.
- a 64 MiB raw body: one invoke of `__test_echo` with a 64 MiB Uint8Array (the bytes come back as they went),
  against one POST of the same bytes to the baseline's scheme, which reads the body and sends it back.

- a refused 100 MiB JSON body: a POST on the bridge scheme of 100 MiB of JSON (a list of numbers) to a
  command the page may not call (`plugin:app|exit`), with the page's key, which the shell refuses on the
  call's head, against the same POST to the baseline's scheme, which reads the body and answers at once.

- staging 300 MiB: `update_stage` with a 300 MiB Uint8Array and its `X-Version` header, which checks the bytes
  and writes them into the update folder, against the same POST taken by the baseline's scheme (the body read,
  a small answer) plus cp writing a 300 MiB file from the page cache into the same file system, timed here.

Usage: bridge_bench.py SHELL BASELINE [ROUNDS]   (needs an X display: run.sh starts Xvfb)
"""
import json
import os
import queue
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from startup_bench import stop_group as stop

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "shell", "tests", "e2e"))
import harness  # noqa: E402  (the page-key script is the e2e tests' own)

CALLS = 200
BIG = 64 << 20
TIMEOUT = 60.0
KEY = "0" * 64

SHELL_SMALL = f"""
const call = () => __FENU__.core.invoke('plugin:app|version');
await call();
const t0 = performance.now();
for (let i = 0; i < {CALLS}; i++) await call();
return performance.now() - t0;
"""

BASE_SMALL = f"""
const call = async () => {{
  const headers = new Headers();
  headers.set('Content-Type', 'application/json');
  headers.set('X-Ipc-Key', '{KEY}');
  const r = await fetch('ipc://localhost/' + encodeURIComponent('plugin:app|version'),
                        {{ method: 'POST', body: JSON.stringify({{}}), headers }});
  const text = await r.text();
  if (!r.ok) throw new Error('status ' + r.status);
  return JSON.parse(text);
}};
await call();
const t0 = performance.now();
for (let i = 0; i < {CALLS}; i++) await call();
return performance.now() - t0;
"""

BIG_BODY = f"""
if (!window.__benchBody) {{ window.__benchBody = new Uint8Array({BIG}); for (let i = 0; i < {BIG}; i += 4096) window.__benchBody[i] = i >> 12; }}
const body = window.__benchBody;
"""

SHELL_BIG = BIG_BODY + f"""
const t0 = performance.now();
const back = await __FENU__.core.invoke('__test_echo', body);
const dt = performance.now() - t0;
if (back.length !== {BIG} || back[4096 * 77] !== 77) throw new Error('wrong bytes back');
return dt;
"""

BASE_BIG = BIG_BODY + f"""
const t0 = performance.now();
const headers = new Headers();
headers.set('Content-Type', 'application/octet-stream');
headers.set('X-Ipc-Key', '{KEY}');
const r = await fetch('ipc://localhost/' + encodeURIComponent('__test_echo'), {{ method: 'POST', body, headers }});
const back = new Uint8Array(await r.arrayBuffer());
const dt = performance.now() - t0;
if (back.length !== {BIG} || back[4096 * 77] !== 77) throw new Error('wrong bytes back');
return dt;
"""


STAGE = 300 << 20
STAGE_BODY = f"""
if (!window.__stageBody) {{ window.__stageBody = new Uint8Array({STAGE}); window.__stageBody[0] = 0x4d; window.__stageBody[1] = 0x5a; }}
const body = window.__stageBody;
"""

SHELL_STAGE = STAGE_BODY + """
const t0 = performance.now();
await __FENU__.core.invoke('update_stage', body, { headers: { 'X-Version': '1.2.3' } });
return performance.now() - t0;
"""

BASE_STAGE = STAGE_BODY + f"""
const t0 = performance.now();
const headers = new Headers();
headers.set('Content-Type', 'application/octet-stream');
headers.set('X-Ipc-Key', '{KEY}');
headers.set('X-Version', '1.2.3');
const r = await fetch('ipc://localhost/update_stage', {{ method: 'POST', body, headers }});
await r.text();
return performance.now() - t0;
"""

REFUSED = 100 << 20
# The shell's page reads its key the way any script of it can.
SHELL_KEY = harness.PAGE_KEY_SCRIPT + """
window.__benchKey = key;
return key !== null;
"""

REFUSED_CALL = f"""
if (!window.__refusedBody) window.__refusedBody = '[' + '1,'.repeat(({REFUSED} >> 1) - 1) + '1]';
const t0 = performance.now();
const r = await fetch('ipc://localhost/' + encodeURIComponent('plugin:app|exit'), {{ method: 'POST',
  body: window.__refusedBody, headers: {{ 'Content-Type': 'application/json', 'X-Ipc-Key': window.__benchKey || '{KEY}' }} }});
await r.text();
const dt = performance.now() - t0;
if (window.__benchKey && r.status !== 400) throw new Error('the call was not refused');
return dt;
"""


def one_line(source):
    return " ".join(line.strip() for line in source.strip().splitlines())


def fresh_env(home):
    env = dict(os.environ)
    for var, sub in (("HOME", ""), ("XDG_DATA_HOME", "data"), ("XDG_STATE_HOME", "state"),
                     ("XDG_CACHE_HOME", "cache"), ("XDG_CONFIG_HOME", "config"), ("XDG_RUNTIME_DIR", "run")):
        path = os.path.join(home, sub)
        os.makedirs(path, mode=0o700, exist_ok=True)
        env[var] = path
    env["NO_AT_BRIDGE"] = "1"
    return env


def poll(what, probe, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            if probe():
                return
        except Exception as e:  # not up yet
            last = e
        time.sleep(0.2)
    raise RuntimeError(f"{what} did not come up: {last}")


class Shell:
    def __init__(self, program, home):
        self.path = os.path.join(home, "control.sock")
        env = fresh_env(home)
        env["FENU_TEST_CONTROL"] = self.path
        self.proc = subprocess.Popen([program], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, env=env, start_new_session=True)
        self.sock = None

        def connected():
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(self.path)
            self.sock, self.file = s, s.makefile("rb")
            return True
        poll("the shell's control socket", connected)
        poll("the shell's page", lambda: self.run("return document.readyState === 'complete' && !!window.__FENU__"))

    def run(self, source):
        self.sock.sendall(json.dumps(source).encode() + b"\n")
        line = self.file.readline()
        if not line:
            raise RuntimeError("the shell closed its control socket")
        answer = json.loads(line)
        if not answer["ok"]:
            raise RuntimeError(f"shell: {answer['error']}")
        return answer["value"]

    def stop(self):
        stop(self.proc)


class Baseline:
    def __init__(self, program, home):
        self.proc = subprocess.Popen([program, "--bridge"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=fresh_env(home), start_new_session=True)
        self.lines = queue.Queue()

        def reader():
            for line in self.proc.stdout:
                if line.startswith((b"fenu-bench-result: ", b"fenu-bench-error: ")):
                    self.lines.put(line.decode(errors="replace"))
            self.lines.put(None)
        threading.Thread(target=reader, daemon=True).start()
        poll("the baseline's page", lambda: self.run("return document.readyState === 'complete'", timeout=5))

    def run(self, source, timeout=TIMEOUT):
        self.proc.stdin.write(one_line(source).encode() + b"\n")
        self.proc.stdin.flush()
        line = self.lines.get(timeout=timeout)
        if line is None:
            raise RuntimeError("the baseline ended")
        tag, _, rest = line.partition(": ")
        if tag == "fenu-bench-error":
            raise RuntimeError(f"baseline: {rest.strip()}")
        return json.loads(rest)

    def stop(self):
        stop(self.proc)


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    with tempfile.TemporaryDirectory(prefix="fenu-bench-") as a, tempfile.TemporaryDirectory(prefix="fenu-bench-") as b:
        shell = baseline = None
        try:
            shell = Shell(sys.argv[1], a)
            baseline = Baseline(sys.argv[2], b)
            if not shell.run(SHELL_KEY):
                raise RuntimeError("the shell's page did not show its key")
            source = os.path.join(b, "installer.bin")
            with open(source, "wb") as f:
                f.write(b"MZ" + bytes(STAGE - 2))
            target = os.path.join(b, "copy", "installer.bin")
            os.makedirs(os.path.dirname(target))

            def cp():
                if os.path.exists(target):
                    os.unlink(target)
                start = time.monotonic()
                subprocess.run(["cp", source, target], check=True)
                return (time.monotonic() - start) * 1000

            cases = (("small", SHELL_SMALL, BASE_SMALL, None), ("big", SHELL_BIG, BASE_BIG, None),
                     ("stage", SHELL_STAGE, BASE_STAGE, cp),
                     ("refused", REFUSED_CALL, REFUSED_CALL, None))
            results = {(c[0], who): [] for c in cases for who in ("shell", "baseline")}
            for i in range(rounds + 1):  # the first round warms both up and is not counted
                for name, s_src, b_src, extra in cases:
                    order = (("shell", shell, s_src, None), ("baseline", baseline, b_src, extra))
                    for who, program, src, after in (order if i % 2 == 0 else order[::-1]):
                        ms = float(program.run(src))
                        if after:
                            ms += after()
                        if i > 0:
                            results[(name, who)].append(ms)
        finally:
            for program in (shell, baseline):
                if program:
                    program.stop()

    def line(label, name, per, goal="1.10"):
        s = statistics.median(results[(name, "shell")]) / per
        b = statistics.median(results[(name, "baseline")]) / per
        unit = "us" if per > 1 else "ms"
        scale = 1000 if per > 1 else 1
        print(f"{label:44} {s * scale:10.1f} {unit}   baseline {b * scale:10.1f} {unit}   ratio {s / b:.3f}   (goal <= {goal})")

    print(f"page bridge (median of {rounds} rounds each)")
    line(f"small call round trip (mean of {CALLS})", "small", CALLS)
    line("64 MiB raw body there and back", "big", 1)
    line("staging 300 MiB from the page", "stage", 1, "1.20")
    line("a refused 100 MiB JSON body", "refused", 1, "1.00")
    return 0


if __name__ == "__main__":
    sys.exit(main())
