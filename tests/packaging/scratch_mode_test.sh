#!/usr/bin/env bash
# `scripts/run --local-service` leaves the user's things alone: the built
# ambrel started in the scratch environment that scripts/run sets up
# (scripts/lib/scratch-env.sh), with a home of the test's own that holds a
# Claude Code home and its settings.json, installs its status-line hook in
# the scratch Claude Code home, and leaves the home's files byte for byte as
# they were, settings.json included.
#   scratch_mode_test.sh BUILD_DIR SOURCE_DIR
# Run by ctest (label "gui") on a virtual display of its own.
set -euo pipefail

build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
. "$(dirname "$0")/common.sh"

home="$work/home"
mkdir -p "$home/.claude/projects/-work-demo"
settings="$home/.claude/settings.json"
printf '{\n  "theme": "dark",\n  "statusLine": {"type": "command", "command": "printf mine", "padding": 0}\n}' \
  >"$settings"
printf '%s\n' '{"type":"user","sessionId":"s1","timestamp":"2026-01-05T10:00:00Z","message":{"role":"user","content":"hi"}}' \
  >"$home/.claude/projects/-work-demo/s1.jsonl"
cp -p "$settings" "$work/settings.before"
# Every file of the home with its bytes' digest, and every folder.
listing() { (cd "$home" && find . -printf '%y %P\n' -type f -exec sha256sum {} + | LC_ALL=C sort); }
before=$(listing)

scratch="$work/scratch"
(
  export HOME="$home"
  unset CLAUDE_CONFIG_DIR XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_RUNTIME_DIR
  # shellcheck source=../../scripts/lib/scratch-env.sh
  source "$source/scripts/lib/scratch-env.sh"
  scratch_env "$scratch"
  # No service is reached: the price list and checks fail at once.
  exec env https_proxy=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 NO_AT_BRIDGE=1 \
    setsid dbus-run-session -- xvfb-run -a -s "-screen 0 1024x768x24" "$build/ambrel" --minimized
) >"$work/ambrel.log" 2>&1 &
app_pid=$!

# The hook in the scratch Claude Code home shows that the start-up reached it.
hook="$scratch/claude/settings.json"
for _ in $(seq 1 300); do
  if [ -f "$hook" ] && grep -q claude-statusline "$hook"; then break; fi
  kill -0 "$app_pid" 2>/dev/null || { cat "$work/ambrel.log" >&2; fail "ambrel ended"; }
  sleep 0.1
done
grep -q claude-statusline "$hook" 2>/dev/null || { cat "$work/ambrel.log" >&2; fail "no hook in the scratch home"; }
grep -q "$scratch/data/com.quorvel.ambrel/claude-statusline.json" "$hook" ||
  fail "the scratch hook names another data directory: $(cat "$hook")"

kill -TERM -- "-$app_pid" 2>/dev/null || true
wait "$app_pid" 2>/dev/null || true
app_pid=

cmp "$settings" "$work/settings.before" || fail "Claude Code's settings.json changed: $(cat "$settings")"
after=$(listing)
[ "$after" = "$before" ] || fail "the home changed:"$'\n'"$(diff <(echo "$before") <(echo "$after") || true)"
echo "scratch mode: the home is as it was"
