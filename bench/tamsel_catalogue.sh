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
#
# Last run: resident memory of the XML size, loaded, after one and after four
# broad searches ("editor", thousands of matches): project 0.66, 0.70, 0.71;
# translated 0.61-0.63, 0.65, 0.66-0.71; paragraphs 0.52, 0.56, 0.56-0.57;
# paragraphs with texts twice as long (142 MiB) 0.42, 0.44, 0.45;
# "paragraphs:3000:1" (72.8 MB) 0.59, 0.63, 0.65-0.70; "paragraphs:1500:2"
# (55.9 MB) 0.65, 0.71, 0.71 (1.26, 0.93, 0.86, and 0.99 after four, growing
# with each search, before a search handed its dropped results back to the
# system); a changed refresh peaks at 0.76 to 1.13. "Refresh" with nothing
# changed 0.9 to 1.4 of `flatpak --user update --appstream` (noisy: both about
# 50 ms); "Search" 1.7 to 2.1 of the slower of `flatpak search` and
# `flatpak list` while the installed listing ran after the search, about 1.0
# with it beside the search.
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
