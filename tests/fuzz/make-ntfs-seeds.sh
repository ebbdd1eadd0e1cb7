#!/bin/sh
# Writes the NTFS volume seeds of corpus/ntfs_volume that are made from
# mkntfs images (the earlier two were made by hand):
#   folder-dag.sectors  folders L0..L40 (top/a/.../a), each holding the next
#                       under two names, a and b, so the last is reachable in
#                       2^40 ways, and a folder "loop" whose index names the
#                       folder itself
# Each seed keeps the image's sectors that are not all zeros, less those of
# $LogFile (a read-only mount reads no log), in the target's sector records.
#   tests/fuzz/make-ntfs-seeds.sh BUILD_BIN_DIR   (from the repository root)
set -eu
bin=${1:?usage: make-ntfs-seeds.sh BUILD_BIN_DIR}
out=tests/fuzz/corpus/ntfs_volume
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tree="$work/tree"
path="$tree/top"
links=""
rel="top"
for level in $(seq 1 40); do
  path="$path/a"
  links="$links --link $rel/a:$rel/b"
  rel="$rel/a"
done
mkdir -p "$path" "$tree/loop"
printf 'end' > "$path/end.txt"
printf 'file' > "$tree/loop/file"
image="$work/dag.img"
truncate -s 4M "$image"
mkntfs -q -F -Q "$image" >/dev/null 2>&1
# shellcheck disable=SC2086
"$bin/make-ntfs-tree" "$image" "$tree" $links --self-entry loop:self

# The clusters of a metadata file's data: "first count" per run, in hex.
runs() {
  ntfsinfo -v -i "$1" "$image" | awk '/Runlist:/ {on=1; next} on && /^\t\t\t0x/ {print $2, $3; next} on {exit}'
}
cluster=$(ntfsinfo -m "$image" | awk '/Cluster Size:/ {print $3}')
skip="$(runs 2)"
python3 - "$image" "$out/folder-dag.sectors" "$cluster" $skip <<'PY'
import struct, sys
image, out, cluster = sys.argv[1], sys.argv[2], int(sys.argv[3])
pairs = sys.argv[4:]
skipped = set()
for first, count in zip(pairs[0::2], pairs[1::2]):
    start = int(first, 16) * cluster // 512
    skipped.update(range(start, start + int(count, 16) * cluster // 512))
data = open(image, "rb").read()
with open(out, "wb") as f:
    for sector in range(len(data) // 512):
        chunk = data[sector * 512:(sector + 1) * 512]
        if sector not in skipped and chunk.strip(b"\0"):
            f.write(struct.pack("<I", sector) + chunk)
PY
ls -l "$out/folder-dag.sectors"
