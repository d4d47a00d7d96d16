#!/usr/bin/env python3
"""Compares what the development service received with a generator's totals.

  check_uploads.py --requests SERVICE_DIR/requests.jsonl --totals HOME/claude_totals.json

Reads the ingest documents (POST .../v1/desktop/ingest) the service recorded,
in arrival order. A row sent again replaces the one sent before (a row is sent
again when its counts changed after it was sent); the last value of every
hourly row is summed per hour and compared with the generator's per-hour and
grand totals, and the sessions sent with its session count. Prints the
requests per route, the rows sent more than once, and OK, or each difference;
exits 1 on a difference, and also on a row sent more than once unchanged
(a row acknowledged should never go out again as it was).
"""
import argparse
import base64
import json
import sys
from collections import Counter

FIELDS = [("requests", "requests"), ("input", "input_tokens"), ("output", "output_tokens"),
          ("cache_read", "cache_read_tokens"), ("cw5", "cache_write_5m_tokens"),
          ("cw1h", "cache_write_1h_tokens"), ("reasoning", "reasoning_tokens")]
KEY = ("session_id", "hour", "model", "tier", "route", "funding")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--requests", required=True)
    ap.add_argument("--totals", required=True)
    ap.add_argument("--allow-resends", action="store_true",
                    help="rows sent again with other counts are fine (several scan passes)")
    args = ap.parse_args()
    want = json.load(open(args.totals))

    routes = Counter()
    rows = {}          # key -> last counts
    sends = Counter()  # key -> times sent
    unchanged = 0      # sends repeating the value sent before
    sessions = {}      # session id -> last row
    session_sends = Counter()
    with open(args.requests) as f:
        for line in f:
            request = json.loads(line)
            routes[f'{request["method"]} {request["route"]}'] += 1
            if request["method"] != "POST" or request["route"] != "/v1/desktop/ingest":
                continue
            body = request.get("body")
            if body is None:
                body = base64.b64decode(request["body_base64"]).decode("utf-8", "replace")
            document = json.loads(body)
            for row in document["usage_hourly"]:
                key = tuple(row[k] for k in KEY)
                counts = tuple(row[w] for _, w in FIELDS)
                if rows.get(key) == counts:
                    unchanged += 1
                rows[key] = counts
                sends[key] += 1
            for row in document["sessions"]:
                if sessions.get(row["session_id"]) == row:
                    unchanged += 1
                sessions[row["session_id"]] = row
                session_sends[row["session_id"]] += 1

    for route, n in sorted(routes.items()):
        print(f"{n:8d}  {route}")
    resent = sum(1 for n in sends.values() if n > 1)
    resent_sessions = sum(1 for n in session_sends.values() if n > 1)
    print(f"hourly rows {len(rows)} ({sum(sends.values())} sent, {resent} more than once); "
          f"sessions {len(sessions)} ({sum(session_sends.values())} sent, {resent_sessions} more than once); "
          f"{unchanged} sent again unchanged")

    problems = []
    by_hour = {}
    for key, counts in rows.items():
        hour = by_hour.setdefault(key[1], [0] * len(FIELDS))
        for i, n in enumerate(counts):
            hour[i] += n
    expected = want["usage_hourly"]
    for hour in sorted(set(by_hour) | set(expected)):
        got = by_hour.get(hour, [0] * len(FIELDS))
        exp = expected.get(hour, {})
        for i, (name, _) in enumerate(FIELDS):
            if got[i] != exp.get(name, 0):
                problems.append(f"hour {hour} {name}: sent {got[i]}, generator {exp.get(name, 0)}")
    for i, (name, _) in enumerate(FIELDS):
        sent = sum(h[i] for h in by_hour.values())
        if sent != want["totals"].get(name, 0):
            problems.append(f"total {name}: sent {sent}, generator {want['totals'].get(name, 0)}")
    if len(sessions) != want["sessions"]:
        problems.append(f"sessions: sent {len(sessions)}, generator {want['sessions']}")
    if unchanged:
        problems.append(f"{unchanged} rows sent again unchanged")
    if not args.allow_resends and (resent or resent_sessions):
        problems.append(f"{resent} hourly rows and {resent_sessions} sessions sent more than once")
    if problems:
        print("\n".join(problems[:50]))
        sys.exit(1)
    print(f"OK: the uploads match {args.totals}")


if __name__ == "__main__":
    main()
