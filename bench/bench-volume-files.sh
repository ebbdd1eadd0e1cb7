#!/bin/sh
# Guest-volume file benchmark: `dmhost files` of a whole ext4 volume (FILES
# small files of 1-64 KiB in 100 folders, and one file of BIG_MIB) read out
# of a partition of a monolithicSparse VMDK, against `debugfs -R 'rdump / OUT'`
# of the raw partition image and `tar -cf` of the source folder, run
# alternately in one run. Then the peak memory of `dmhost files` for volumes
# of 1 000 and of FILES small files (no big file), to show it flat in the
# count. Prints markdown tables for docs/performance.md ("Guest volume
# files"): median wall time, the ratios to debugfs and tar, peak memory
# (maximum resident set of the process).
#
#   bench/bench-volume-files.sh [FILES] [BIG_MIB]     (defaults 10000 and 1024)
#
# Environment: BUILD (default build), BENCH_DIR (default a new folder in
# /dev/shm when it has room, else under ${TMPDIR:-/tmp}; removed at the
# end), RUNS (default 5). Needs GNU time (/usr/bin/time), tar, e2fsprogs,
# gdisk and qemu-utils.
set -eu

files=${1:-10000}
big_mib=${2:-1024}
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench-common.sh
. "$here/bench/bench-common.sh"
bench_timed_dmhost
for tool in sgdisk qemu-img debugfs mkfs.ext4; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing (scripts/bootstrap.sh installs it)" >&2; exit 2; }
done
# The source, the partition image, the VMDK and one output at a time.
need_kib=$(( (big_mib * 5 + files * 33 * 5 / 1024 + 512) * 1024 ))
bench_workdir bench-volume-files "$need_kib"

# volume_vm TREE VM: snapshot folder $work/snapshot/VM whose one disk is a
# monolithicSparse VMDK holding a GPT with one ext4 partition ("benchvol")
# made from TREE; leaves the raw partition image in $work/VM-part.img.
volume_vm() {
  tree=$1
  vm=$work/snapshot/$2
  part=$work/$2-part.img
  mib=$(( $(du -sk "$tree" | cut -f1) * 12 / 10 / 1024 + 64 ))
  rm -f "$part"
  truncate -s "${mib}M" "$part"
  mkfs.ext4 -q -F -L benchvol -d "$tree" "$part"
  raw=$work/$2.raw
  rm -f "$raw"
  truncate -s "$((mib + 2))M" "$raw"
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
}

src=$work/src
bench_small_files "$src" "$files"
head -c $((big_mib * 1024 * 1024)) /dev/urandom > "$src/big.bin"
volume_vm "$src" bench
echo "volume: $files files and one of $big_mib MiB, $(du -sk "$src" | cut -f1) KiB in $(df -Pk "$work" | awk 'NR == 2 { print $1 }'), $(nproc) cores" >&2

out=$work/out
mkdir -p "$out"
# One run of each, then RUNS alternating runs; every run's "seconds KiB".
# Each output is removed once measured: only one is ever on disk.
files_run() {  # measure-name vm
  rm -rf "$out/s.stream" "$out/s.stream.logs"
  bench_measure "$1" "$dmhost" files --snapshot "$work/snapshot" --vm "$2" --volume benchvol --out "$out/s.stream" \
    --progress never /
  stream_kib=$(du -k "$out/s.stream" | cut -f1)
  [ "${keep_stream:-0}" -eq 1 ] || rm -rf "$out/s.stream" "$out/s.stream.logs"
}
debugfs_run() {
  rm -rf "$out/rdump"
  mkdir "$out/rdump"
  bench_measure debugfs debugfs -R "rdump / $out/rdump" "$work/bench-part.img"
  rm -rf "$out/rdump"
}
tar_run() {
  rm -f "$out/t.tar"
  bench_measure tar tar -cf "$out/t.tar" -C "$work" src
  rm -f "$out/t.tar"
}
rm -f "$work"/*.times
keep_stream=1
files_run warm bench
keep_stream=0
"$dmhost" verify "$out/s.stream" >&2
rm -rf "$out/s.stream" "$out/s.stream.logs"
debugfs_run
tar_run
rm -f "$work"/*.times
r=0
while [ "$r" -lt "$runs" ]; do
  files_run files bench
  debugfs_run
  tar_run
  r=$((r + 1))
done

set -- $(bench_median "$work/files.times"); ft=$1; fm=$2
set -- $(bench_median "$work/debugfs.times"); dt=$1; dm=$2
set -- $(bench_median "$work/tar.times"); tt=$1; tm=$2
echo
echo "| command | median wall time (s), $runs runs | ratio to debugfs | ratio to tar | peak memory (MiB) |"
echo "|---|---|---|---|---|"
awk -v ft="$ft" -v dt="$dt" -v tt="$tt" -v fm="$fm" -v dm="$dm" -v tm="$tm" 'BEGIN {
  printf "| dmhost files / (sparse VMDK) | %.2f | %.2f | %.2f | %.1f |\n", ft, ft / dt, ft / tt, fm / 1024
  printf "| debugfs rdump / (raw partition) | %.2f | 1.00 | %.2f | %.1f |\n", dt, dt / tt, dm / 1024
  printf "| tar -cf (source folder) | %.2f | %.2f | 1.00 | %.1f |\n", tt, tt / dt, tm / 1024 }'
echo
echo "stream: $stream_kib KiB"

# Peak memory against the number of files: volumes of small files only.
rm -rf "$work/snapshot/bench" "$work/bench-part.img" "$src"
echo
echo "| small files in the volume | dmhost files / peak memory (MiB) | wall time (s) |"
echo "|---|---|---|"
for count in 1000 "$files"; do
  rm -rf "$work/count"
  bench_small_files "$work/count" "$count"
  volume_vm "$work/count" "count$count"
  rm -rf "$work/count" "$work/count$count-part.img"
  rm -f "$work/count.times"
  files_run count "count$count"
  rm -rf "$work/snapshot/count$count"
  set -- $(bench_median "$work/count.times")
  awk -v n="$count" -v t="$1" -v m="$2" 'BEGIN { printf "| %d | %.1f | %.2f |\n", n, m / 1024, t }'
done
