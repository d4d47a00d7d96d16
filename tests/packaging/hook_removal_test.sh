#!/usr/bin/env bash
# Claude Code's status line after the program is removed, each way the
# README names, from a release build (nothing is built here):
#   hook_removal_test.sh BUILD_DIR
# For each way (a prefix's files deleted as the README's steps do, the
# Debian package's files removed as `apt remove` does, a build tree deleted)
# the installed ambrel is started on a virtual display with a home of its
# own whose Claude Code settings hold the user's status line; it installs
# its hook; the program goes; then the hook's command, run as Claude Code
# runs it (sh -c, the status JSON on standard input), prints the user's own
# line (or nothing when there was none), with no error and exit 0.
# With the prefix, `ambrel --remove-claude-hook`, with no display nor
# session bus, first puts settings.json back byte for byte.
# Run by ctest (labels "gui" and "packaging") on a virtual display of its own.
set -euo pipefail

build=$(cd "$1" && pwd)
. "$(dirname "$0")/common.sh"
status_json='{"model":{"display_name":"Opus"},"rate_limits":{"five_hour":{"used_percentage":12}}}'

# A home whose Claude Code settings hold the status line $2 (JSON; none
# when empty), written as the application writes the file.
make_home() {
  local home=$1 line=$2
  mkdir -p "$home/.claude/projects" "$home/run"
  chmod 700 "$home/run"
  if [ -n "$line" ]; then
    printf '{\n  "theme": "dark",\n  "statusLine": %s\n}\n' "$line" >"$home/.claude/settings.json"
  else
    printf '{\n  "theme": "dark"\n}\n' >"$home/.claude/settings.json"
  fi
  cp "$home/.claude/settings.json" "$home/settings.before"
}

# Starts PROGRAM with HOME until its hook is in Claude Code's settings.
install_hook() {
  local program=$1 home=$2
  env -i PATH="$PATH" HOME="$home" XDG_RUNTIME_DIR="$home/run" LANG=C.UTF-8 NO_AT_BRIDGE=1 AMBREL_KEYRING=file \
    https_proxy=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 \
    setsid dbus-run-session -- xvfb-run -a -s "-screen 0 1024x768x24" "$program" --minimized \
    >"$work/ambrel.log" 2>&1 &
  app_pid=$!
  for _ in $(seq 1 300); do
    grep -q claude-statusline "$home/.claude/settings.json" && break
    kill -0 "$app_pid" 2>/dev/null || { cat "$work/ambrel.log" >&2; fail "$program ended"; }
    sleep 0.1
  done
  grep -q claude-statusline "$home/.claude/settings.json" || { cat "$work/ambrel.log" >&2; fail "no hook after 30 s"; }
  kill -TERM -- "-$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=
}

hook_command() {
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["statusLine"]["command"], end="")' \
    "$1/.claude/settings.json"
}

# Runs the hook's command of HOME as Claude Code does; expects EXPECTED on
# standard output, nothing on standard error and exit 0.
check_drawn() {
  local home=$1 expected=$2 what=$3 command rc=0
  command=$(hook_command "$home")
  printf '%s' "$status_json" | env -i PATH="$PATH" HOME="$home" sh -c "$command" >"$work/out" 2>"$work/err" || rc=$?
  [ "$rc" = 0 ] || fail "$what: exit $rc ($(cat "$work/err"))"
  [ ! -s "$work/err" ] || fail "$what: standard error: $(cat "$work/err")"
  [ "$(cat "$work/out")" = "$expected" ] || fail "$what: printed '$(cat "$work/out")', not '$expected'"
  echo "$what: ok"
}

users_line='{
    "type": "command",
    "command": "printf '"'"'my line'"'"'",
    "padding": 0
  }'

# ---- a prefix, its files deleted ---------------------------------------------------
prefix="$work/pre'fix dir"
"${CMAKE:-cmake}" --install "$build" --prefix "$prefix" --component Unspecified >/dev/null
home="$work/home prefix"
make_home "$home" "$users_line"
install_hook "$prefix/bin/ambrel" "$home"
check_drawn "$home" "my line" "prefix, installed"  # the program runs the user's line itself
cp "$home/.claude/settings.json" "$work/hooked.json"

# The signed-out restore: no display, no session bus, nothing else started.
listing() { (cd "$1" && find . -path ./settings.before -prune -o -path ./.claude/settings.json -prune -o -printf '%y %s %P\n' | LC_ALL=C sort); }
before=$(listing "$home")
rc=0
env -i PATH="$PATH" HOME="$home" LANG=C.UTF-8 "$prefix/bin/ambrel" --remove-claude-hook >"$work/out" 2>"$work/err" || rc=$?
[ "$rc" = 0 ] || fail "--remove-claude-hook: exit $rc: $(cat "$work/err")"
grep -q "your own again" "$work/out" || fail "--remove-claude-hook said: $(cat "$work/out" "$work/err")"
cmp "$home/.claude/settings.json" "$home/settings.before" || fail "--remove-claude-hook: $(cat "$home/.claude/settings.json")"
[ "$(listing "$home")" = "$before" ] || fail "--remove-claude-hook changed more than settings.json"
echo "--remove-claude-hook: ok"

# A user who removes the program without that step.
cp "$work/hooked.json" "$home/.claude/settings.json"
# Removed as the README says: the uninstall script over this install's record.
"${CMAKE:-cmake}" -DAMBREL_INSTALL_RECORD="$build/install_record_Unspecified.txt" \
  -P "$(dirname "$0")/../../cmake/uninstall.cmake" >/dev/null
[ ! -e "$prefix/bin/ambrel-statusline" ] || fail "the uninstall script left the programs"
check_drawn "$home" "my line" "prefix, removed"

# ---- the Debian package, its files removed --------------------------------------
"${CPACK:-cpack}" -G DEB -B "$work/package" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack"; }
root="$work/root"
dpkg-deb -x "$work"/package/ambrel_*.deb "$root"
home="$work/home package"
make_home "$home" "$users_line"
install_hook "$root/usr/bin/ambrel" "$home"
hook_command "$home" | grep -qF "$root/usr/bin/ambrel-statusline" || fail "the package's hook: $(hook_command "$home")"
# What dpkg removes: every file of the package.
dpkg-deb -c "$work"/package/ambrel_*.deb | awk '$1 !~ /^d/ {print $NF}' | while read -r path; do
  rm -f "$root/${path#./}"
done
[ ! -e "$root/usr/bin/ambrel-statusline" ] || fail "the package's files were not removed"
check_drawn "$home" "my line" "package, removed"

# ---- a build tree, deleted; the user had no status line -----------------------------
tree="$work/build \"tree\" \$HOME"
mkdir -p "$tree"
cp "$build/ambrel" "$build/ambrel-statusline" "$tree/"
home="$work/home build"
make_home "$home" ""
install_hook "$tree/ambrel" "$home"
check_drawn "$home" "Opus · 5h 12%" "build tree, there"  # the program's own line
rm -rf "$tree"
check_drawn "$home" "" "build tree, deleted"
