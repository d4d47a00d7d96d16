# Sourced by the packaging tests: a scratch folder `$work`, removed at the
# end together with the process group of an application the test started
# (its pid in `$app_pid`), and `fail`.
work=$(mktemp -d)
app_pid=
cleanup() {
  if [ -n "$app_pid" ]; then kill -TERM -- "-$app_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
