#!/bin/sh
# File-level benchmark: `dmhost files` of a whole guest volume (FILES small
# files of 1-64 KiB in 100 folders, and one file of BIG_MIB) against
# `tar -cf` of the same folder, run alternately in one run. Prints a
# markdown table for docs/performance.md ("File level"): median wall time,
# the ratio to tar, and peak memory (maximum resident set of the process).
#
#   bench/bench-files.sh [FILES] [BIG_MIB]     (defaults 10000 and 1024)
#
# Environment: BUILD (default build), BENCH_DIR (default a new folder in
# /dev/shm when it has room, else under ${TMPDIR:-/tmp}; removed at the
# end), RUNS (default 5). Needs GNU time (/usr/bin/time) and tar.
set -eu

files=${1:-10000}
big_mib=${2:-1024}
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench-common.sh
. "$here/bench/bench-common.sh"
bench_timed_dmhost

need_kib=$(( (big_mib * 3 + files * 33 * 3 / 1024 + 64) * 1024 ))
bench_workdir bench-files "$need_kib"

vm=$work/snapshot/bench
vol=$vm/volumes/C
mkdir -p "$vol"
cat > "$vm/bench.vmx" <<VMX
displayName = "bench"
uuid.bios = "42b0b1b2-b3b4-4b5b-8b6b-7b8b9babbbcb"
VMX
bench_small_files "$vol" "$files"
head -c $((big_mib * 1024 * 1024)) /dev/urandom > "$vol/big.bin"
echo "volume: $files files and one of $big_mib MiB, $(du -sk "$vol" | cut -f1) KiB in $(df -Pk "$work" | awk 'NR == 2 { print $1 }'), $(nproc) cores" >&2

out=$work/out
mkdir -p "$out"
# One run of each, then RUNS alternating runs; every run's "seconds KiB".
rm -f "$work"/*.times
files_cmd() { rm -rf "$out/s.stream" "$out/s.stream.logs"; "$dmhost" files --snapshot "$work/snapshot" --vm bench --volume C --out "$out/s.stream" --progress never /; }
tar_cmd() { rm -f "$out/t.tar"; tar -cf "$out/t.tar" -C "$vm/volumes" C; }
files_cmd >/dev/null; tar_cmd
"$dmhost" verify "$out/s.stream" >&2
r=0
while [ "$r" -lt "$runs" ]; do
  rm -rf "$out/s.stream" "$out/s.stream.logs"
  bench_measure files "$dmhost" files --snapshot "$work/snapshot" --vm bench --volume C --out "$out/s.stream" --progress never /
  rm -f "$out/t.tar"
  bench_measure tar tar -cf "$out/t.tar" -C "$vm/volumes" C
  r=$((r + 1))
done
set -- $(bench_median "$work/files.times"); ft=$1; fm=$2
set -- $(bench_median "$work/tar.times"); tt=$1; tm=$2
echo
echo "| command | median wall time (s), $runs runs | ratio to tar | peak memory (MiB) |"
echo "|---|---|---|---|"
awk -v ft="$ft" -v tt="$tt" -v fm="$fm" -v tm="$tm" 'BEGIN {
  printf "| dmhost files / | %.2f | %.2f | %.1f |\n", ft, ft / tt, fm / 1024
  printf "| tar -cf | %.2f | 1.00 | %.1f |\n", tt, tm / 1024 }'
echo
echo "stream: $(du -k "$out/s.stream" | cut -f1) KiB; tar: $(du -k "$out/t.tar" | cut -f1) KiB"
