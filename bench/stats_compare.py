#!/usr/bin/env python3
"""Compares the answers of two collectorctl builds byte for byte: the
statistics commands (stats_overview, stats_models, stats_projects,
list_sessions) over every range of the page, an empty window, a tool and a
project, in several time zones, each build on its own store (a copy of the
same rows: the newer build may have migrated its copy).

    stats_compare.py --now 2026-12-12T00:00:00Z --before B --before-dir D1 --after A --after-dir D2
                     [--zones UTC,Asia/Kolkata,America/Sao_Paulo] [--jobs 4] [--cpus 2-7]

Prints each differing case and exits 1 when any differs.
"""
import argparse
import concurrent.futures
import datetime as dt
import json
import os
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--now", required=True)
    ap.add_argument("--before", required=True)
    ap.add_argument("--before-dir", required=True)
    ap.add_argument("--after", required=True)
    ap.add_argument("--after-dir", required=True)
    ap.add_argument("--zones", default="UTC,Asia/Kolkata,America/Sao_Paulo")
    ap.add_argument("--commands", default="stats_overview,stats_models,stats_projects,list_sessions")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--cpus", default="2-7")
    a = ap.parse_args()
    now = dt.datetime.strptime(a.now, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=dt.timezone.utc)
    now_ms = int(now.timestamp() * 1000)
    day = 86_400_000
    midnight = now_ms - now_ms % day
    windows = [
        ("today", midnight, now_ms + 1),
        ("yesterday", midnight - day, midnight),
        ("7 days", now_ms - 7 * day, now_ms),
        ("30 days", now_ms - 30 * day, now_ms),
        ("90 days", now_ms - 90 * day, now_ms),
        ("365 days", now_ms - 365 * day, now_ms),
        ("odd window", now_ms - 200 * day + 1234567, now_ms - 20 * day - 7654321),
        ("empty (1970)", 0, day),
    ]
    filters = [(None, None), ("codex", None), (None, "project-7")]
    cases = []
    for zone in a.zones.split(","):
        for command in a.commands.split(","):
            # Only the overview's answer depends on the zone.
            if command != "stats_overview" and zone != a.zones.split(",")[0]:
                continue
            for name, frm, to in windows:
                for tool, project in filters:
                    args = {"filter": {"tool": tool, "from": frm, "to": to, "project": project}}
                    if command == "list_sessions":
                        args.update({"limit": 500, "sort": "cost"})
                    cases.append((zone, command, name, tool, project, json.dumps(args)))

    def run(binary, data_dir, zone, command, args):
        env = dict(os.environ, TZ=zone)
        done = subprocess.run(["taskset", "-c", a.cpus, binary, "call", command, args, "--data-dir", data_dir],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return done.returncode, done.stdout, done.stderr

    def compare(case):
        zone, command, name, tool, project, args = case
        before = run(a.before, a.before_dir, zone, command, args)
        after = run(a.after, a.after_dir, zone, command, args)
        return case, before, after

    differ = 0
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        for case, before, after in pool.map(compare, cases):
            if before != after:
                differ += 1
                print("DIFFERS: %s %s %s tool=%s project=%s (exit %d/%d, %d/%d bytes)" %
                      (case[0], case[1], case[2], case[3], case[4], before[0], after[0], len(before[1]),
                       len(after[1])), flush=True)
    print("%d cases, %d differ" % (len(cases), differ))
    sys.exit(1 if differ else 0)


if __name__ == "__main__":
    main()
