#!/bin/sh
# Stream index benchmark: a VM whose sparse VMDK of DISK_GIB holds a GPT with
# one ext4 volume of FILES small files, a file of BIG_MIB and one of 1 MiB,
# copied into one stream. Side by side in one run:
#   - building the index of the stream (dmhost ls of the stream with its
#     index removed) against `cat STREAM > /dev/null`;
#   - the 1 MiB file out of the stream with `dmhost dump` (and the bytes it
#     reads of the stream, from strace) against a full `dmhost restore` and
#     `debugfs -R dump` of the partition;
#   - the whole volume with `restore --include 'VM/disk/p1/**'` against
#     `debugfs -R 'rdump / OUT'` of the raw partition image;
#   - `ls -R -l` of the volume against the same listing with debugfs (one
#     `ls -l` per folder), and its peak memory for 1 000 and FILES files.
# Prints markdown tables for docs/performance.md ("Taking files out of a
# stream"): median wall time of RUNS runs, ratios, peak memory.
#
#   bench/bench-stream-index.sh [DISK_GIB] [BIG_MIB] [FILES]   (defaults 32, 16384, 10000)
#
# Environment: BUILD (default build), BENCH_DIR (default a new folder in
# /dev/shm when it has room, else under ${TMPDIR:-/tmp}; removed at the
# end), RUNS (default 5). Needs GNU time, strace, e2fsprogs, gdisk and
# qemu-utils.
set -eu

disk_gib=${1:-32}
big_mib=${2:-16384}
files=${3:-10000}
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench-common.sh
. "$here/bench/bench-common.sh"
bench_timed_dmhost
bench_install bench-stream-index strace
for tool in sgdisk qemu-img debugfs mkfs.ext4 strace; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing (scripts/bootstrap.sh installs it)" >&2; exit 2; }
done
# The source, the partition image, the VMDK, the stream and one output.
need_kib=$(( (big_mib * 6 + files * 33 * 6 / 1024 + 1024) * 1024 ))
bench_workdir bench-stream-index "$need_kib"

# stream_vm TREE NAME: $work/NAME.stream, a copy of a VM whose VMDK holds a
# GPT with one ext4 partition made from TREE; leaves the partition image in
# $work/NAME-part.img.
stream_vm() {
  tree=$1
  vm=$work/snapshot/$2
  part=$work/$2-part.img
  mib=$(( $(du -sk "$tree" | cut -f1) * 11 / 10 / 1024 + 64 ))
  disk_mib=$(( disk_gib * 1024 ))
  [ "$disk_mib" -gt $((mib + 2)) ] || disk_mib=$((mib + 2))
  rm -f "$part"
  truncate -s "${mib}M" "$part"
  mkfs.ext4 -q -F -L benchvol -d "$tree" "$part"
  raw=$work/$2.raw
  rm -f "$raw"
  truncate -s "${disk_mib}M" "$raw"
  sgdisk -o -n "1:2048:+${mib}M" "$raw" >/dev/null
  dd if="$part" of="$raw" bs=1M oflag=seek_bytes seek=$((2048 * 512)) conv=notrunc,sparse status=none
  mkdir -p "$vm"
  qemu-img convert -f raw -O vmdk -o subformat=monolithicSparse "$raw" "$vm/$2.vmdk"
  rm -f "$raw"
  cat > "$vm/$2.vmx" <<VMX
displayName = "$2"
uuid.bios = "42b0b1b2-b3b4-4b5b-8b6b-7b8b9babbbcb"
scsi0:0.present = "TRUE"
scsi0:0.fileName = "$2.vmdk"
VMX
  "$dmhost" copy --snapshot "$work/snapshot" --vm "$2" --out "$work/$2.stream" --state-dir "$work/state" \
    --progress never >/dev/null 2>&1
  rm -rf "$work/snapshot/$2" "$work/$2.stream.logs"
}

src=$work/src
bench_small_files "$src" "$files"
head -c $((big_mib * 1024 * 1024)) /dev/urandom > "$src/big.bin"
head -c 1048576 /dev/urandom > "$src/one.bin"
stream_vm "$src" bench
stream=$work/bench.stream
vol=bench/bench.vmdk/p1
echo "disk: $disk_gib GiB, volume: $files files, one of $big_mib MiB and one of 1 MiB; stream $(du -k "$stream" | cut -f1) KiB in $(df -Pk "$work" | awk 'NR == 2 { print $1 }'), $(nproc) cores" >&2

