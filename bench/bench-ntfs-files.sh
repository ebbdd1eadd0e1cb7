#!/bin/sh
# Guest NTFS volume file benchmark: `dmhost files` of a whole NTFS volume of
# FILES small files of 1-64 KiB (100 per folder), made with `mkntfs -c` at
# each cluster size and filled by make-ntfs-tree, read out of a GPT
# partition of a monolithicSparse VMDK through libntfs-3g, against `tar -cf`
# of the source folder, run alternately. Prints a markdown table for
# docs/performance.md ("Guest NTFS volume files"): median wall time, the
# ratio to tar and the peak memory (maximum resident set).
#
#   bench/bench-ntfs-files.sh [FILES] [CLUSTERS...]   (defaults 10000, 4096 65536)
#
# Environment: BUILD (default build), BENCH_DIR (default a new folder in
# /dev/shm when it has room, else under ${TMPDIR:-/tmp}; removed at the
# end), RUNS (default 5). Needs GNU time (/usr/bin/time), tar, ntfs-3g,
# gdisk and qemu-utils.
set -eu

files=${1:-10000}
[ $# -gt 0 ] && shift
clusters=${*:-4096 65536}
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench-common.sh
. "$here/bench/bench-common.sh"
bench_timed_dmhost
for tool in sgdisk qemu-img mkntfs; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing (scripts/bootstrap.sh installs it)" >&2; exit 2; }
done
[ -x "$build/bin/make-ntfs-tree" ] || { echo "$0: $build/bin/make-ntfs-tree is not built" >&2; exit 2; }
need_kib=$(( (files * 33 * 5 / 1024 + 1024) * 1024 ))
bench_workdir bench-ntfs-files "$need_kib"

src=$work/src
bench_small_files "$src" "$files"
src_mib=$(( $(du -sk "$src" | cut -f1) / 1024 ))

# ntfs_vm CLUSTER: snapshot folder $work/snapshot/ntfsCLUSTER whose one disk
# is a monolithicSparse VMDK holding a GPT with one NTFS partition
# ("benchvol") of the source tree.
ntfs_vm() {
  name=ntfs$1
  vm=$work/snapshot/$name
  part=$work/$name-part.img
  # Room for every file's last cluster, however large the clusters are.
  mib=$(( src_mib * 15 / 10 + files * $1 / 1048576 + 64 ))
  rm -f "$part"
  truncate -s "${mib}M" "$part"
  mkntfs -q -F -Q -c "$1" -L benchvol "$part" >/dev/null 2>&1
  "$build/bin/make-ntfs-tree" "$part" "$src"
  raw=$work/$name.raw
  rm -f "$raw"
  truncate -s "$((mib + 2))M" "$raw"
  sgdisk -o -n "1:2048:+${mib}M" -t 1:0700 "$raw" >/dev/null
  dd if="$part" of="$raw" bs=1M oflag=seek_bytes seek=$((2048 * 512)) conv=notrunc,sparse status=none
  rm -f "$part"
  mkdir -p "$vm"
  qemu-img convert -f raw -O vmdk -o subformat=monolithicSparse "$raw" "$vm/$name.vmdk"
  rm -f "$raw"
  cat > "$vm/$name.vmx" <<VMX
displayName = "$name"
uuid.bios = "42b0b1b2-b3b4-4b5b-8b6b-7b8b9babbbcb"
scsi0:0.present = "TRUE"
scsi0:0.fileName = "$name.vmdk"
VMX
}

out=$work/out
mkdir -p "$out"
files_run() {  # measure-name vm
  rm -rf "$out/s.stream" "$out/s.stream.logs"
  bench_measure "$1" "$dmhost" files --snapshot "$work/snapshot" --vm "$2" --volume benchvol --out "$out/s.stream" \
    --progress never /
  [ "${keep_stream:-0}" -eq 1 ] || rm -rf "$out/s.stream" "$out/s.stream.logs"
}
tar_run() {
  rm -f "$out/t.tar"
  bench_measure tar tar -cf "$out/t.tar" -C "$work" src
  rm -f "$out/t.tar"
}

echo "volume: $files files, $(du -sk "$src" | cut -f1) KiB, in $(df -Pk "$work" | awk 'NR == 2 { print $1 }'), $(nproc) cores" >&2
echo "| cluster size | dmhost files / (s), $runs runs | tar -cf (s) | dmhost / tar | peak memory dmhost / tar (MiB) |"
echo "|---|---|---|---|---|"
for cluster in $clusters; do
  ntfs_vm "$cluster"
  rm -f "$work"/*.times
  keep_stream=1
  files_run warm "ntfs$cluster"
  keep_stream=0
  "$dmhost" verify "$out/s.stream" >&2
  rm -f "$work"/*.times
  r=0
  while [ "$r" -lt "$runs" ]; do
    files_run files "ntfs$cluster"
    tar_run
    r=$((r + 1))
  done
  set -- $(bench_median "$work/files.times"); ft=$1; fm=$2
  set -- $(bench_median "$work/tar.times"); tt=$1; tm=$2
  awk -v c="$cluster" -v ft="$ft" -v tt="$tt" -v fm="$fm" -v tm="$tm" \
    'BEGIN { printf "| %d | %.2f | %.2f | %.2f | %.1f / %.1f |\n", c, ft, tt, ft / tt, fm / 1024, tm / 1024 }'
  rm -rf "$work/snapshot/ntfs$cluster"
done
