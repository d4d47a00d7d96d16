#!/usr/bin/env python3
"""Writes a store for the statistics benchmarks: DATA_DIR/collector.sqlite
with the collector's schema (made by `collectorctl open`, which packs the
rows for the statistics when run again at the end), holding about
ROWS usage_q rows spread over DAYS days that end at NOW (the last
quarter-hour before NOW holds rows, so today and yesterday do), with their
sessions (projects by name or working directory, sub-agents with parents)
and usage_hourly rows; prints the totals per tool as JSON.

    gen_stats_store.py --data-dir D --rows 1000000 [--days 365] [--seed 1]
                       [--collectorctl build/release/collectorctl]
"""
import argparse
import datetime as dt
import json
import os
import random
import sqlite3
import subprocess
import sys

TOOLS = ["claude_code", "codex", "gemini_cli", "copilot", "opencode", "cline"]
MODELS = {
    "claude_code": ["claude-sonnet-4-5-20250929", "claude-opus-4-1-20250805", "claude-haiku-4-5-20251001"],
    "codex": ["gpt-5-codex", "gpt-5"],
    "gemini_cli": ["gemini-2.5-pro", "gemini-2.5-flash"],
    "copilot": ["gpt-4.1", "claude-sonnet-4"],
    "opencode": ["claude-sonnet-4-5", "qwen3-coder"],
    "cline": ["claude-sonnet-4-20250514"],
}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data-dir", required=True)
    ap.add_argument("--rows", type=int, default=100000)
    ap.add_argument("--days", type=int, default=365)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--now", default=None, help="UTC YYYY-MM-DDTHH:MM:SSZ (default: now)")
    ap.add_argument("--collectorctl", default=os.path.join(os.path.dirname(__file__), "..", "build", "release",
                                                           "collectorctl"))
    a = ap.parse_args()
    rnd = random.Random(a.seed)
    now = (dt.datetime.strptime(a.now, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=dt.timezone.utc) if a.now
           else dt.datetime.now(dt.timezone.utc))
    now = now.replace(minute=now.minute - now.minute % 15, second=0, microsecond=0)
    subprocess.run([a.collectorctl, "open", "--data-dir", a.data_dir], check=True, stdout=subprocess.DEVNULL)
    db = sqlite3.connect(os.path.join(a.data_dir, "collector.sqlite"))
    db.execute("PRAGMA synchronous=OFF")
    projects = ["project-%d" % i for i in range(40)]
    totals = {}
    rows = 0
    session_no = 0
    buckets = a.days * 96
    with db:
        while rows < a.rows:
            tool = rnd.choice(TOOLS)
            session_no += 1
            sid = "s%07d" % session_no
            start = rnd.randrange(0, buckets)
            # No row at or after NOW.
            length = min(rnd.randint(1, 60), buckets - start)
            parent = None
            if tool == "claude_code" and session_no > 1 and rnd.random() < 0.2:
                parent = "s%07d" % rnd.randrange(1, session_no)
            project = rnd.choice(projects)
            t0 = now - dt.timedelta(minutes=15 * (buckets - start))
            t1 = t0 + dt.timedelta(minutes=15 * length)
            by_name = rnd.random() < 0.5
            db.execute(
                "INSERT INTO sessions(tool, session_id, started_at, last_activity_at, cwd, name, is_subagent,"
                " parent_session_id, git_branch, branch) VALUES (?,?,?,?,?,?,?,?,?,?)",
                (tool, sid, t0.strftime("%Y-%m-%dT%H:%M:%S.000Z"), t1.strftime("%Y-%m-%dT%H:%M:%S.000Z"),
                 "/home/u/src/" + project, project if by_name else None, 1 if parent else 0, parent,
                 None, "main"))
            hourly = {}
            for b in range(length):
                if rows >= a.rows:
                    break
                q = t0 + dt.timedelta(minutes=15 * b)
                model = rnd.choice(MODELS[tool])
                c = [rnd.randint(1, 40), rnd.randint(0, 20000), rnd.randint(0, 8000), rnd.randint(0, 200000),
                     rnd.randint(0, 30000), rnd.randint(0, 5000) if tool == "claude_code" else 0,
                     rnd.randint(0, 2000) if tool == "codex" else 0]
                db.execute("INSERT OR IGNORE INTO usage_q VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)",
                           (tool, sid, q.strftime("%Y-%m-%dT%H:%M:00Z"), model, "standard", "anthropic", *c))
                rows += 1
                hk = (q.strftime("%Y-%m-%dT%H:00:00Z"), model)
                acc = hourly.setdefault(hk, [0] * 7)
                for i in range(7):
                    acc[i] += c[i]
                t = totals.setdefault(tool, {"rows": 0, "input": 0, "output": 0, "cache_read": 0, "cw5": 0,
                                             "cw1h": 0, "reasoning": 0})
                t["rows"] += 1
                for i, k in enumerate(["input", "output", "cache_read", "cw5", "cw1h", "reasoning"]):
                    t[k] += c[i + 1]
            for (hour, model), c in hourly.items():
                db.execute("INSERT INTO usage_hourly(tool, session_id, hour, model, tier, route, funding, requests,"
                           " input, output, cache_read, cw5, cw1h, reasoning, version) VALUES"
                           " (?,?,?,?,'standard','anthropic','unknown',?,?,?,?,?,?,?,1)",
                           (tool, sid, hour, model, *c))
    db.close()
    # The engine packs each session's rows for the statistics when it writes
    # them; rows written here from outside are packed by the next open.
    subprocess.run([a.collectorctl, "open", "--data-dir", a.data_dir], check=True, stdout=subprocess.DEVNULL)
    json.dump({"rows": rows, "sessions": session_no, "tools": totals}, sys.stdout, indent=1)
    print()


if __name__ == "__main__":
    main()
