#!/bin/sh
# Guest-volume benchmark: `dmhost copy --volumes` of one ext4 volume of
# VOL_MIB holding FILES_MIB of files, in a sparse VMDK, with and without
# --used-blocks-only (setting bUsedBlocksOnly), run alternately by
# farm-bench. Two volumes: one whose partition held other data before mkfs
# (a reused disk: its free blocks are allocated grains full of old bytes),
# and a fresh one (free blocks never written: holes the VMDK already has).
# Prints a markdown table for docs/performance.md ("Guest volume blocks"):
# bytes read from the disk (the reader's "Virtual Disk Read Speed" total),
# bytes of data sent, stream size, median wall time.
#
#   bench/bench-volume-blocks.sh [VOL_MIB] [FILES_MIB]     (defaults 1024 and 32)
#
# Environment: BUILD (default build), BENCH_DIR (default a new folder in
# /dev/shm when it has room, else under ${TMPDIR:-/tmp}; removed at the
# end), RUNS (default 5). Needs sgdisk, mkfs.ext4 and qemu-img; times with
# farm-bench where the machine has it, else with alternating runs of its own
# (wall clock, medians).
set -eu

vol_mib=${1:-1024}
files_mib=${2:-32}
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build}
dmhost=$build/bin/dmhost
runs=${RUNS:-5}
[ -x "$dmhost" ] || { echo "$0: $dmhost not built" >&2; exit 2; }
for tool in sgdisk mkfs.ext4 qemu-img; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing" >&2; exit 2; }
done

# shellcheck source=bench-common.sh
. "$here/bench/bench-common.sh"
bench_workdir bench-volume-blocks $(( (vol_mib * 5 + 256) * 1024 ))

mkdir -p "$work/tree"
i=0
while [ "$i" -lt "$files_mib" ]; do
  head -c 1048576 /dev/urandom > "$work/tree/f$i"
  i=$((i + 1))
done

# make_vm NAME REUSED: snapshot $work/NAME with VM "bench" whose disk holds a
# GPT with one ext4 partition of vol_mib MiB.
make_vm() {
  vm=$work/$1/bench
  mkdir -p "$vm"
  raw=$work/$1.raw
  truncate -s $((vol_mib + 2))M "$raw"
  sgdisk -o -n 1:2048:+"${vol_mib}"M "$raw" >/dev/null
  if [ "$2" = 1 ]; then
    # Old data where the file system goes: a pattern no extent reads as zeros.
    yes 'old bytes of an earlier file system' | head -c $((vol_mib * 1048576)) > "$work/p.img"
  else
    rm -f "$work/p.img"
    truncate -s "${vol_mib}M" "$work/p.img"
  fi
  mkfs.ext4 -q -F -E nodiscard -d "$work/tree" "$work/p.img"
  dd if="$work/p.img" of="$raw" bs=1M seek=1 conv=notrunc,sparse status=none
  rm -f "$work/p.img"
  qemu-img convert -f raw -O vmdk -o subformat=monolithicSparse "$raw" "$vm/bench.vmdk"
  rm -f "$raw"
  cat > "$vm/bench.vmx" <<VMX
displayName = "bench"
uuid.bios = "42b0b1b2-b3b4-4b5b-8b6b-7b8b9babbbcb"
scsi0:0.present = "TRUE"
scsi0:0.fileName = "bench.vmdk"
VMX
}

# figures NAME FLAGS: one copy; prints "read_bytes data_bytes stream_bytes".
figures() {
  rm -rf "$work/f.stream" "$work/f.stream.logs"
  # shellcheck disable=SC2086  # FLAGS are words
  "$dmhost" copy --snapshot "$work/$1" --out "$work/f.stream" --volumes --progress never $2 >/dev/null 2>&1
  read_bytes=$(sed -n 's/.*Virtual Disk Read Speed: .*(\([0-9]*\) bytes).*/\1/p' "$work/f.stream.logs/logs/DM_SPEED.log" |
    awk '{ s += $1 } END { print s + 0 }')
  data_bytes=$("$dmhost" list "$work/f.stream" | awk '$1 == "complete" && $5 ~ /Extent/ { s += $3 } END { print s + 0 }')
  echo "$read_bytes $data_bytes $(stat -c %s "$work/f.stream")"
}

mib() { awk -v b="$1" 'BEGIN { printf "%.1f MiB", b / 1048576 }'; }

echo "| volume ($vol_mib MiB ext4, $files_mib MiB of files) | copy | read from the disk | data sent | stream | wall time (median) |"
echo "|---|---|---:|---:|---:|---:|"
for kind in reused fresh; do
  make_vm "$kind" "$([ "$kind" = reused ] && echo 1 || echo 0)"
  copy_a="rm -rf '$work/a.stream'*; '$dmhost' copy --snapshot '$work/$kind' --out '$work/a.stream' --volumes --used-blocks-only --progress never"
  copy_b="rm -rf '$work/b.stream'*; '$dmhost' copy --snapshot '$work/$kind' --out '$work/b.stream' --volumes --progress never"
  if command -v farm-bench >/dev/null; then
    timing=$(farm-bench -n "$runs" --timeout 600 --vs "sh -c \"$copy_b\"" -- sh -c "$copy_a" 2>&1)
    echo "$timing" >&2
    wall_a=$(echo "$timing" | awk '$1 == "A" && $2 == "wall" { print $5 " s"; exit }')
    wall_b=$(echo "$timing" | awk '$1 == "B" && $2 == "wall" { print $5 " s"; exit }')
  else
    rm -f "$work/a.times" "$work/b.times"
    sh -c "$copy_a" >/dev/null 2>&1 && sh -c "$copy_b" >/dev/null 2>&1  # warm-up
    i=0
    while [ "$i" -lt "$runs" ]; do
      for ab in a b; do
        cmd=$([ "$ab" = a ] && echo "$copy_a" || echo "$copy_b")
        t0=$(date +%s.%N)
        sh -c "$cmd" >/dev/null 2>&1
        echo "$t0 $(date +%s.%N)" | awk '{ printf "%.3f\n", $2 - $1 }' >> "$work/$ab.times"
      done
      i=$((i + 1))
    done
    median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] " s" }'; }
    wall_a=$(median "$work/a.times")
    wall_b=$(median "$work/b.times")
  fi
  for flags in "" "--used-blocks-only"; do
    # shellcheck disable=SC2046  # three numbers
    set -- $(figures "$kind" "$flags")
    wall=$([ -n "$flags" ] && echo "$wall_a" || echo "$wall_b")
    echo "| $kind | ${flags:-every allocated block} | $(mib "$1") | $(mib "$2") | $(mib "$3") | $wall |"
  done
  rm -rf "${work:?}/$kind" "$work"/a.stream* "$work"/b.stream*
done
