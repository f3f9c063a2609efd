#!/usr/bin/env python3
"""What a flood of silent connections to the single-instance socket costs the program's processor time,
against the same program left alone for as long, in the same run.

Each round, for each of two descriptor limits (room to spare: 200 beyond those the program holds when the
round starts; the limit close by: 10): the program's processor time (all its threads, user and system) over
a quiet stretch with nothing on the socket (the baseline), then over the same stretch with a flood's
connections held open after it pushed through everything the program keeps, then over the same stretch
once the flood is closed. Each figure is the median of the rounds; goal: at most 0.1 s more than the
baseline over the stretch (a program that spins on the socket uses the whole stretch).

Usage: instance_flood_bench.py BUILD_DIR [ROUNDS]   (the e2e harness brings its own display and session bus)
"""
import os
import resource
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "shell", "tests", "e2e"))

STRETCH = 3.0


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(SOURCE, "build"))
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    os.environ.setdefault("FENU_BINARY_DIR", build)
    import harness
    from test_instance_socket import Flood, cpu_seconds, open_fds

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))

    def stretch(pid):
        before = cpu_seconds(pid)
        time.sleep(STRETCH)
        return cpu_seconds(pid) - before

    figures = {}
    for headroom, label in ((200, "room to spare"), (10, "the limit close by")):
        got = {"alone": [], "held": [], "after": []}
        with harness.Session(tray=False) as s:
            app = s.start(os.path.join(build, "fenu-test"), ["--hidden"])
            app.wait_ready()
            sock = os.path.join(s.runtime_dir, harness.IDENTIFIER + ".sock")
            limit = open_fds(app.pid) + headroom
            resource.prlimit(app.pid, resource.RLIMIT_NOFILE, (limit, limit))
            for _ in range(rounds):
                got["alone"].append(stretch(app.pid))
                flood = Flood(sock)
                try:
                    harness.poll(lambda: flood.made > 200, harness.PATIENCE, what="the flood past what the program keeps")
                    flood.pause()
                    got["held"].append(stretch(app.pid))
                finally:
                    flood.close()
                got["after"].append(stretch(app.pid))
        figures[label] = {k: statistics.median(v) for k, v in got.items()}

    print(f"instance socket flood: processor time of the program over {STRETCH:.0f} s, median of {rounds} rounds")
    for label, f in figures.items():
        print(f"  {label}: alone (baseline) {f['alone']:.3f} s")
        for kind, text in (("held", "the flood held open"), ("after", "after the flood")):
            print(f"    {text:22} {f[kind]:.3f} s   {f[kind] - f['alone']:+.3f} s   (goal <= +0.100 s)")


if __name__ == "__main__":
    main()
