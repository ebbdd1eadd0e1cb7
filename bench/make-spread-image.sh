#!/bin/sh
# Creates a raw disk image of SIZE_GIB GiB holding DATA_MIB MiB of random
# data in 1 MiB runs spread evenly over the disk, the rest holes. With
# DATA_MIB equal to the disk's size in MiB the image is dense (no holes).
# Used to show that a copy's time follows the allocated data, not the size.
#
#   bench/make-spread-image.sh SIZE_GIB DATA_MIB PATH
set -eu

if [ $# -ne 3 ]; then
  echo "usage: $0 SIZE_GIB DATA_MIB PATH" >&2
  exit 2
fi
size_gib=$1
data_mib=$2
path=$3
for value in "$size_gib" "$data_mib"; do
  case $value in
    ''|*[!0-9]*) echo "$0: SIZE_GIB and DATA_MIB must be whole numbers" >&2; exit 2 ;;
  esac
done
total_mib=$((size_gib * 1024))
if [ "$size_gib" -lt 1 ] || [ "$data_mib" -lt 1 ] || [ "$data_mib" -gt "$total_mib" ]; then
  echo "$0: need SIZE_GIB >= 1 and 1 <= DATA_MIB <= SIZE_GIB * 1024" >&2
  exit 2
fi

rm -f -- "$path"
truncate -s "${size_gib}G" -- "$path"
if [ "$data_mib" -eq "$total_mib" ]; then
  dd if=/dev/urandom of="$path" bs=1M count="$total_mib" conv=notrunc status=none
else
  # One run every `stride` MiB; the stride is rounded down, so the runs
  # cover the front of the disk a little more densely than the back.
  stride=$((total_mib / data_mib))
  run=0
  while [ "$run" -lt "$data_mib" ]; do
    dd if=/dev/urandom of="$path" bs=1M seek="$((run * stride))" count=1 conv=notrunc status=none
    run=$((run + 1))
  done
fi

echo "$path: ${size_gib} GiB, $(du -k -- "$path" | cut -f1) KiB allocated"
