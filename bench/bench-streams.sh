#!/bin/sh
# Several streams: `dmhost copy --streams N` of one VM with 8 disks of
# SIZE_GIB GiB each (the benchmark image's layout: about half allocated, one
# run in eight all zeros), into files, for N = 1, 2, 4 and 8. The runs
# alternate (1 2 4 8 1 2 4 8 ...) so that a machine whose speed drifts
# slows every N alike; each figure is the median of ROUNDS rounds. Prints a
# markdown table for docs/performance.md ("Several streams").
#
#   bench/bench-streams.sh [SIZE_GIB]    (default 1; needs ~9 x SIZE_GIB free)
#
# Environment: BUILD (default build), BENCH_DIR (default a new folder in
# /dev/shm when it has room, else under ${TMPDIR:-/tmp}; removed at the
# end), ROUNDS (default 5), DISKS (default 8).
set -eu

size_gib=${1:-1}
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build}
dmhost=$build/bin/dmhost
rounds=${ROUNDS:-5}
disks=${DISKS:-8}

if [ ! -x "$dmhost" ]; then
  echo "$0: $dmhost not built (make build, or BUILD=<build dir>)" >&2
  exit 2
fi
[ -x /usr/bin/time ] || { echo "$0: /usr/bin/time is missing (package time)" >&2; exit 2; }
. "$here/bench/bench-common.sh"
bench_workdir bench-streams $(((disks + 1) * size_gib * 1024 * 1024))

# One VM, `disks` disks: the first made by make-bench-image.sh, the others
# sparse copies of it (same layout and data, files of their own).
snap=$work/snapshot
mkdir -p "$snap/many" "$work/out"
"$here/bench/make-bench-image.sh" "$size_gib" "$snap/many/disk0.img"
{
  echo 'displayName = "many"'
  echo 'uuid.bios = "42b0b1b2-b3b4-4b5b-8b6b-7b8b9babbbcc"'
} > "$snap/many/many.vmx"
i=0
while [ "$i" -lt "$disks" ]; do
  [ "$i" -eq 0 ] || cp --sparse=always "$snap/many/disk0.img" "$snap/many/disk$i.img"
  echo "scsi0:$i.present = \"TRUE\"" >> "$snap/many/many.vmx"
  echo "scsi0:$i.fileName = \"disk$i.img\"" >> "$snap/many/many.vmx"
  i=$((i + 1))
done
# Warm the cache, as in the other host benchmarks: the figures compare the
# copy, not the source disk.
cat "$snap"/many/*.img > /dev/null

# run N ROUND: one copy into a fresh set; appends "N wall user sys peak-KiB"
# to the log.
run() {
  rm -rf "$work/out/s.stream"* "$work/out/.s.stream"*
  /usr/bin/time -f "$1 %e %U %S %M" -a -o "$work/times" \
    "$dmhost" copy --snapshot "$snap" --out "$work/out/s.stream" --state-dir "$work/state" --progress never \
    --streams "$1" > /dev/null
  [ "$2" -gt 0 ] || sed -i '$d' "$work/times"  # the warm-up round is not counted
}
: > "$work/times"
r=0
while [ "$r" -le "$rounds" ]; do
  for n in 1 2 4 8; do run "$n" "$r"; done
  r=$((r + 1))
done
"$dmhost" verify "$work/out/s.stream" > /dev/null

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
one=$(awk '$1 == 1 { print $2 }' "$work/times" | median)
echo
echo "### ${disks} disks x ${size_gib} GiB into files ($(df -Pk "$work" | awk 'NR == 2 { print $1 }'), hot cache, $(nproc) cores, medians of $rounds alternating rounds)"
echo
echo "| streams | wall s | x one stream | CPU s (user + sys) | cores busy | peak MiB | peak MiB per stream |"
echo "|---:|---:|---:|---:|---:|---:|---:|"
for n in 1 2 4 8; do
  wall=$(awk -v n="$n" '$1 == n { print $2 }' "$work/times" | median)
  cpu=$(awk -v n="$n" '$1 == n { print $3 + $4 }' "$work/times" | median)
  peak=$(awk -v n="$n" '$1 == n { print $5 }' "$work/times" | median)
  awk -v n="$n" -v w="$wall" -v c="$cpu" -v o="$one" -v p="$peak" \
    'BEGIN { printf "| %d | %.2f | %.2f | %.2f | %.1f | %.1f | %.1f |\n", n, w, w / o, c, c / w, p / 1024, p / 1024 / n }'
done
echo
echo "spread (min-max wall s per N):"
for n in 1 2 4 8; do
  awk -v n="$n" '$1 == n { if (min == "" || $2 < min) min = $2; if ($2 > max) max = $2 } END { printf "  N=%d: %s-%s\n", n, min, max }' "$work/times"
done
