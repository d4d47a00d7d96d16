#!/usr/bin/env python3
"""The statistics over every range of the page against one full read of
usage_q, side by side in one run, whole processes pinned to one core.

    stats_ranges.py --data-dir D --now 2026-12-12T00:00:00Z [--rounds 7] [--cpu 2]
                    [--collectorctl build/release/collectorctl] [--command stats_overview]

D is a store of gen_stats_store.py written with the same --now (its rows end
there). Each round runs the anchor (the sqlite3 command-line program summing
six columns of every usage_q row) and then `collectorctl call COMMAND` for
each case: today, yesterday, the last 7, 30, 90 and 365 days (local days in
UTC: TZ is set to UTC), an empty window (1970), the last 30 days narrowed to
a tool (codex) and to a project (project-7). Prints each case's median and
range in milliseconds, wall and CPU (user + system: on a shared machine the
wall time includes waiting for the core), and its ratio to the anchor's.
"""
import argparse
import datetime as dt
import json
import os
import resource
import statistics
import subprocess
import sys
import time

ANCHOR_SQL = ("SELECT sum(input), sum(output), sum(cache_read), sum(cw5), sum(cw1h), sum(reasoning) "
              "FROM usage_q;")


def timed(cmd, env):
    """Wall and CPU (user + system) milliseconds of one process."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    done = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    took = (time.perf_counter() - start) * 1000
    if done.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), done.stderr.decode(errors="replace")))
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime) * 1000
    return took, cpu


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data-dir", required=True)
    ap.add_argument("--now", required=True)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--cpu", default="2")
    ap.add_argument("--command", default="stats_overview")
    ap.add_argument("--collectorctl", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build",
                                                           "release", "collectorctl"))
    a = ap.parse_args()
    now = dt.datetime.strptime(a.now, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=dt.timezone.utc)
    now_ms = int(now.timestamp() * 1000)
    day = 86_400_000
    midnight = now_ms - now_ms % day

    def case(frm, to, tool=None, project=None):
        return json.dumps({"filter": {"tool": tool, "from": frm, "to": to, "project": project}})

    cases = [
        ("today", case(midnight, now_ms + 1)),
        ("yesterday", case(midnight - day, midnight)),
        ("7 days", case(now_ms - 7 * day, now_ms)),
        ("30 days", case(now_ms - 30 * day, now_ms)),
        ("90 days", case(now_ms - 90 * day, now_ms)),
        ("365 days", case(now_ms - 365 * day, now_ms)),
        ("empty window (1970)", case(0, day)),
        ("30 days, tool codex", case(now_ms - 30 * day, now_ms, tool="codex")),
        ("30 days, project-7", case(now_ms - 30 * day, now_ms, project="project-7")),
    ]
    env = dict(os.environ, TZ="UTC")
    db = os.path.join(a.data_dir, "collector.sqlite")
    pin = ["taskset", "-c", a.cpu]
    anchor = []
    times = {name: [] for name, _ in cases}
    for _ in range(a.rounds):
        anchor.append(timed(pin + ["sqlite3", "-readonly", db, ANCHOR_SQL], env))
        for name, args in cases:
            times[name].append(timed(pin + [a.collectorctl, "call", a.command, args, "--data-dir", a.data_dir], env))
    rows = subprocess.run(["sqlite3", "-readonly", db, "SELECT count(*) FROM usage_q"], stdout=subprocess.PIPE,
                          check=True).stdout.decode().strip()
    print("%s at %s usage_q rows, %d rounds, one pinned core (cpu %s), whole processes" %
          (a.command, rows, a.rounds, a.cpu))
    print("%-26s %10s %15s %6s %10s %15s %6s" % ("case", "wall ms", "range", "ratio", "CPU ms", "range", "ratio"))

    def show(name, t):
        cells = []
        for k in (0, 1):
            v = [x[k] for x in t]
            m = statistics.median(v)
            base = statistics.median([x[k] for x in anchor])
            cells += ["%.1f" % m, "%.1f-%.1f" % (min(v), max(v)), "%.2f" % (m / base)]
        print("%-26s %10s %15s %6s %10s %15s %6s" % (name, *cells))

    show("anchor: sqlite3 full read", anchor)
    for name, _ in cases:
        show(name, times[name])

if __name__ == "__main__":
    main()
