#!/usr/bin/env python3
"""Page faults and times of commands, run in turns.

    faults.py RUNS PREPARE NAME COMMAND [NAME COMMAND...]

Runs each COMMAND (split as a shell would, run directly with its output
thrown away) RUNS times, the commands taking turns, each run after the
shell command PREPARE (none when empty). Prints for each NAME the medians
of the minor and major page faults (the kernel's counts for the process,
which do not depend on the machine's load) and of the wall-clock time, with
the time's 10th and 90th percentiles. A run that fails stops it all.
"""
import os
import shlex
import statistics
import subprocess
import sys
import time


def run_once(argv):
    """The minor and major faults and the seconds of one run of argv."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        actions = [(os.POSIX_SPAWN_DUP2, devnull, 1)]
        start = time.perf_counter()
        pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=actions)
        _, status, usage = os.wait4(pid, 0)
        seconds = time.perf_counter() - start
    finally:
        os.close(devnull)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("faults.py: %s failed (%d)" %
                 (shlex.join(argv), os.waitstatus_to_exitcode(status)))
    return usage.ru_minflt, usage.ru_majflt, seconds


def main():
    runs, prepare = int(sys.argv[1]), sys.argv[2]
    pairs = sys.argv[3:]
    names, commands = pairs[0::2], [shlex.split(c) for c in pairs[1::2]]
    results = {n: [] for n in names}
    for _ in range(runs):
        for name, argv in zip(names, commands):
            if prepare:
                subprocess.run(prepare, shell=True, check=True)
            results[name].append(run_once(argv))
    for name in names:
        minor, major, seconds = zip(*results[name])
        t = sorted(seconds)
        print("  %-34s faults: %6.1f minor %4.1f major   "
              "median %.3f ms (p10 %.3f, p90 %.3f)" %
              (name, statistics.median(minor), statistics.median(major),
               statistics.median(t) * 1e3, t[len(t) // 10] * 1e3,
               t[len(t) * 9 // 10] * 1e3))


if __name__ == "__main__":
    main()
