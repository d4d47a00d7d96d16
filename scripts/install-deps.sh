#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the tools need.
# Idempotent: quiet and quick when everything is already there.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config ccache make mold
  libsqlite3-dev sqlite3
  libzstd-dev zstd
  libsimdjson-dev nlohmann-json3-dev libre2-dev libssl-dev
  libhowardhinnant-date-dev tzdata
  libgtest-dev libgmock-dev libbenchmark-dev
  git python3 clang-format
  libasio-dev libcurl4-openssl-dev ca-certificates libidn2-dev libfmt-dev
  libcpp-httplib-dev
  libsodium-dev minisign
  chromium
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libsecret-1-dev
  xvfb xauth x11-utils dbus dbus-x11 gnome-keyring libsecret-tools libglib2.0-bin
  desktop-file-utils appstream dpkg-dev
)

# Node.js and npm for the web UI's tools, which run on Node.js 18.19 or later:
# Debian's own when the machine has no Node (Debian 12 has 18.19 or later); a
# Node installed otherwise (a newer one, which brings its own npm and whose
# package may refuse Debian's npm) is used as it is.
if ! command -v node >/dev/null 2>&1; then
  packages+=(nodejs npm)
elif ! command -v npm >/dev/null 2>&1; then
  packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

node_version=$(node -p 'process.versions.node')
if ! node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 18 || (a === 18 && b >= 19) ? 0 : 1)'; then
  echo "install-deps: the web UI's tools need Node.js 18.19 or later; $(command -v node) is $node_version" >&2
  exit 1
fi

# The web UI's packages, exactly as package-lock.json records them; skipped
# when node_modules already matches the lock.
ui="$(dirname "$0")/../ui"
if [ -f "$ui/package-lock.json" ] && ! cmp -s "$ui/package-lock.json" "$ui/node_modules/.installed-lock.json" 2>/dev/null; then
  echo "installing the UI's packages (npm ci)" >&2
  (cd "$ui" && npm ci --no-audit --no-fund --loglevel=error && cp package-lock.json node_modules/.installed-lock.json)
fi
