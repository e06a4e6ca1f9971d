#!/usr/bin/env bash
# tamsel's peak resident growth over a "Refresh" that reads an AppImage feed of
# a hostile shape (one long category of "<" or of letters, many short escaped
# categories, a long description, the 64 MiB limit), each shape in a fresh tamsel.
#
#   sudo bench/tamsel_feed_memory.sh [build-dir] [mebibytes] [shapes]
#   NO_BUILD=1 sudo bench/tamsel_feed_memory.sh [build-dir] [mebibytes] [shapes]   (programs already built)
#
# `shapes`: blank-separated names of tamsel_feed_memory_bench.cpp (all by
# default); a "-cap" suffix makes that shape's feed just under 64 MiB.
# Target: growth under 8 times the feed. Runs as root (tamsel runs as user
# 65534); an optimized build without sanitizers.
#
# Last run: 1.0 to 4.0 times the feed at 16 MiB, 3.8 for a 64 MiB category,
# 4.0 for a 64 MiB description; resident after the refresh about 20 MiB
# whatever the feed (68 MiB after a 16 MiB description before the freed body
# and rows went back to the system).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
mebibytes=${2:-16}
shapes=${3:-}

if [[ ${NO_BUILD:-0} != 1 ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTORE_SANITIZE=OFF -DSTORE_BENCHMARKS=ON >/dev/null
  cmake --build "$build" --target tamsel_feed_memory_bench >/dev/null
fi

# shellcheck disable=SC2086 # shapes are blank-separated on purpose
"$build/bench/tamsel_feed_memory_bench" "$mebibytes" $shapes
