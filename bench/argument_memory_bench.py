#!/usr/bin/env python3
"""What a 16 MiB JSON argument costs the program in peak memory, against the argument's own size.

For each shape, a fresh test build of the program (under the e2e harness: Xvfb, its own bus) takes one call
from its page: `plugin:event|emit` with a payload of 16 MiB of JSON text. The figure is the rise of the
program's peak resident memory (VmHWM) over the call, divided by the argument's size, the median of the
rounds. The shapes: one long string; a list of small numbers; a list of tiny objects (`{}`), the costliest
tree for its text.

Usage: argument_memory_bench.py BUILD_DIR [ROUNDS]
"""
import json
import os
import statistics
import sys

build = os.path.abspath(sys.argv[1])
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
os.environ["FENU_BINARY_DIR"] = build
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "shell", "tests", "e2e"))
import harness  # noqa: E402

SIZE = 16 << 20
# Each payload's text takes N bytes, so that the whole argument is 16 MiB, the most a JSON argument may be.
SHAPES = {
    "one string": "'\"' + 'x'.repeat(N - 2) + '\"'",
    "small numbers": "'[' + '7,'.repeat(Math.floor((N - 1) / 2) - 1) + '7]'",
    "tiny objects": "'[' + '{},'.repeat(Math.floor((N - 1) / 3) - 1) + '{}]'",
}
CALL = harness.PAGE_KEY_SCRIPT + """
const N = %d - '{"event":"bench","payload":}'.length;
const payload = %s;
const text = '{"event":"bench","payload":' + payload + '}';
const r = await fetch('ipc://localhost/' + encodeURIComponent('plugin:event|emit'), {method: 'POST', body: text,
  headers: {'Content-Type': 'application/json', 'X-Ipc-Key': key}});
return {ok: r.ok, size: text.length};
"""


def one(shape):
    with harness.Session(tray=False, wm=False) as s:
        app = s.start(harness.TEST_BINARY, ["--hidden"])
        app.wait_ready()
        app.eval("return 1")
        before = app.peak_memory()
        got = app.eval(CALL % (SIZE, SHAPES[shape]), timeout=300)
        rise = app.peak_memory() - before
        return rise / got["size"], got["ok"]


def main():
    print(f"16 MiB JSON argument, peak memory rise / argument size ({build}, {rounds} rounds, medians)")
    for shape in SHAPES:
        results = [one(shape) for _ in range(rounds)]
        ratio = statistics.median(r for r, _ in results)
        answered = "answered" if results[0][1] else "refused"
        print(f"  {shape:14s} {ratio:7.2f}x  ({answered})", flush=True)


if __name__ == "__main__":
    main()