# The debugfs listing: one `ls -l` per folder of the source.
(cd "$src" && find . -type d | sed 's|^\.|ls -l |; s|^ls -l $|ls -l /|') > "$work/ls.cmds"
out=$work/out
index_run() {
  rm -f "$stream.idx"
  bench_measure index "$dmhost" ls "$stream"
}
cat_run() { bench_measure cat sh -c "cat '$stream' > /dev/null"; }
dump_run() { bench_measure dump "$dmhost" dump "$stream" "$vol/one.bin"; }
full_run() {
  rm -rf "$out"
  bench_measure restore "$dmhost" restore "$stream" --to "$out" --progress never
  bench_measure debugfs-dump debugfs -R "dump /one.bin $work/one.out" "$work/bench-part.img"
  rm -rf "$out" "$work/one.out"
}
include_run() {
  rm -rf "$out"
  bench_measure include "$dmhost" restore "$stream" --to "$out" --include "$vol/**"
  rm -rf "$out"
}
rdump_run() {
  rm -rf "$out"
  mkdir -p "$out"
  bench_measure rdump debugfs -R "rdump / $out" "$work/bench-part.img"
  rm -rf "$out"
}
ls_run() { bench_measure ls "$dmhost" ls "$stream" "$vol" -lR; }
debugfs_ls_run() { bench_measure debugfs-ls debugfs -f "$work/ls.cmds" "$work/bench-part.img"; }

# Warm once, then RUNS alternating runs.
cat_run
index_run
dump_run
rm -f "$work"/*.times
r=0
while [ "$r" -lt "$runs" ]; do
  cat_run
  index_run
  dump_run
  include_run
  rdump_run
  ls_run
  debugfs_ls_run
  r=$((r + 1))
done
full_run

# Bytes of the stream the dump reads (pread; the index is mapped).
strace -f -e trace=pread64 -o "$work/dump.strace" "$dmhost" dump "$stream" "$vol/one.bin" > /dev/null
dump_read=$(awk -F'= ' '/pread64/ { n += $NF } END { printf "%d", n }' "$work/dump.strace")

med() { bench_median "$work/$1.times"; }
set -- $(med cat); ct=$1
set -- $(med index); it=$1; im=$2
set -- $(med dump); dt=$1; dm=$2
set -- $(med restore); rt=$1
set -- $(med debugfs-dump); ddt=$1
set -- $(med include); nt=$1; nm=$2
set -- $(med rdump); rdt=$1
set -- $(med ls); lt=$1; lm=$2
set -- $(med debugfs-ls); dlt=$1
echo
echo "| case | dmhost (s) | against (s) | ratio | dmhost peak memory (MiB) |"
echo "|---|---|---|---|---|"
awk -v ct="$ct" -v it="$it" -v im="$im" -v dt="$dt" -v dm="$dm" -v rt="$rt" -v ddt="$ddt" -v nt="$nt" \
  -v nm="$nm" -v rdt="$rdt" -v lt="$lt" -v lm="$lm" -v dlt="$dlt" -v rd="$dump_read" 'BEGIN {
  printf "| index of the stream (ls, index removed) vs cat STREAM | %.2f | %.2f | %.2f | %.1f |\n", it, ct, it / ct, im / 1024
  printf "| dump of a 1 MiB file (reads %.1f MiB of the stream) vs restore + debugfs dump | %.2f | %.2f + %.2f | %.3f | %.1f |\n", rd / 1048576, dt, rt, ddt, dt / (rt + ddt), dm / 1024
  printf "| restore --include of the volume vs debugfs rdump | %.2f | %.2f | %.2f | %.1f |\n", nt, rdt, nt / rdt, nm / 1024
  printf "| ls -R -l of the volume vs debugfs ls -l per folder | %.2f | %.2f | %.2f | %.1f |\n", lt, dlt, lt / dlt, lm / 1024 }'

# Peak memory of ls -R against the number of files.
rm -rf "$src" "$stream" "$stream.idx" "$work/bench-part.img"
echo
echo "| files in the volume | ls -R -l peak memory (MiB) | wall time (s) |"
echo "|---|---|---|"
for count in 1000 "$files"; do
  rm -rf "$work/count"
  bench_small_files "$work/count" "$count"
  disk_gib=1 stream_vm "$work/count" "count$count"
  rm -rf "$work/count" "$work/count$count-part.img"
  rm -f "$work/count.times"
  bench_measure count "$dmhost" ls "$work/count$count.stream" "count$count/count$count.vmdk/p1" -lR
  rm -f "$work/count$count.stream" "$work/count$count.stream.idx"
  set -- $(bench_median "$work/count.times")
  awk -v n="$count" -v t="$1" -v m="$2" 'BEGIN { printf "| %d | %.1f | %.2f |\n", n, m / 1024, t }'
done
