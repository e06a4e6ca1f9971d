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
  libboost-context1.74.0 libcpuid16
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
else
  sudo=
fi
export DEBIAN_FRONTEND=noninteractive

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
else
  echo "install-deps: installing ${missing[*]}"
  $sudo apt-get update
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Debian's nix, unpacked where no PATH finds it: one test evaluates a real Nix
# expression with it against a private store. Installed as a package, every
# daemon test would run it, and tests that run as root would write under /nix.
nix_root=/opt/quillmoor-store-test/nix-bin
if [ ! -x "$nix_root/usr/bin/nix" ]; then
  echo "install-deps: unpacking nix-bin into $nix_root"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  if (cd "$work" && apt-get download nix-bin >/dev/null 2>&1); then
    $sudo mkdir -p "$nix_root"
    $sudo dpkg-deb -x "$work"/nix-bin_*.deb "$nix_root"
  else
    echo "install-deps: nix-bin could not be downloaded; the real-nix test will skip"
  fi
fi
