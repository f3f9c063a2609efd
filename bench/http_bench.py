#!/usr/bin/env python3
"""The page's http.fetch against libcurl on its own, on the same loopback server, in the same run.

Two figures, each beside its baseline, from rounds that alternate between the two; each is the median of
the rounds:
- the round trip of a 1 KiB GET (the page: from calling http.fetch to having the body as text; curl: one
  request on a reused connection), the mean of 200 in a row, goal at most 2 ms more than curl's;
- a 64 MiB download into the page (http.fetch, then arrayBuffer), as throughput, goal at least 0.8 times
  curl's download into memory.

Usage: http_bench.py BUILD_DIR [ROUNDS]
"""
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "shell", "tests", "e2e"))

BIG = 64 << 20
SMALL = 1024
GETS = 200

PAGE = """
const f = __FENU__.http.fetch;
const small = %s, big = %s, count = %d;
for (let i = 0; i < 10; i++) await (await f(small)).text();
// The page's clock is coarse (whole milliseconds here), so the mean of the run, not a median of single trips.
const t0 = performance.now();
for (let i = 0; i < count; i++) {
  const text = await (await f(small)).text();
  if (text.length !== %d) throw new Error('short body');
}
const trip = (performance.now() - t0) / count;
const t = performance.now();
const bytes = (await (await f(big)).arrayBuffer()).byteLength;
const secs = (performance.now() - t) / 1000;
return { small_ms: trip, big_mib_s: bytes / 1048576 / secs, big_bytes: bytes };
"""


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(SOURCE, "build"))
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    os.environ.setdefault("FENU_BINARY_DIR", build)
    import harness

    server = subprocess.Popen([sys.executable, os.path.join(SOURCE, "shell", "tests", "support", "http_server.py"),
                               "3600"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = int(server.stdout.readline())
    small = f"http://127.0.0.1:{port}/big?size={SMALL}"
    big = f"http://127.0.0.1:{port}/big?size={BIG}"
    page, curl = [], []
    try:
        with harness.Session(tray=False) as s:
            app = s.start(os.path.join(build, "fenu-test"), ["--hidden"])
            app.wait_ready(60)
            for _ in range(rounds):
                out = subprocess.run([os.path.join(build, "bench", "fenu-bench-curl"), small, str(GETS), big],
                                     capture_output=True, text=True, timeout=300, check=True)
                curl.append(json.loads(out.stdout))
                page.append(app.eval(PAGE % (json.dumps(small), json.dumps(big), GETS, SMALL), timeout=600))
    finally:
        server.stdin.close()
        server.wait(10)
        server.stdout.close()

    for r in page + curl:
        assert r["big_bytes"] == BIG, r
    trip_page = statistics.median(r["small_ms"] for r in page)
    trip_curl = statistics.median(r["small_ms"] for r in curl)
    rate_page = statistics.median(r["big_mib_s"] for r in page)
    rate_curl = statistics.median(r["big_mib_s"] for r in curl)
    print(f"http: 1 KiB GET round trip, mean of {GETS} in a row, median of {rounds} rounds")
    print(f"  http.fetch in the page  {trip_page:8.3f} ms")
    print(f"  curl (baseline)         {trip_curl:8.3f} ms")
    print(f"  difference              {trip_page - trip_curl:8.3f} ms   ratio {trip_page / trip_curl:.2f}   "
          f"goal: at most 2 ms more")
    print(f"http: 64 MiB download, median of {rounds} rounds")
    print(f"  http.fetch in the page  {rate_page:8.1f} MiB/s")
    print(f"  curl (baseline)         {rate_curl:8.1f} MiB/s")
    print(f"  ratio                   {rate_page / rate_curl:8.3f}         goal: at least 0.8")


if __name__ == "__main__":
    main()
