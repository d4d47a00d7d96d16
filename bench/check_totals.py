#!/usr/bin/env python3
"""Compares a scanned store with the totals a corpus generator wrote.

  check_totals.py --data-dir D --totals HOME/claude_totals.json --tool claude_code

Checks the per-hour sums of usage_hourly and the grand sums of usage_hourly and
usage_q against the generator's figures. Prints OK, or each difference and
exits 1.
"""
import argparse
import json
import sqlite3
import sys

COUNTERS = ["requests", "input", "output", "cache_read", "cw5", "cw1h", "reasoning"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data-dir", required=True)
    ap.add_argument("--totals", required=True)
    ap.add_argument("--tool", required=True)
    args = ap.parse_args()
    want = json.load(open(args.totals))
    db = sqlite3.connect(f"file:{args.data_dir}/collector.sqlite?mode=ro", uri=True)
    problems = []

    def compare(label, expected, row):
        for name, value in zip(COUNTERS, row):
            if name in expected and expected[name] != (value or 0):
                problems.append(f"{label} {name}: store {value or 0}, generator {expected[name]}")

    cols = ", ".join(f"SUM({c})" for c in COUNTERS)
    compare("usage_hourly total", want["totals"],
            db.execute(f"SELECT {cols} FROM usage_hourly WHERE tool=?", (args.tool,)).fetchone())
    compare("usage_q total", want["totals"],
            db.execute(f"SELECT {cols} FROM usage_q WHERE tool=?", (args.tool,)).fetchone())
    stored = {row[0]: row[1:] for row in
              db.execute(f"SELECT hour, {cols} FROM usage_hourly WHERE tool=? GROUP BY hour", (args.tool,))}
    for hour, expected in want.get("usage_hourly", {}).items():
        compare(f"hour {hour}", expected, stored.get(hour, [0] * len(COUNTERS)))
    for hour, row in stored.items():
        if hour not in want.get("usage_hourly", {}) and any(row):
            problems.append(f"hour {hour}: store has {row}, generator nothing")
    if problems:
        print("\n".join(problems[:50]))
        sys.exit(1)
    print(f"OK: {args.tool} matches {args.totals}")


if __name__ == "__main__":
    main()
