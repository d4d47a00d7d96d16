#!/usr/bin/env python3
"""The statistics over every range of the page against one full read of
usage_q, side by side in one run, whole processes pinned to one core.

    stats_ranges.py --data-dir D --now 2026-12-12T18:00:00Z [--rounds 7] [--cpu 2]
                    [--collectorctl build/release/collectorctl] [--command stats_overview]

D is a store of gen_stats_store.py written with the same --now (its rows end
there; a --now after midnight, so that today is a window that can hold
rows). Each round runs the anchor (the sqlite3 command-line program summing
six columns of every usage_q row) and then `collectorctl call COMMAND` for
each case: today, yesterday, the last 7, 30, 90 and 365 days (local days in
UTC: TZ is set to UTC), an empty window (1970), the last 30 days narrowed to
a tool (codex) and to a project (project-7). Prints each case's median and
range in milliseconds, wall and CPU (user + system: on a shared machine the
wall time includes waiting for the core), and its ratio to the anchor's.

Each case's answer is checked against SQLite's own sums over the same
usage_q rows (the window's quarter-hours, the tool, the project of the
session's root): the tokens, the requests and each tool's requests. A
difference, or a case whose window holds no row where rows are expected
(every case but the empty window), is printed and fails the script (exit 1).
"""
import argparse
import datetime as dt
import json
import os
import resource
import sqlite3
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


def project_of_roots(db):
    """Each session's project: that of its root session (a sub-agent counts
    in its parent's), the name when set, else the last folder of the working
    directory."""
    rows = {(t, s): (p, n, c) for t, s, p, n, c in
            db.execute("SELECT tool, session_id, parent_session_id, name, cwd FROM sessions")}
    out = {}
    for key in rows:
        seen, k = set(), key
        while rows[k][0] and (k[0], rows[k][0]) in rows and k not in seen:
            seen.add(k)
            k = (k[0], rows[k][0])
        _, name, cwd = rows[k]
        out[key] = name if name else (cwd or "").rstrip("/").rsplit("/", 1)[-1]
    return out


def expected(db, projects, frm, to, tool, project):
    """SQLite's sums over the rows of the window [frm, to) in ms."""
    q_ms = "CAST(strftime('%s', q) AS INTEGER) * 1000"
    sql = ("SELECT tool, session_id, sum(requests), sum(input), sum(output), sum(cache_read), sum(cw5) + sum(cw1h),"
           " sum(reasoning) FROM usage_q WHERE q >= ? AND q < ? AND %s >= ? AND %s < ?" % (q_ms, q_ms))
    args = [fmt_q(frm - 900_000), fmt_q(to + 900_000), frm, to]
    if tool:
        sql += " AND tool = ?"
        args.append(tool)
    sums = {"requests": 0, "input": 0, "output": 0, "cache_read": 0, "cache_write": 0, "reasoning": 0}
    by_tool = {}
    for t, s, *c in db.execute(sql + " GROUP BY tool, session_id", args):
        if project and projects.get((t, s)) != project:
            continue
        for k, v in zip(sums, c):
            sums[k] += v
        by_tool[t] = by_tool.get(t, 0) + c[0]
    return sums, by_tool


def fmt_q(ms):
    return dt.datetime.fromtimestamp(max(ms, 0) / 1000, dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def check(name, answer, want, by_tool, expect_rows):
    problems = []
    got = dict(answer["tokens"], requests=answer["requests"])
    for k, v in want.items():
        if got.get(k) != v:
            problems.append("%s: %s %s, SQLite %s" % (name, k, got.get(k), v))
    got_tools = {t["tool"]: t["requests"] for t in answer.get("by_tool", []) if t["requests"]}
    if got_tools != by_tool:
        problems.append("%s: requests by tool %s, SQLite %s" % (name, got_tools, by_tool))
    if expect_rows and want["requests"] == 0:
        problems.append("%s: no rows in the window (is --now a midnight?)" % name)
    return problems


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

    windows = [
        ("today", (midnight, now_ms + 1)),
        ("yesterday", (midnight - day, midnight)),
        ("7 days", (now_ms - 7 * day, now_ms)),
        ("30 days", (now_ms - 30 * day, now_ms)),
        ("90 days", (now_ms - 90 * day, now_ms)),
        ("365 days", (now_ms - 365 * day, now_ms)),
        ("empty window (1970)", (0, day)),
        ("30 days, tool codex", (now_ms - 30 * day, now_ms, "codex")),
        ("30 days, project-7", (now_ms - 30 * day, now_ms, None, "project-7")),
    ]
    cases = [(name, case(*w)) for name, w in windows]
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
    problems = []
    conn = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
    projects = project_of_roots(conn)
    for (name, w), (_, args) in zip(windows, cases):
        done = subprocess.run([a.collectorctl, "call", a.command, args, "--data-dir", a.data_dir], env=env,
                              stdout=subprocess.PIPE, check=True)
        want, by_tool = expected(conn, projects, *w + (None,) * (4 - len(w)))
        problems += check(name, json.loads(done.stdout), want, by_tool, name != "empty window (1970)")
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
    for p in problems:
        print("CHECK FAILED " + p)
    if problems:
        sys.exit(1)
    print("checked: every answer's tokens and requests equal SQLite's sums over its rows")

if __name__ == "__main__":
    main()
