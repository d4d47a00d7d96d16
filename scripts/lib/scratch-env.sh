# Sourced by `scripts/run --local-service` (and by its test): the scratch
# environment that keeps a development run off everything of yours.
#
#   scratch_env DIR [DASHBOARD_URL INGEST_URL]
#
# makes DIR's folders, writes the scratch settings (the login item counted as
# already set up, so none is made; the service's addresses when given) and
# exports:
# - XDG_DATA_HOME, XDG_RUNTIME_DIR, XDG_CACHE_HOME: the data directory, the
#   single-instance socket and every cache (the web view's, fonts') in DIR;
# - AMBREL_KEYRING=file: the device token in the scratch data directory, not
#   in your keyring;
# - CLAUDE_CONFIG_DIR: a scratch Claude Code home first, then your own (as
#   you set them, or the application's defaults). The status-line hook goes
#   into the first home's settings.json, so your ~/.claude/settings.json is
#   left alone, while your Claude Code sessions are still read.
scratch_env() {
  local dir=$1 dashboard=${2:-} ingest=${3:-}
  mkdir -p "$dir/data/com.quorvel.ambrel" "$dir/run" "$dir/cache" "$dir/claude/projects"
  chmod 700 "$dir/run"
  local settings='{"autostart_initialized":true}'
  if [[ -n "$dashboard" ]]; then
    settings="{\"dashboard_url\":\"$dashboard\",\"ingest_url\":\"$ingest\",\"autostart_initialized\":true}"
  fi
  printf '%s\n' "$settings" >"$dir/data/com.quorvel.ambrel/settings.json"
  local homes=${CLAUDE_CONFIG_DIR:-}
  if [[ -z "${homes//[[:space:],]/}" ]]; then
    homes="$HOME/.claude"
    [[ -n "${XDG_CONFIG_HOME:-}" ]] && homes+=",$XDG_CONFIG_HOME/claude"
    homes+=",$HOME/.config/claude"
  fi
  export XDG_DATA_HOME="$dir/data" XDG_RUNTIME_DIR="$dir/run" XDG_CACHE_HOME="$dir/cache" \
    AMBREL_KEYRING=file CLAUDE_CONFIG_DIR="$dir/claude,$homes"
}
