#!/usr/bin/env python3
"""Times commands in turn (A B A B ..., or A B C ... A B C ...) and prints the
median CPU seconds (user + system of the finished child) of each and the
median of the per-round ratios of each to the last command. Used by
./dev.sh bench when farm-bench is not installed; with three commands (two
builds and tcpdump) it compares two builds against one yardstick in the same
rounds. --rounds prints every round.

    bench/pair_cpu.py [--rounds] RUNS 'COMMAND A' 'COMMAND B' ['COMMAND C' ...]
"""
import os
import shlex
import statistics
import subprocess
import sys


def cpu(cmd):
    p = subprocess.Popen(shlex.split(cmd), stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {cmd}")
    return ru.ru_utime + ru.ru_stime


def main():
    args = sys.argv[1:]
    show = args and args[0] == "--rounds"
    if show:
        args = args[1:]
    runs, cmds = int(args[0]), args[1:]
    if len(cmds) < 2:
        sys.exit(__doc__)
    for c in cmds:
        cpu(c)  # warm-up, not counted
    rows = []
    for _ in range(runs):
        row = [cpu(c) for c in cmds]
        rows.append(row)
        if show:
            print(" ".join(f"{x:.3f}" for x in row), flush=True)
    names = "ABCDEFGH"
    last = names[len(cmds) - 1]
    out = []
    for i in range(len(cmds)):
        out.append(f"{names[i]} cpu s median {statistics.median(r[i] for r in rows):.3f}")
    for i in range(len(cmds) - 1):
        ratio = statistics.median(r[i] / r[-1] for r in rows)
        out.append(f"{names[i]}/{last} cpu median {ratio:.2f}")
    print("  ".join(out))


main()
