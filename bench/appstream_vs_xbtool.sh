#!/usr/bin/env bash
# Loads a synthetic Flathub-sized catalogue (about 4,000 components, 75-85 MB of
# XML, gzip-compressed) into the Flatpak catalogue index and compares the time
# and peak memory with `xb-tool compile` on the same file; then runs the
# index benchmarks (lookup, category queries).
#
#   bench/appstream_vs_xbtool.sh [build-dir] [runs] [shapes]
#   NO_BUILD=1 bench/appstream_vs_xbtool.sh [build-dir] [runs] [shapes]   (programs already built)
#
# `shapes` is any of "project", "translated" and "paragraphs" (all three by
# default), separated by blanks: the catalogue shapes of
# bench/appstream_catalogue.h. Each catalogue
# is generated into a temporary directory and removed at the end. The two
# programs take turns, `runs` times each (default 3); the fastest run counts.
# The machine may be busy: compare only figures of one run of this script.
#
# Last run (Release, busy shared machine, best of 3): load 0.32 of xb-tool's
# time on "project" and "translated", peak 0.48 and 0.46 of the XML size,
# lookup 6-7 µs (2-4 µs on a quiet machine), unchanged refresh 0.04 ms; on
# "paragraphs" (97 MB) load 0.17 to 0.27 of xb-tool's time, peak 0.40 of the XML.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
runs=${2:-3}
shapes=${3:-project translated paragraphs}

for tool in xb-tool /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

# NO_BUILD=1 uses the programs already built in the build directory.
if [[ ${NO_BUILD:-0} != 1 ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTORE_SANITIZE=OFF -DSTORE_BENCHMARKS=ON >/dev/null
  cmake --build "$build" --target appstream_catalogue_gen appstream_index_load appstream_index_bench >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# timed <command...>: runs the command once under /usr/bin/time; sets s and kib.
timed() {
  rm -f "$work/out.xmlb"
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null
  read -r s kib <"$work/time"
}

# faster <best-s> <s>: whether s beats the best so far.
faster() { [[ -z $1 ]] || awk -v a="$2" -v b="$1" 'BEGIN { exit !(a < b) }'; }

for shape in $shapes; do
  installation=$work/$shape
  catalogue_dir=$installation/appstream/flathub/x86_64/active
  mkdir -p "$catalogue_dir"
  catalogue=$catalogue_dir/appstream.xml.gz

  echo "== catalogue ($shape)"
  gen=$("$build/bench/appstream_catalogue_gen" "$catalogue" 4000 1 "$shape")
  echo "$gen"
  xml_bytes=$(sed -n 's/.*xml_bytes=\([0-9]*\).*/\1/p' <<<"$gen")

  echo "== FlatpakIndex load (appstream_index_load) and xb-tool compile, taking turns"
  index_s= index_kib= xb_s= xb_kib=
  for ((i = 1; i <= runs; i++)); do
    timed "$build/bench/appstream_index_load" "$installation"
    echo "  index   run $i: ${s} s, peak ${kib} KiB"
    if faster "$index_s" "$s"; then index_s=$s index_kib=$kib; fi
    timed xb-tool compile "$work/out.xmlb" "$catalogue"
    echo "  xb-tool run $i: ${s} s, peak ${kib} KiB"
    if faster "$xb_s" "$s"; then xb_s=$s xb_kib=$kib; fi
  done

  echo "== index benchmarks ($shape)"
  APPSTREAM_BENCH_INSTALLATION=$installation "$build/bench/appstream_index_bench" \
    --benchmark_filter='BM_(Lookup|LookupMissing|RemoteFor|AppsInCategory|CategoryApps|RefreshUnchanged)$' 2>/dev/null |
    grep -E '^(Benchmark|BM_)'

  echo "== summary ($shape)"
  awk -v is="$index_s" -v ik="$index_kib" -v xs="$xb_s" -v xk="$xb_kib" -v xml="$xml_bytes" 'BEGIN {
    printf "load time:   index %.2f s, xb-tool %.2f s, ratio %.2f (target <= 0.40)\n", is, xs, is / xs
    printf "peak memory: index %.1f MiB, xb-tool %.1f MiB; uncompressed XML %.1f MiB, index/XML %.2f (target < 1)\n",
           ik / 1024, xk / 1024, xml / 1048576, ik * 1024 / xml
  }'
  rm -rf "$installation"
done
