#!/usr/bin/env bash
# The catalogue index inside tamsel against `flatpak` itself, on each catalogue
# shape: tamsel's resident memory with a Flathub-sized catalogue, "Refresh"
# with every catalogue unchanged against `flatpak --user update --appstream`,
# and "Search" against `flatpak --user search` and `flatpak --user list`.
#
#   sudo bench/tamsel_catalogue.sh [build-dir] [runs] [shapes]
#   NO_BUILD=1 sudo bench/tamsel_catalogue.sh [build-dir] [runs] [shapes]   (programs already built)
#
# `shapes`: blank-separated, each a shape of bench/appstream_catalogue.h,
# optionally followed by ":components" and ":text-scale" (say
# "paragraphs:4000:2": 4,000 components whose descriptions are twice as long).
#
# Runs as root (tamsel and the tools run as user 65534); an optimized build
# without sanitizers. The machine may be busy: compare only the figures of one run.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
runs=${2:-5}
shapes=${3:-project translated paragraphs}

if [[ ${NO_BUILD:-0} != 1 ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTORE_SANITIZE=OFF -DSTORE_BENCHMARKS=ON >/dev/null
  cmake --build "$build" --target tamsel_catalogue_bench >/dev/null
fi

for spec in $shapes; do
  IFS=: read -r shape components text_scale <<<"$spec"
  echo "== $spec"
  "$build/bench/tamsel_catalogue_bench" "$build/cmd/tamsel/tamsel" "$build/bench/appstream_catalogue_gen" "$shape" "$runs" \
    "${components:-4000}" "${text_scale:-1}"
done
