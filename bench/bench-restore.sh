#!/bin/sh
# Restore benchmark: `dmhost restore` of the benchmark image's stream (one
# pass) against `cp --sparse=always` of the raw image, against
# `qemu-img convert -O raw` of the same data as monolithicSparse and as
# twoGbMaxExtentSparse VMDKs, and against `dmhost restore --force` (which
# verifies the whole stream first, then restores it: the two passes), all in
# one run. Each pair runs alternately (A B, B A, ...), the output removed
# before each run and outside its time; the figures are medians, and the
# ratio is the median of the per-pair ratios, so a machine whose speed
# drifts (a shared one) moves both sides of a pair alike. Prints a markdown
# table for docs/performance.md ("Restore in one pass").
#
#   bench/bench-restore.sh [SIZE_GIB]      (default 2; needs ~6 x SIZE_GIB free)
#
# Environment: BUILD (default build), BENCH_DIR (default a new folder in
# /dev/shm when it has room, else under ${TMPDIR:-/tmp}; removed at the end),
# RUNS (pairs per comparison, default 9).
set -eu

size_gib=${1:-2}
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build}
dmhost=$build/bin/dmhost
runs=${RUNS:-9}

if [ ! -x "$dmhost" ]; then
  echo "$0: $dmhost not built (make build, or BUILD=<build dir>)" >&2
  exit 2
fi
for tool in qemu-img cp awk date; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing (scripts/bootstrap.sh installs it)" >&2; exit 2; }
done
. "$here/bench/bench-common.sh"
bench_workdir bench-restore $((size_gib * 6 * 1024 * 1024))
bench_snapshot "$size_gib"
out=$work/out
mkdir -p "$out"
qemu-img convert -f raw -O vmdk -o subformat=monolithicSparse "$image" "$work/mono.vmdk"
qemu-img convert -f raw -O vmdk -o subformat=twoGbMaxExtentSparse "$image" "$work/split.vmdk"
"$dmhost" copy --snapshot "$snap" --out "$work/bench.stream" --state-dir "$work/state" --progress never --force >/dev/null
"$dmhost" verify "$work/bench.stream" >/dev/null

clean="rm -rf $out/r $out/cp.img $out/qemu.raw"
restore="$dmhost restore $work/bench.stream --to $out/r --progress never"
echo
echo "### Restore, ${size_gib} GiB image ($(df -Pk "$work" | awk 'NR == 2 { print $1 }'), hot cache, $(nproc) cores," \
  "load $(cut -d' ' -f1 /proc/loadavg) at the start)"
echo
echo "| A vs B | A median [ms] | B median [ms] | A/B (median of $runs pairs) | A/B min-max |"
echo "|:---|---:|---:|---:|---:|"
bench_pair '`dmhost restore`' "$restore" '`cp --sparse=always` (raw)' "cp --sparse=always $image $out/cp.img"
bench_pair '`dmhost restore`' "$restore" '`qemu-img convert -O raw` (monolithicSparse)' \
  "qemu-img convert -f vmdk -O raw $work/mono.vmdk $out/qemu.raw"
bench_pair '`dmhost restore`' "$restore" '`qemu-img convert -O raw` (twoGbMaxExtentSparse)' \
  "qemu-img convert -f vmdk -O raw $work/split.vmdk $out/qemu.raw"
bench_pair '`dmhost restore`' "$restore" '`dmhost restore --force` (two passes)' "$restore --force"

echo
echo "stream: $(du -k "$work/bench.stream" | cut -f1) KiB; image allocated: $(du -k "$image" | cut -f1) KiB;" \
  "load $(cut -d' ' -f1 /proc/loadavg) at the end"
