#!/usr/bin/env python3
"""Runs two or more commands in turn, RUNS rounds, and prints each one's median
wall time and the median of the per-round ratios to the first command: on a
shared machine a slow moment then hits both sides of a pair alike.

    bench/pairs.py [--runs N] [--warmup N] [--cold] [--cpus LIST] NAME=CMD NAME=CMD ...

CMD is split like a shell word list (no shell runs it); standard output and
error go to /dev/null. --cold drops the page cache before every run (needs
root: writes 3 to /proc/sys/vm/drop_caches). --cpus runs every command under
`taskset -c LIST`. --json FILE writes the raw times.
"""
import argparse
import json
import os
import shlex
import statistics
import sys
import time


def run(argv, cold):
    if cold:
        os.sync()
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
    devnull = os.open(os.devnull, os.O_WRONLY)
    t0 = time.perf_counter()
    pid = os.posix_spawnp(argv[0], argv, os.environ,
                          file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)])
    _, status = os.waitpid(pid, 0)
    t1 = time.perf_counter()
    os.close(devnull)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"pairs: {' '.join(argv)} failed ({status})")
    return (t1 - t0) * 1000.0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--runs", type=int, default=9)
    p.add_argument("--warmup", type=int, default=2)
    p.add_argument("--cold", action="store_true")
    p.add_argument("--cpus")
    p.add_argument("--json")
    p.add_argument("commands", nargs="+")
    a = p.parse_args()
    cmds = []
    for c in a.commands:
        name, _, text = c.partition("=")
        argv = shlex.split(text)
        if a.cpus:
            argv = ["taskset", "-c", a.cpus] + argv
        cmds.append((name, argv))
    if not a.cold:
        for _ in range(a.warmup):
            for _, argv in cmds:
                run(argv, False)
    times = {name: [] for name, _ in cmds}
    for i in range(a.runs):
        # Alternate which side goes first, so neither always follows the other.
        order = cmds if i % 2 == 0 else cmds[::-1]
        for name, argv in order:
            times[name].append(run(argv, a.cold))
    base = cmds[0][0]
    out = {}
    for name, _ in cmds:
        med = statistics.median(times[name])
        ratio = statistics.median(t / b for t, b in zip(times[name], times[base]))
        out[name] = {"median_ms": med, "ratio": ratio, "times_ms": times[name]}
        print(f"{name:<14}{med:>9.1f} ms   ratio to {base}: {ratio:.2f}x"
              f"   (min {min(times[name]):.1f}, max {max(times[name]):.1f})")
    if a.json:
        with open(a.json, "w") as f:
            json.dump(out, f, indent=1)


if __name__ == "__main__":
    main()
