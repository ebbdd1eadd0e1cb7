#!/bin/sh
# Creates the benchmark raw disk image: SIZE_GIB GiB, about half of it
# allocated in runs of 1 to 8 MiB (one run in eight written as zeros, so
# allocated but all zero), the rest holes. The layout depends only on the
# size; the data is random.
#
# With --mixed the data is about half compressible, for the compression
# benchmarks: one run in ten is zeros, the others alternate between random
# bytes and text (log-like lines, about a quarter of their size under
# zstd), with the same layout otherwise.
#
#   bench/make-bench-image.sh [--mixed] SIZE_GIB PATH
set -eu

mixed=0
if [ "${1:-}" = "--mixed" ]; then
  mixed=1
  shift
fi
if [ $# -ne 2 ]; then
  echo "usage: $0 [--mixed] SIZE_GIB PATH" >&2
  exit 2
fi
size_gib=$1
path=$2
case $size_gib in
  ''|*[!0-9]*) echo "$0: SIZE_GIB must be a whole number of GiB" >&2; exit 2 ;;
esac
if [ "$size_gib" -lt 1 ]; then
  echo "$0: SIZE_GIB must be at least 1" >&2
  exit 2
fi

total_mib=$((size_gib * 1024))
rm -f -- "$path"
truncate -s "${size_gib}G" -- "$path"

# The text of --mixed: 64 MiB of log-like lines, read from a different
# place for each run so no two runs hold the same bytes.
text=""
if [ "$mixed" -eq 1 ]; then
  text=$path.text
  awk 'BEGIN {
    srand(7)
    split("GET PUT POST DELETE", verb, " ")
    split("alpha beta gamma delta epsilon zeta eta theta", user, " ")
    while (bytes < 64 * 1048576) {
      line = sprintf("2026-12-%02d %02d:%02d:%02d.%03d host%02d app[%d]: %s /api/v1/items/%d user=%s status=%d took %d ms\n",
                     1 + int(rand() * 28), int(rand() * 24), int(rand() * 60), int(rand() * 60), int(rand() * 1000),
                     int(rand() * 16), 1000 + int(rand() * 9000), verb[1 + int(rand() * 4)], int(rand() * 1000000),
                     user[1 + int(rand() * 8)], (rand() < 0.9 ? 200 : 500), int(rand() * 2000))
      printf "%s", line
      bytes += length(line)
    }
  }' > "$text"
fi

# write_run OFFSET_MIB LENGTH_MIB KIND: random, zeros or text.
write_run() {
  case $3 in
    zeros) dd if=/dev/zero of="$path" bs=1M seek="$1" count="$2" conv=notrunc status=none ;;
    text) dd if="$text" of="$path" bs=1M skip="$(( ($1 / 16) % 56 ))" seek="$1" count="$2" conv=notrunc status=none ;;
    *) dd if=/dev/urandom of="$path" bs=1M seek="$1" count="$2" conv=notrunc status=none ;;
  esac
}

# Walk the disk in 16 MiB windows; in each, write a run of 1..8 MiB at the
# start of the window, so about half the disk is data.
window=16
offset=0
run=0
while [ "$offset" -lt "$total_mib" ]; do
  length=$(( (run % 8) + 1 ))
  if [ $((offset + length)) -gt "$total_mib" ]; then
    length=$((total_mib - offset))
  fi
  kind=random
  second_kind=random
  if [ "$mixed" -eq 1 ]; then
    if [ $((run % 10)) -eq 9 ]; then kind=zeros; elif [ $((run % 2)) -eq 0 ]; then kind=text; fi
    [ $((run % 2)) -eq 1 ] && second_kind=text
  elif [ $((run % 8)) -eq 7 ]; then
    # Allocated (written), but every byte zero.
    kind=zeros
  fi
  write_run "$offset" "$length" "$kind"
  # Fill the rest of a long window up to half with a second run, so the
  # allocated share stays near one half whatever the run length.
  second=$(( window / 2 - length ))
  if [ "$second" -gt 0 ] && [ $((offset + window / 2 + second)) -le "$total_mib" ]; then
    write_run "$((offset + window / 2))" "$second" "$second_kind"
  fi
  offset=$((offset + window))
  run=$((run + 1))
done

[ -z "$text" ] || rm -f -- "$text"
echo "$path: ${size_gib} GiB, $(du -k -- "$path" | cut -f1) KiB allocated"
