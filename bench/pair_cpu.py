#!/usr/bin/env python3
"""Times two commands in turn (A B A B ...) and prints the median CPU seconds
(user + system of the finished child) of each and the median of the pairwise
ratios A/B. Used by ./dev.sh bench when farm-bench is not installed.

    bench/pair_cpu.py RUNS 'COMMAND A' 'COMMAND B'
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
    runs, a, b = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    cpu(a), cpu(b)  # warm-up, not counted
    ta, tb = [], []
    for _ in range(runs):
        ta.append(cpu(a))
        tb.append(cpu(b))
    ratio = statistics.median(x / y for x, y in zip(ta, tb))
    print(f"A cpu s median {statistics.median(ta):.3f}  B cpu s median "
          f"{statistics.median(tb):.3f}  A/B cpu median {ratio:.2f}")


main()
