#!/usr/bin/env bash
# The uninstall target's script (cmake/uninstall.cmake) after `cmake --install`
# from a release build (nothing is built here):
#   uninstall_test.sh BUILD_DIR
# Each case lays out a temporary tree, takes its picture (every path with its
# type and mode, every file's content), installs into a prefix in it, checks
# that the install put its files there, removes the install again and
# compares the tree with the picture:
#   - a prefix that does not exist yet, two folders below one that does;
#   - a prefix that has some of the folders already, one of them holding a
#     file of the user's, another one empty, given with a trailing slash;
#   - the same prefix installed into twice (an update) before the removal;
#   - a file the user put after the install into a folder the install made:
#     that folder and the file stay, everything else of ours goes;
#   - a staged install (DESTDIR, as CPack's) after the install: the removal
#     still removes the install, and leaves the staged tree alone.
# Run by ctest (label "packaging").
set -euo pipefail

build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
id=com.quorvel.ambrel
cmake=${CMAKE:-cmake}
# As the component of every rule, so that the build's install_record.txt
# (what the user's own install wrote) is left alone.
record=$build/install_record_Unspecified.txt

picture() { # the tree under $1: paths, types, modes and contents
  (cd "$1" && find . -printf '%p %y %m\n' | LC_ALL=C sort &&
    find . -type f -print0 | LC_ALL=C sort -z | xargs -0r sha256sum)
}
install_into() {
  "$cmake" --install "$build" --prefix "$1" --component Unspecified >/dev/null
  local prefix=${1%/}
  for path in bin/ambrel bin/ambrel-statusline "share/applications/$id.desktop" \
      "share/icons/hicolor/48x48/apps/$id.png" share/doc/ambrel/copyright; do
    [ -f "$prefix/$path" ] || fail "the install did not put $path in $prefix"
  done
}
uninstall() {
  "$cmake" -DAMBREL_INSTALL_RECORD="$record" -P "$source_dir/cmake/uninstall.cmake" >"$work/uninstall.log" ||
    { cat "$work/uninstall.log" >&2; fail "uninstall.cmake"; }
}
same_as() { # $1: the root, $2: the picture taken before, $3: the case
  diff -u "$2" <(picture "$1") >&2 || fail "$3: the tree is not as it was before the install"
}

# ---- a prefix that does not exist yet ---------------------------------------------------
root=$work/fresh
mkdir -p "$root/existing"
picture "$root" >"$work/before"
install_into "$root/existing/new/prefix with space"
uninstall
same_as "$root" "$work/before" "a new prefix"
echo "a new prefix: ok"

# ---- a prefix with some of the folders, one holding a file of the user's -----------------
root=$work/prefix
mkdir -p "$root/bin" "$root/share/applications" "$root/share/icons/hicolor/48x48/apps" "$root/share/man"
echo '[Desktop Entry]' >"$root/share/applications/users-own.desktop"
chmod 640 "$root/share/applications/users-own.desktop"
chmod 750 "$root/share/man"
picture "$root" >"$work/before"
install_into "$root/"
uninstall
same_as "$root" "$work/before" "a prefix with folders of its own"
echo "a prefix with folders of its own: ok"

# ---- the same prefix installed into twice ------------------------------------------------
install_into "$root"
install_into "$root"
uninstall
same_as "$root" "$work/before" "an install over an install"
echo "an install over an install: ok"

# ---- a file of the user's in a folder the install made -----------------------------------
install_into "$root"
echo '<component/>' >"$root/share/metainfo/users-own.metainfo.xml"
uninstall
grep -q "Kept (not empty, or not ours to remove): $root/share/metainfo" "$work/uninstall.log" ||
  fail "the folder holding the user's file was not reported kept"
rm "$root/share/metainfo/users-own.metainfo.xml"
rmdir "$root/share/metainfo"
same_as "$root" "$work/before" "a file of the user's in a folder the install made"
echo "a file of the user's in a folder the install made: ok"

# ---- a staged install after the install ---------------------------------------------------
install_into "$root"
DESTDIR="$work/stage" "$cmake" --install "$build" --prefix "$root" --component Unspecified >/dev/null
[ -f "$work/stage$root/bin/ambrel" ] || fail "the staged install did not put bin/ambrel in $work/stage$root"
picture "$work/stage" >"$work/stage-before"
uninstall
same_as "$root" "$work/before" "a staged install after the install"
same_as "$work/stage" "$work/stage-before" "the staged tree"
echo "a staged install after the install: ok"
