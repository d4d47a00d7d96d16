#!/usr/bin/env bash
# The first import of a Claude Code home against ccusage's `daily` report over
# the same home, side by side in one run.
#
#   bench/import_vs_ccusage.sh [--home DIR] [--size-mb N] [--rounds N] [--cpu C]
#                              [--cpus C1,C2] [--collectorctl PATH] [--cache DIR]
#
# Without --home, a home of --size-mb (default 1024) is generated with
# gen_claude_home.py (seed 11) into the cache folder; --size-mb 3072 is three
# 1,024 MiB homes of seeds 11, 12 and 13 side by side in one home (hard
# links, no extra disk). ccusage (the npm package; 20.0.24, the last version
# whose Linux x64 program is published) is installed into the cache folder
# (default ${XDG_CACHE_HOME:-~/.cache}/ambrel-bench) the first time, and its
# platform program is run directly, not through its node launcher. It reads
# the home in memory and keeps nothing; we import it into a new store (capture
# off) each round, in a folder under the cache folder: on the disk, where a
# user's store is, not in memory.
#
# Each round runs both once, alternating which goes first, pinned to one core
# (--cpu); then as many rounds pinned to two cores (--cpus, default --cpu and
# the next one), where each side may use both (ccusage reads with several
# threads). The script prints each side's median and range, wall and CPU
# time, and the ratio of the medians (ours / ccusage's: <= 1.0 means no
# slower). On a shared machine compare the one-core CPU times (the wall times
# include waiting for the core) and the two-core wall times of the same run.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
home=""
size_mb=1024
rounds=5
cpu=2
cpus=""
collectorctl="$root/build/release/collectorctl"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/ambrel-bench"
while [ $# -gt 0 ]; do
    case "$1" in
        --home) home=$2; shift 2 ;;
        --size-mb) size_mb=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --cpu) cpu=$2; shift 2 ;;
        --cpus) cpus=$2; shift 2 ;;
        --collectorctl) collectorctl=$2; shift 2 ;;
        --cache) cache=$2; shift 2 ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done
[ -x "$collectorctl" ] || { echo "no collectorctl at $collectorctl (build the release preset)" >&2; exit 2; }
[ -n "$cpus" ] || cpus="$cpu,$((cpu + 1))"
mkdir -p "$cache"

case "$(uname -m)" in
    x86_64) arch=x64 ;;
    aarch64) arch=arm64 ;;
    *) echo "no ccusage program for $(uname -m)" >&2; exit 2 ;;
esac
bin="$cache/ccusage/node_modules/@ccusage/ccusage-linux-$arch/bin/ccusage"
if [ ! -e "$bin" ]; then
    echo "installing ccusage@20.0.24 into $cache/ccusage" >&2
    mkdir -p "$cache/ccusage"
    npm install --silent --no-audit --no-fund --prefix "$cache/ccusage" ccusage@20.0.24 >&2
fi
[ -e "$bin" ] || { echo "no ccusage program at $bin" >&2; exit 2; }
# npm unpacks the platform program without the run bit.
chmod +x "$bin"

generate() {  # DIR SIZE_MB SEED
    if [ ! -d "$1/.claude" ]; then
        echo "generating a $2 MiB home (seed $3) into $1" >&2
        python3 "$here/gen_claude_home.py" --out "$1.part" --size-mb "$2" --seed "$3" >/dev/null
        rm -rf "$1"
        mv "$1.part" "$1"
    fi
}

if [ -z "$home" ]; then
    home="$cache/home-claude-$size_mb"
    if [ "$size_mb" = 3072 ]; then
        if [ ! -d "$home/.claude" ]; then
            generate "$cache/home-claude-1024" 1024 11
            generate "$cache/home-claude-1024-12" 1024 12
            generate "$cache/home-claude-1024-13" 1024 13
            rm -rf "$home.part"
            mkdir -p "$home.part"
            for part in 1024 1024-12 1024-13; do
                cp -al "$cache/home-claude-$part/.claude" "$home.part/"
            done
            mv "$home.part" "$home"
        fi
    else
        generate "$home" "$size_mb" 11
    fi
fi
bytes=$(du -sb "$home/.claude" | cut -f1)
# Warm the page cache once for both.
find "$home/.claude" -type f -exec cat {} + >/dev/null

data=$(mktemp -d "$cache/import-XXXXXX")
trap 'rm -rf "$data"' EXIT

python3 - "$home" "$bytes" "$rounds" "$cpu" "$cpus" "$bin" "$collectorctl" "$data" <<'PY'
import os, resource, shutil, statistics, subprocess, sys, time
home, size, rounds, cpu, cpus, ccusage, collectorctl, data = sys.argv[1:9]
size, rounds = int(size), int(rounds)


def timed(cmd, env, cores):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(["taskset", "-c", cores] + cmd, env=env, check=True, stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def theirs(cores):
    env = dict(os.environ, HOME=home, CLAUDE_CONFIG_DIR=os.path.join(home, ".claude"))
    return timed([ccusage, "daily", "--offline", "--json"], env, cores)


def ours(cores):
    store = os.path.join(data, "store")
    shutil.rmtree(store, ignore_errors=True)
    env = dict(os.environ, HOME=home)
    return timed([collectorctl, "scan", "--data-dir", store, "--lookback-days", "36500", "--until-done"], env, cores)


def measure(cores):
    o, t = [], []
    for i in range(rounds):
        for f in ((theirs, ours) if i % 2 == 0 else (ours, theirs)):
            (t if f is theirs else o).append(f(cores))
        print("cpu %s, round %d: ccusage %.3f s (CPU %.3f s), import %.3f s (CPU %.3f s)" %
              (cores, i + 1, *t[-1], *o[-1]), file=sys.stderr)
    return o, t


def line(name, xs, k):
    v = [x[k] for x in xs]
    return "%s median %.3f s [%.3f-%.3f]" % (name, statistics.median(v), min(v), max(v))


def report(o, t, k, what):
    mo = statistics.median([x[k] for x in o])
    mt = statistics.median([x[k] for x in t])
    print(what + ":")
    print("  " + line("ccusage daily --offline:", t, k))
    print("  " + line("our first import:       ", o, k) + ", %.0f MiB/s" % (mib / mo))
    print("  ratio (ours / ccusage): %.2f (per round: %s)" %
          (mo / mt, ", ".join("%.2f" % (a[k] / b[k]) for a, b in zip(o, t))))


mib = size / 1048576
one = measure(cpu)
two = measure(cpus)
print("home: %.0f MiB of logs, %d rounds, store on disk (%s)" % (mib, rounds, data))
print("one pinned core (cpu %s)" % cpu)
report(*one, 0, "wall")
report(*one, 1, "CPU (user + system)")
print("two pinned cores (cpus %s)" % cpus)
report(*two, 0, "wall")
report(*two, 1, "CPU (user + system)")
PY
