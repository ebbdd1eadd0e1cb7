#!/bin/sh
# Creates the benchmark raw disk image: SIZE_GIB GiB, about half of it
# allocated in runs of 1 to 8 MiB (one run in eight written as zeros, so
# allocated but all zero), the rest holes. The layout depends only on the
# size; the data is random.
#
#   bench/make-bench-image.sh SIZE_GIB PATH
set -eu

if [ $# -ne 2 ]; then
  echo "usage: $0 SIZE_GIB PATH" >&2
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
  if [ $((run % 8)) -eq 7 ]; then
    # Allocated (written), but every byte zero.
    dd if=/dev/zero of="$path" bs=1M seek="$offset" count="$length" conv=notrunc status=none
  else
    dd if=/dev/urandom of="$path" bs=1M seek="$offset" count="$length" conv=notrunc status=none
  fi
  # Fill the rest of a long window up to half with a second run, so the
  # allocated share stays near one half whatever the run length.
  second=$(( window / 2 - length ))
  if [ "$second" -gt 0 ] && [ $((offset + window / 2 + second)) -le "$total_mib" ]; then
    dd if=/dev/urandom of="$path" bs=1M seek="$((offset + window / 2))" count="$second" conv=notrunc status=none
  fi
  offset=$((offset + window))
  run=$((run + 1))
done

echo "$path: ${size_gib} GiB, $(du -k -- "$path" | cut -f1) KiB allocated"
