#!/usr/bin/env bash
# The first import of a Claude Code home against ccusage's `daily` report over
# the same home, side by side in one run, pinned to one core.
#
#   bench/import_vs_ccusage.sh [--home DIR] [--size-mb N] [--rounds N] [--cpu C]
#                              [--collectorctl PATH] [--cache DIR]
#
# Without --home, a home of --size-mb (default 1024) is generated with
# gen_claude_home.py (seed 11) into the cache folder. ccusage (the npm
# package; 20.0.24, the last version whose Linux x64 program is published) is
# installed into the cache folder (default ${XDG_CACHE_HOME:-~/.cache}/ambrel-bench)
# the first time. It reads the home in memory and keeps nothing; we import it
# into a new store on /dev/shm (capture off) each round. Each round runs both
# once, alternating which goes first; the script prints each side's median
# and range, wall and CPU time, and the ratio of the medians (ours /
# ccusage's: <= 1.0 means no slower). On a shared machine compare the CPU
# times: the wall times include waiting for the core.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
home=""
size_mb=1024
rounds=5
cpu=2
collectorctl="$root/build/release/collectorctl"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/ambrel-bench"
while [ $# -gt 0 ]; do
    case "$1" in
        --home) home=$2; shift 2 ;;
        --size-mb) size_mb=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --cpu) cpu=$2; shift 2 ;;
        --collectorctl) collectorctl=$2; shift 2 ;;
        --cache) cache=$2; shift 2 ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done
[ -x "$collectorctl" ] || { echo "no collectorctl at $collectorctl (build the release preset)" >&2; exit 2; }
mkdir -p "$cache"

bin="$cache/ccusage/node_modules/.bin/ccusage"
if [ ! -e "$bin" ]; then
    echo "installing ccusage@20.0.24 into $cache/ccusage" >&2
    mkdir -p "$cache/ccusage"
    npm install --silent --no-audit --no-fund --prefix "$cache/ccusage" ccusage@20.0.24 >&2
fi
# The program itself comes in a platform package, which npm unpacks without
# the run bit.
for native in "$cache"/ccusage/node_modules/@ccusage/ccusage-*/bin/*; do
    [ -f "$native" ] && chmod +x "$native"
done

if [ -z "$home" ]; then
    home="$cache/home-claude-$size_mb"
    if [ ! -d "$home/.claude" ]; then
        echo "generating a $size_mb MiB home into $home" >&2
        python3 "$here/gen_claude_home.py" --out "$home" --size-mb "$size_mb" --seed 11 >/dev/null
    fi
fi
bytes=$(du -sb "$home/.claude" | cut -f1)
# Warm the page cache once for both.
find "$home/.claude" -type f -exec cat {} + >/dev/null

data=$(mktemp -d /dev/shm/ambrel-import-XXXXXX)
trap 'rm -rf "$data"' EXIT

python3 - "$home" "$bytes" "$rounds" "$cpu" "$bin" "$collectorctl" "$data" <<'PY'
import os, resource, shutil, statistics, subprocess, sys, time
home, size, rounds, cpu, ccusage, collectorctl, data = sys.argv[1:8]
size, rounds = int(size), int(rounds)


def timed(cmd, env):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(["taskset", "-c", cpu] + cmd, env=env, check=True, stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def theirs():
    env = dict(os.environ, HOME=home, CLAUDE_CONFIG_DIR=os.path.join(home, ".claude"))
    return timed([ccusage, "daily", "--offline", "--json"], env)


def ours():
    store = os.path.join(data, "store")
    shutil.rmtree(store, ignore_errors=True)
    env = dict(os.environ, HOME=home)
    return timed([collectorctl, "scan", "--data-dir", store, "--lookback-days", "36500", "--until-done"], env)


o, t = [], []
for i in range(rounds):
    for f in ((theirs, ours) if i % 2 == 0 else (ours, theirs)):
        (t if f is theirs else o).append(f())
    print("round %d: ccusage %.3f s (CPU %.3f s), import %.3f s (CPU %.3f s)" % (i + 1, *t[-1], *o[-1]),
          file=sys.stderr)


def line(name, xs, k):
    v = [x[k] for x in xs]
    return "%s median %.3f s [%.3f-%.3f]" % (name, statistics.median(v), min(v), max(v))


mib = size / 1048576
print("home: %.0f MiB of logs, %d rounds, one pinned core (cpu %s)" % (mib, rounds, cpu))
for k, what in ((0, "wall"), (1, "CPU (user + system)")):
    mo = statistics.median([x[k] for x in o])
    mt = statistics.median([x[k] for x in t])
    print(what + ":")
    print("  " + line("ccusage daily --offline:", t, k))
    print("  " + line("our first import:       ", o, k) + ", %.0f MiB/s" % (mib / mo))
    print("  ratio (ours / ccusage): %.2f (per round: %s)" %
          (mo / mt, ", ".join("%.2f" % (a[k] / b[k]) for a, b in zip(o, t))))
PY
