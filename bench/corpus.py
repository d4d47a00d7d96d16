"""What the corpus generators share: the stored time texts, compact JSON, the
command line every generator takes, and writing the totals a scan must find."""
import argparse
import calendar
import json
import os
import sys
import time


def ts_text(ms):
    s, m = divmod(ms, 1000)
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(s)) + ".%03dZ" % m


def hour_text(ms):
    return time.strftime("%Y-%m-%dT%H:00:00Z", time.gmtime(ms // 1000))


def dumps(obj):
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"))


def parse_now(text):
    if text is None:
        now = int(time.time()) // 86400 * 86400
        return now * 1000
    t = time.strptime(text.replace("Z", ""), "%Y-%m-%dT%H:%M:%S")
    return calendar.timegm(t) * 1000


def arguments(description, what, totals_name, epilog=None):
    """The common options; the caller adds its own and parses."""
    ap = argparse.ArgumentParser(description=description, epilog=epilog)
    ap.add_argument("--out", required=True, help="the fake home directory to write")
    ap.add_argument("--size-mb", type=float, default=64.0, help=f"about this many MiB of {what}")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--now", help="UTC time YYYY-MM-DDTHH:MM:SSZ the logs end before (default: today 00:00 UTC)")
    ap.add_argument("--days", type=int, default=30, help="the logs span this many days before --now")
    ap.add_argument("--totals", help=f"where to write the totals (default OUT/{totals_name})")
    ap.add_argument("--hostile-rate", type=float, default=0.002, help="share of damaged or odd lines")
    ap.add_argument("--session-kb", type=int, help="about this many KiB of one session's log at most")
    return ap


def run(gen_class, args, totals_name):
    """Generates the home and writes its totals; prints a summary line."""
    args.now_ms = parse_now(args.now)
    if args.days < 1:
        sys.exit("--days must be at least 1")
    gen = gen_class(args)
    gen.run()
    written = gen.write()
    result = gen.totals()
    result["bytes"] = written
    result["now"] = ts_text(args.now_ms)
    result["seed"] = args.seed
    path = args.totals or os.path.join(args.out, totals_name)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(result, f, indent=1)
        f.write("\n")
    t = result["totals"]
    print(f"{result['files']} files, {written / 1048576:.1f} MiB, {result['sessions']} sessions, "
          f"{t['requests']} requests; totals in {path}")
