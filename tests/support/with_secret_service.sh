#!/bin/sh
# Runs a test program (the arguments) against a Secret Service of its own:
# GNOME Keyring's secrets component with an unlocked "login" collection,
# in a scratch home and runtime directory, so the user's keyrings are never
# touched. Run it on a session bus of its own:
#   dbus-run-session -- with_secret_service.sh PROGRAM [ARGS...]
# The daemon ends with that bus.
set -eu
scratch=$(mktemp -d "${TMPDIR:-/tmp}/ambrel-keyring.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
  XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# An empty password on standard input creates and unlocks "login" (an empty
# standard input would leave it locked).
printf '\n' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
"$@"
