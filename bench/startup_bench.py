#!/usr/bin/env python3
"""Cold start and resident memory of the shell against the bare GTK+WebKit baseline.

Both programs load the same embedded page, whose boot script logs a first mark and whose bundle logs a last
one. Each run starts a fresh process with fresh, empty data folders; runs of the two programs alternate.
Cold start: from just before the process is started to the first mark on its standard output. Memory: once
the last mark is out and the page has settled, the resident set of the program and every process under it
(the web and network processes), summed.

Usage: startup_bench.py SHELL BASELINE [RUNS]   (needs an X display: run.sh starts Xvfb)
"""
import os
import pty
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time

FIRST = b"fenu-bench: first script"
LOADED = b"fenu-bench: loaded"
TIMEOUT = 60.0
SETTLE = 1.0


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(b")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run_once(program):
    with tempfile.TemporaryDirectory(prefix="fenu-bench-") as home:
        env = dict(os.environ)
        for var, sub in (("HOME", ""), ("XDG_DATA_HOME", "data"), ("XDG_STATE_HOME", "state"),
                         ("XDG_CACHE_HOME", "cache"), ("XDG_CONFIG_HOME", "config"), ("XDG_RUNTIME_DIR", "run")):
            path = os.path.join(home, sub)
            os.makedirs(path, mode=0o700, exist_ok=True)
            env[var] = path
        env["NO_AT_BRIDGE"] = "1"  # the same for both: no accessibility bus
        # A terminal keeps the processes' output line by line, so a mark is seen when it is written; the web
        # process writes its console messages to either stream depending on the WebKit version.
        master, slave = pty.openpty()
        start = time.monotonic()
        proc = subprocess.Popen([program], stdout=slave, stderr=slave, stdin=subprocess.DEVNULL,
                                env=env, start_new_session=True)
        os.close(slave)
        first = loaded = None
        seen = b""
        try:
            deadline = start + TIMEOUT
            while loaded is None and time.monotonic() < deadline:
                ready, _, _ = select.select([master], [], [], 0.5)
                if not ready:
                    if proc.poll() is not None:
                        break
                    continue
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    break
                now = time.monotonic()
                seen += chunk
                if first is None and FIRST in seen:
                    first = now
                if first is not None and LOADED in seen:
                    loaded = now
            if first is None or loaded is None:
                raise RuntimeError(f"{program}: the page's marks did not appear; output:\n{seen.decode(errors='replace')}")
            time.sleep(SETTLE)
            pids = descendants(proc.pid)
            rss = sum(rss_kib(p) for p in pids)
            return first - start, rss, rss_kib(proc.pid)
        finally:
            stop_group(proc)
            os.close(master)


def stop_group(proc):
    """Ends the program's process group: politely first, then at once."""
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    shell, baseline = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    results = {shell: [], baseline: []}
    run_once(baseline)  # warm the file cache for both, so neither pays for the first read of the libraries
    run_once(shell)
    for i in range(runs):
        for program in ((shell, baseline) if i % 2 == 0 else (baseline, shell)):
            results[program].append(run_once(program))

    def median(program, index):
        return statistics.median(r[index] for r in results[program])

    s_start, b_start = median(shell, 0), median(baseline, 0)
    s_rss, b_rss = median(shell, 1), median(baseline, 1)
    s_ui, b_ui = median(shell, 2), median(baseline, 2)
    print(f"start-up and memory (median of {runs} runs each)")
    print(f"{'cold start to the first script':44} {s_start * 1000:10.1f} ms   baseline {b_start * 1000:10.1f} ms"
          f"   ratio {s_start / b_start:.3f}   (goal <= 1.05)")
    print(f"{'resident memory, all processes, loaded':44} {s_rss / 1024:10.1f} MiB  baseline {b_rss / 1024:10.1f} MiB"
          f"  more {(s_rss - b_rss) / 1024:+.1f} MiB, ratio {s_rss / b_rss:.3f}   (goal <= +10 MiB)")
    print(f"{'resident memory, program process, loaded':44} {s_ui / 1024:10.1f} MiB  baseline {b_ui / 1024:10.1f} MiB"
          f"  more {(s_ui - b_ui) / 1024:+.1f} MiB, ratio {s_ui / b_ui:.3f}   (no goal)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
