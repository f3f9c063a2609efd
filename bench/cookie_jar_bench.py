#!/usr/bin/env python3
"""Start-up of the shell with a full cookie jar against a start with an empty one, in the same run.

Three kinds of start, alternating round by round after one unmeasured start of each; each figure is the
median of the rounds. Each start has fresh data folders with only the jar in place; the time runs from just
before the process starts to its window "main" being made, which comes after the HTTP client service has
loaded the jar:
- the baseline: an empty jar ("[]");
- a full jar: 3,000 cookies (the bound in all), 180 of each site (the bound per site), ratio goal at most
  1.05;
- an old, unbounded jar: 20,000 cookies of one site, as a server that sets fifty cookies an answer left it
  before the bounds; the load reads it all and keeps the 180 used last. No goal: it shows that such a jar
  costs a read of the file, not a start that waits on the cookie engine.

Usage: cookie_jar_bench.py BUILD_DIR [ROUNDS]   (the e2e harness brings its own display and session bus)
"""
import json
import os
import shutil
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "shell", "tests", "e2e"))

PER_SITE = 180
IN_ALL = 3000


def cookie(site, i):
    # Sizes like a real site's: a short name, a 40-character value, an expiry a year ahead.
    return {"domain": site, "hostOnly": False, "path": "/", "secure": True, "expires": 2000000000,
            "name": f"c{i:05d}", "value": f"{i:040d}", "httpOnly": i % 2 == 0}


def full_jar():
    records = []
    site = 0
    while len(records) < IN_ALL:
        records += [cookie(f"site{site}.example", i) for i in range(min(PER_SITE, IN_ALL - len(records)))]
        site += 1
    return records


def unbounded_jar():
    return [cookie("flood.example", i) for i in range(20000)]


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(SOURCE, "build"))
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    os.environ.setdefault("FENU_BINARY_DIR", build)
    import harness

    kinds = {"empty": "[]", "full": json.dumps(full_jar(), separators=(",", ":")),
             "unbounded": json.dumps(unbounded_jar(), separators=(",", ":"))}
    times = {k: [] for k in kinds}
    with harness.Session(tray=False) as s:
        def start(kind):
            for folder in (s.local_dir(), s.data_dir()):
                shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(s.local_dir())
            with open(os.path.join(s.local_dir(), ".cookies"), "w") as f:
                f.write(kinds[kind])
            app = s.start(os.path.join(build, "fenu-test"), ["--hidden"], control=False)
            try:
                line = app.wait_for(r"window main created", timeout=120)
                return line.time - app.started_at
            finally:
                app.stop()

        for kind in kinds:
            start(kind)  # unmeasured: warms the file cache
        order = list(kinds)
        for r in range(rounds):
            for kind in order if r % 2 == 0 else reversed(order):
                times[kind].append(start(kind))

    empty = statistics.median(times["empty"])
    print(f"cookie jar: start-up to the window, median of {rounds} rounds each")
    print(f"  {'empty jar (baseline)':44} {empty * 1000:8.1f} ms")
    for kind, label, goal in (("full", f"full jar, {IN_ALL} cookies, {PER_SITE} per site", "goal <= 1.05"),
                              ("unbounded", "unbounded jar, 20000 cookies of one site", "no goal")):
        t = statistics.median(times[kind])
        print(f"  {label:44} {t * 1000:8.1f} ms   ratio {t / empty:.3f}   ({goal})")


if __name__ == "__main__":
    main()
