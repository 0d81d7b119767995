"""Where the time of a cold start goes, beside curl's: runs the launcher
(with LUMBREL_DEBUG=time) and curl (with -w) in turns, each spawned and
waited for here, and prints the median of each part over the runs.

    python3 bench/cold_breakdown.py RUNS PREPARE LAUNCHER... -- CURL...

PREPARE is a shell command run before each run of either (removing the
cache and curl's files). The launcher's parts come from the times of its
trace lines, the moment of its main() from the monotonic clock reading of
its first line; curl's from its -w variables, its process start and exit
being what its transfers leave of the wall time."""

import os
import re
import statistics
import subprocess
import sys
import time

CURL_FORMAT = ("%{time_connect} %{time_appconnect} %{time_starttransfer} "
               "%{time_total}\\n")


def line_time(text, pattern):
    """The time (ms since main) of the first trace line that matches, and
    the match."""
    for line in text.splitlines():
        m = re.search(r"debug: \+([\d.]+) ms: (.*)", line)
        if m:
            found = re.search(pattern, m.group(2))
            if found:
                return float(m.group(1)), found
    raise SystemExit("no trace line matches %r in:\n%s" % (pattern, text))


def launcher_run(argv):
    env = dict(os.environ, LUMBREL_DEBUG="time")
    spawned = time.monotonic()
    p = subprocess.run(argv, env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True, check=True)
    ended = time.monotonic()
    t = p.stderr
    _, clock = line_time(t, r"clock started at ([\d.]+) s")
    main = float(clock.group(1))
    conn_at, conn = line_time(
        t, r"connected to \S+ in ([\d.]+) ms(?:, TLS handshake ([\d.]+) ms)?")
    connect = float(conn.group(1))
    tls = float(conn.group(2) or 0)
    index_at, _ = line_time(t, r"index downloaded")
    body_at, _ = line_time(t, r"body received in")
    _, saved = line_time(t, r"hash ([\d.]+) ms, write ([\d.]+) ms, "
                         r"waited ([\d.]+) ms")
    _, flushed = line_time(t, r"flushed and filed in ([\d.]+) ms")
    _, linked = line_time(t, r"linked in ([\d.]+) ms")
    exec_at, _ = line_time(t, r"^exec ")
    total = (ended - spawned) * 1e3
    parts = {
        "process start (spawn to main)": (main - spawned) * 1e3,
        "start-up in main, cache chosen": conn_at - connect - tls,
        "TCP connect": connect,
        "TLS handshake": tls,
        "index: request, body, check, save": index_at - conn_at,
        "content: request and body": body_at - index_at,
        "  hash, busy on its thread": float(saved.group(1)),
        "  write, busy on its thread": float(saved.group(2)),
        "hash and write after the body": float(saved.group(3)),
        "flush (fdatasync, directories)": float(flushed.group(1)),
        "link": float(linked.group(1)),
        "exec and the tool's run": (ended - spawned) * 1e3 - (
            main - spawned) * 1e3 - exec_at,
    }
    parts["total"] = total
    return parts


def curl_run(argv):
    full = argv[:1] + ["-w", CURL_FORMAT] + argv[1:]
    spawned = time.monotonic()
    p = subprocess.run(full, stdout=subprocess.PIPE, text=True, check=True)
    ended = time.monotonic()
    rows = [[float(x) * 1e3 for x in line.split()]
            for line in p.stdout.splitlines() if line.strip()]
    (connect, tls_end, _, index_total), (_, _, _, content_total) = rows[:2]
    total = (ended - spawned) * 1e3
    return {
        "process start and exit": total - index_total - content_total,
        "TCP connect": connect,
        "TLS handshake": tls_end - connect,
        "index: request and body": index_total - tls_end,
        "content: request and body": content_total,
        "total": total,
    }


def main():
    runs, prepare = int(sys.argv[1]), sys.argv[2]
    rest = sys.argv[3:]
    cut = rest.index("--")
    launcher, curl = rest[:cut], rest[cut + 1:]
    ours, theirs = {}, {}
    for _ in range(runs):
        for argv, run, into in ((launcher, launcher_run, ours),
                                (curl, curl_run, theirs)):
            subprocess.run(prepare, shell=True, check=True)
            for name, value in run(argv).items():
                into.setdefault(name, []).append(value)
    for title, parts in (("launcher", ours), ("curl", theirs)):
        print(" %s (medians of %d runs):" % (title, runs))
        for name, values in parts.items():
            print("   %-38s %8.3f ms" % (name, statistics.median(values)))


main()
