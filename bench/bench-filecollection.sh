#!/bin/sh
# File-collection benchmark: `dmhost copy` of a folder disk against
# `tar -cf` of the same folder into a file on the same file system, side by
# side in one run, for two trees: 10 000 files of 1-64 KiB, and one 1 GiB
# file. Each command runs RUNS times (default 5) after one warm-up; prints
# the median wall time and the largest peak resident memory (GNU time's %M)
# of each as a markdown table for docs/performance.md ("File collections").
#
#   bench/bench-filecollection.sh
#
# Environment: BUILD (default build), BENCH_DIR (default a new folder in
# /dev/shm when it has room, else under ${TMPDIR:-/tmp}; removed at the end),
# RUNS (default 5), FILES (default 10000), BIG_MIB (default 1024).
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build}
dmhost=$build/bin/dmhost
runs=${RUNS:-5}
files=${FILES:-10000}
big_mib=${BIG_MIB:-1024}

[ -x "$dmhost" ] || { echo "$0: $dmhost not built" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "$0: GNU time (/usr/bin/time) is missing" >&2; exit 2; }

# shellcheck source=bench-common.sh
. "$here/bench/bench-common.sh"
bench_workdir bench-fc $(( (big_mib * 3 + 2048) * 1024 ))

# One VM per tree; its only disk is the folder "coll".
make_vm() {
  mkdir -p "$1/coll"
  cat > "$1/vm.vmx" <<VMX
displayName = "bench"
uuid.bios = "$2"
scsi0:0.present = "TRUE"
scsi0:0.fileName = "coll"
VMX
}
make_vm "$work/tree/vm" "42b0b1b2-b3b4-4b5b-8b6b-7b8b9babbb01"
make_vm "$work/big/vm" "42b0b1b2-b3b4-4b5b-8b6b-7b8b9babbb02"
# 100 folders of files/100 files, sizes 1-64 KiB from a fixed sequence.
awk -v n="$files" -v dir="$work/tree/vm/coll" 'BEGIN {
  srand(7);
  for (i = 0; i < n; i++) {
    d = sprintf("%s/d%02d", dir, i % 100);
    if (i < 100) system("mkdir -p " d);
    printf "%s/f%05d %d\n", d, i, 1 + int(rand() * 64);
  }
}' | while read -r path kib; do
  head -c $((kib * 1024)) /dev/urandom > "$path"
done
head -c $((big_mib * 1024 * 1024)) /dev/urandom > "$work/big/vm/coll/big.bin"

# Median wall seconds and largest peak KiB of RUNS runs of "$@".
measure() {
  rm -rf "$work/out" && mkdir -p "$work/out"
  "$@" >/dev/null 2>&1 || { echo "bench-filecollection: $* failed" >&2; exit 1; }
  i=0
  : > "$work/times"
  while [ "$i" -lt "$runs" ]; do
    rm -rf "$work/out" && mkdir -p "$work/out"
    /usr/bin/time -f "%e %M" -o "$work/t1" "$@" >/dev/null 2>&1
    cat "$work/t1" >> "$work/times"
    i=$((i + 1))
  done
  sort -n "$work/times" | awk '{ t[NR] = $1; if ($2 > m) m = $2 } END { printf "%s %d\n", t[int((NR + 1) / 2)], m }'
}

echo
echo "### File collections ($(df -Pk "$work" | awk 'NR == 2 { print $1 }'), hot cache, $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg))"
echo
echo "| tree | dmhost copy | tar -cf | ratio | dmhost peak RSS | tar peak RSS |"
echo "|---|---|---|---|---|---|"
for tree in tree big; do
  snap=$work/$tree
  set -- $(measure "$dmhost" copy --snapshot "$snap" --out "$work/out/c.stream" --state-dir "$work/state" \
    --log-dir "$work/out/logs" --progress never --force)
  d_time=$1 d_mem=$2
  set -- $(measure tar -cf "$work/out/c.tar" -C "$snap/vm" coll)
  t_time=$1 t_mem=$2
  label="$files files of 1-64 KiB"
  [ "$tree" = big ] && label="one $big_mib MiB file"
  ratio=$(awk -v a="$d_time" -v b="$t_time" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
  echo "| $label | ${d_time} s | ${t_time} s | $ratio | $((d_mem / 1024)) MiB | $((t_mem / 1024)) MiB |"
done
