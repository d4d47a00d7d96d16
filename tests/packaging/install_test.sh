#!/usr/bin/env bash
# The install rules and the Debian package, from a release build (nothing is
# built here):
#   install_test.sh BUILD_DIR
# 1. `cmake --install` into a temporary prefix: the tree holds exactly the
#    programs, the launcher, the icons and the AppStream file; the launcher
#    passes desktop-file-validate and names the installed program, the
#    AppStream file passes appstreamcli validate.
# 2. `"${CPACK:-cpack}" -G DEB`: the package's files (dpkg-deb -c) and its dependencies,
#    computed by dpkg-shlibdeps.
# 3. The installed ambrel, started from the prefix on a virtual display with
#    a temporary HOME: its login item and its Claude Code hook name the
#    installed programs, and the hook's command runs.
# Run by ctest (label "packaging") on a virtual display of its own.
set -euo pipefail

build=$(cd "$1" && pwd)
. "$(dirname "$0")/common.sh"
id=com.quorvel.ambrel

# ---- 1. the install tree ---------------------------------------------------------
prefix="$work/prefix with space"
# As the component of every rule, so that the build's install_manifest.txt
# (what the user's own install wrote) is left alone.
"${CMAKE:-cmake}" --install "$build" --prefix "$prefix" --component Unspecified >/dev/null
expected="bin/ambrel
bin/ambrel-statusline
share/applications/$id.desktop
share/doc/ambrel/changelog.gz
share/doc/ambrel/copyright
share/man/man1/ambrel-statusline.1.gz
share/man/man1/ambrel.1.gz"
for size in 16 22 24 32 48 64 128 256; do
  expected+=$'\n'"share/icons/hicolor/${size}x${size}/apps/$id.png"
done
expected+=$'\n'"share/icons/hicolor/scalable/apps/$id.svg"
expected+=$'\n'"share/metainfo/$id.metainfo.xml"
actual=$(cd "$prefix" && find . -type f -printf '%P\n' | LC_ALL=C sort)
[ "$actual" = "$(LC_ALL=C sort <<<"$expected")" ] || fail "the installed tree differs:"$'\n'"$actual"
for program in ambrel ambrel-statusline; do
  [ "$(stat -c %a "$prefix/bin/$program")" = 755 ] || fail "bin/$program is not 0755"
done
for size in 16 22 24 32 48 64 128 256; do
  python3 - "$prefix/share/icons/hicolor/${size}x${size}/apps/$id.png" "$size" <<'PY' ||
import struct, sys
data = open(sys.argv[1], "rb").read(24)
size = int(sys.argv[2])
sys.exit(0 if data[:8] == b"\x89PNG\r\n\x1a\n" and struct.unpack(">II", data[16:24]) == (size, size) else 1)
PY
    fail "the ${size}x${size} icon is not a PNG of that size"
done
desktop-file-validate "$prefix/share/applications/$id.desktop" || fail "desktop-file-validate"
grep -qxF "Exec=\"$prefix/bin/ambrel\"" "$prefix/share/applications/$id.desktop" ||
  fail "the launcher does not name the installed program: $(grep ^Exec= "$prefix/share/applications/$id.desktop")"
appstreamcli validate --no-net --explain "$prefix/share/metainfo/$id.metainfo.xml" || fail "appstreamcli validate"
echo "install tree: ok"

# ---- 2. the Debian package ---------------------------------------------------------
"${CPACK:-cpack}" -G DEB -B "$work/package" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$work"/package/ambrel_*.deb)
echo "package: $(basename "$deb")"
dpkg-deb -c "$deb" | tee "$work/contents"
for path in /usr/bin/ambrel /usr/bin/ambrel-statusline "/usr/share/applications/$id.desktop" \
    "/usr/share/icons/hicolor/scalable/apps/$id.svg" "/usr/share/icons/hicolor/256x256/apps/$id.png" \
    "/usr/share/metainfo/$id.metainfo.xml" /usr/share/doc/ambrel/copyright /usr/share/doc/ambrel/changelog.gz \
    /usr/share/man/man1/ambrel.1.gz; do
  grep -qE "^-[rwx-]{9} root/root .* \.$path\$" "$work/contents" || fail "the package lacks $path (owned by root)"
done
grep -q "$build\|$prefix" "$work/contents" && fail "the package names the build or the test's prefix"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for library in libgtk-3-0 libwebkit2gtk-4.1-0 libsqlite3-0 libsodium23 libsecret-1-0 libcurl4; do
  grep -q "\b$library\b" <<<"$depends" || fail "the dependencies lack $library"
done
dpkg-deb -x "$deb" "$work/unpacked"
grep -qxF 'Exec="/usr/bin/ambrel"' "$work/unpacked/usr/share/applications/$id.desktop" ||
  fail "the package's launcher does not name /usr/bin/ambrel"
echo "package: ok"

# ---- 3. the installed program names its place --------------------------------------
home="$work/home"
mkdir -p "$home/.claude/projects" "$work/run"
chmod 700 "$work/run"
# No service is reached: the price list and checks fail at once.
env -i PATH="$PATH" HOME="$home" XDG_RUNTIME_DIR="$work/run" LANG=C.UTF-8 NO_AT_BRIDGE=1 AMBREL_KEYRING=file \
  https_proxy=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 \
  setsid dbus-run-session -- xvfb-run -a -s "-screen 0 1024x768x24" "$prefix/bin/ambrel" --minimized \
  >"$work/ambrel.log" 2>&1 &
app_pid=$!
entry="$home/.config/autostart/$id.desktop"
settings="$home/.claude/settings.json"
for _ in $(seq 1 300); do
  if [ -f "$entry" ] && [ -f "$settings" ] && grep -q claude-statusline "$settings"; then break; fi
  kill -0 "$app_pid" 2>/dev/null || { cat "$work/ambrel.log" >&2; fail "ambrel ended"; }
  sleep 0.1
done
[ -f "$entry" ] || { cat "$work/ambrel.log" >&2; fail "no login item after 30 s"; }
[ -f "$settings" ] || { cat "$work/ambrel.log" >&2; fail "no Claude Code hook after 30 s"; }
grep -qxF "Exec=\"$prefix/bin/ambrel\" --minimized" "$entry" || fail "the login item: $(grep ^Exec= "$entry")"
command=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["statusLine"]["command"])' "$settings")
data="$home/.local/share/$id"
program="'$prefix/bin/ambrel-statusline'"
[ "$command" = "[ -x $program ] && exec $program --claude-statusline '$data/claude-statusline.json' || true" ] ||
  fail "the hook: $command"
# The hook's command runs the installed status-line program.
echo '{"model":{"display_name":"Opus"}}' | HOME="$home" sh -c "$command" >/dev/null || fail "the hook's command"
echo "installed program: ok"
