#!/bin/sh
# One big ext4 folder: `dmhost files` of a folder of COUNT small files (one
# 4 KiB block each) in an ext4 file system that is the VM's whole disk,
# against `debugfs -R 'rdump /many OUT'` of the same image, for each COUNT
# given. Listing and reading a folder cost in proportion to its entries:
# the ratio to debugfs stays flat as the folder grows. Prints a markdown
# table for docs/performance.md ("One big ext folder"): median wall time of
# RUNS runs and the ratio.
#
#   bench/bench-ext-folder.sh [COUNT...]     (default 5000 20000)
#
# Environment: BUILD (default build), BENCH_DIR, RUNS (default 3). Needs GNU
# time (/usr/bin/time) and e2fsprogs.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench-common.sh
. "$here/bench/bench-common.sh"
bench_timed_dmhost
runs=${RUNS:-3}
counts=${*:-5000 20000}
bench_workdir bench-ext-folder 1048576

echo "| files in the folder | \`dmhost files\` | \`debugfs rdump\` | ratio |"
echo "|---|---|---|---|"
for count in $counts; do
  src=$work/src-$count
  mkdir -p "$src/many"
  i=0
  while [ "$i" -lt "$count" ]; do
    printf 'file %d\n' "$i" > "$src/many/f$i"
    i=$((i + 1))
  done
  vm=$work/snapshot/v$count
  mkdir -p "$vm"
  truncate -s $((count * 12 / 1024 + 64))M "$vm/v.img"
  mkfs.ext4 -q -F -b 4096 -L benchvol -d "$src" "$vm/v.img"
  cat > "$vm/v$count.vmx" <<VMX
displayName = "v$count"
uuid.bios = "42b0b1b2-b3b4-4b5b-8b6b-7b8b9babbbc$((count % 10))"
scsi0:0.present = "TRUE"
scsi0:0.fileName = "v.img"
VMX
  rm -f "$work"/*.times
  run=0
  while [ "$run" -lt "$runs" ]; do
    rm -rf "$work/s.stream" "$work/s.stream.logs" "$work/rdump"
    bench_measure dmhost "$dmhost" files --snapshot "$work/snapshot" --vm "v$count" --volume benchvol \
      --out "$work/s.stream" --progress never /many
    mkdir "$work/rdump"
    bench_measure debugfs debugfs -R "rdump /many $work/rdump" "$vm/v.img"
    run=$((run + 1))
  done
  d=$(bench_median "$work/dmhost.times" | cut -d' ' -f1)
  g=$(bench_median "$work/debugfs.times" | cut -d' ' -f1)
  echo "| $count | $d s | $g s | $(awk -v a="$d" -v b="$g" 'BEGIN { printf "%.1f", a / b }') |"
done
