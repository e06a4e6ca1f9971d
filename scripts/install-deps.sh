#!/usr/bin/env bash
# Installs every Debian 12 package the store daemons need to build, test and benchmark.
# Idempotent: packages already present are left alone, and the package lists are
# refreshed only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libsystemd-dev systemd dbus dbus-daemon dbus-bin dbus-user-session
  nlohmann-json3-dev libtomlplusplus-dev libexpat1-dev zlib1g-dev
  libcurl4-openssl-dev libsqlite3-dev libre2-dev libicu-dev libabsl-dev
  libfmt-dev uuid-dev libssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libcpp-httplib-dev
  python3 python3-dbus python3-gi python3-dbusmock python3-pyftpdlib
  flatpak libxmlb-utils binutils util-linux procps gzip ccache time
  squashfs-tools openssl curl libxml2-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
else
  sudo=
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends "${missing[@]}"
