#!/usr/bin/env bash
# Loads a synthetic Flathub-sized catalogue (about 4,000 components, 60-80 MB of
# XML, gzip-compressed) into the Flatpak catalogue index and compares the time
# and peak memory with `xb-tool compile` on the same file; then runs the
# index benchmarks (lookup, category queries).
#
#   bench/appstream_vs_xbtool.sh [build-dir] [runs]
#   NO_BUILD=1 bench/appstream_vs_xbtool.sh [build-dir] [runs]   (programs already built)
#
# The catalogue is generated into a temporary directory and removed at the end.
# Each program runs `runs` times (default 3); the fastest run counts.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
runs=${2:-3}

for tool in xb-tool /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

# NO_BUILD=1 uses the programs already built in the build directory.
if [[ ${NO_BUILD:-0} != 1 ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target appstream_catalogue_gen appstream_index_load appstream_index_bench >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
installation=$work/installation
catalogue_dir=$installation/appstream/flathub/x86_64/active
mkdir -p "$catalogue_dir"
catalogue=$catalogue_dir/appstream.xml.gz

echo "== catalogue"
gen=$("$build/bench/appstream_catalogue_gen" "$catalogue" 4000 1)
echo "$gen"
xml_bytes=$(sed -n 's/.*xml_bytes=\([0-9]*\).*/\1/p' <<<"$gen")

# best_of <label> <command...>: runs the command `runs` times under /usr/bin/time
# and sets best_s (fastest wall time) and best_kib (its peak resident memory).
best_of() {
  local label=$1
  shift
  best_s=
  best_kib=
  for ((i = 1; i <= runs; i++)); do
    rm -f "$work/out.xmlb"
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null
    read -r s kib <"$work/time"
    echo "  $label run $i: ${s} s, peak ${kib} KiB"
    if [[ -z $best_s ]] || awk -v a="$s" -v b="$best_s" 'BEGIN { exit !(a < b) }'; then
      best_s=$s
      best_kib=$kib
    fi
  done
}

echo "== FlatpakIndex load (appstream_index_load)"
best_of index "$build/bench/appstream_index_load" "$installation"
index_s=$best_s
index_kib=$best_kib

echo "== xb-tool compile"
best_of xb-tool xb-tool compile "$work/out.xmlb" "$catalogue"
xb_s=$best_s
xb_kib=$best_kib

echo "== index benchmarks"
APPSTREAM_BENCH_INSTALLATION=$installation "$build/bench/appstream_index_bench" \
  --benchmark_filter='BM_(Lookup|LookupMissing|RemoteFor|AppsInCategory|CategoryApps)$' 2>/dev/null |
  grep -E '^(Benchmark|BM_)'

echo "== summary"
awk -v is="$index_s" -v ik="$index_kib" -v xs="$xb_s" -v xk="$xb_kib" -v xml="$xml_bytes" 'BEGIN {
  printf "load time:   index %.2f s, xb-tool %.2f s, ratio %.2f (target <= 0.40)\n", is, xs, is / xs
  printf "peak memory: index %.1f MiB, xb-tool %.1f MiB, ratio %.2f; uncompressed XML %.1f MiB, index/XML %.2f (target < 2)\n",
         ik / 1024, xk / 1024, ik / xk, xml / 1048576, ik * 1024 / xml
}'
