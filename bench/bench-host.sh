#!/bin/sh
# Host benchmark: `dmhost copy` of the benchmark image against
# `cp --sparse=always` and `qemu-img convert -O raw` of the same image, and
# `dmhost restore` of the copy's stream against the same two, measured side
# by side in one hyperfine run; then the progress line's cost (`--progress
# always` against `--progress never`). Prints markdown tables for
# docs/performance.md ("Host").
#
#   bench/bench-host.sh [SIZE_GIB]      (default 2; needs ~5 x SIZE_GIB free)
#
# Environment: BUILD (default build), BENCH_DIR (default a new folder in
# /dev/shm when it has room, else under ${TMPDIR:-/tmp}; removed at the end),
# RUNS (default 10). Memory-backed files keep disk write-back out of the
# figures, so they compare the programs, not the disk.
set -eu

size_gib=${1:-2}
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build}
dmhost=$build/bin/dmhost
runs=${RUNS:-10}

if [ ! -x "$dmhost" ]; then
  echo "$0: $dmhost not built (make build, or BUILD=<build dir>)" >&2
  exit 2
fi
for tool in qemu-img cp; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing (scripts/bootstrap.sh installs it)" >&2; exit 2; }
done
. "$here/bench/bench-common.sh"
bench_install bench-host hyperfine
bench_workdir bench-host $((size_gib * 5 * 1024 * 1024))
bench_snapshot "$size_gib"
out=$work/out
mkdir -p "$out"
state=$work/state

copy="$dmhost copy --snapshot $snap --out $out/copy.stream --state-dir $state --progress never --force"
# One stream to restore, written once up front.
$copy >/dev/null
"$dmhost" verify "$out/copy.stream"

echo
echo "### Copy and restore, ${size_gib} GiB image ($(df -Pk "$work" | awk 'NR == 2 { print $1 }'), hot cache, $(nproc) cores)"
echo
hyperfine --warmup 1 --runs "$runs" --style basic --export-markdown "$work/copy.md" \
  --prepare "rm -rf $out/c.stream $out/c.stream.logs $out/restored $out/cp.img $out/qemu.raw" \
  -n "dmhost copy" "$dmhost copy --snapshot $snap --out $out/c.stream --state-dir $state --progress never --force" \
  -n "dmhost restore" "$dmhost restore $out/copy.stream --to $out/restored --progress never" \
  -n "cp --sparse=always" "cp --sparse=always $image $out/cp.img" \
  -n "qemu-img convert -O raw" "qemu-img convert -f raw -O raw $image $out/qemu.raw" >&2
cat "$work/copy.md"

echo
echo "### Progress line cost (dmhost copy, standard error to /dev/null)"
echo
hyperfine --warmup 1 --runs "$runs" --style basic --export-markdown "$work/progress.md" \
  --prepare "rm -rf $out/p.stream $out/p.stream.logs" \
  -n "progress never" "$dmhost copy --snapshot $snap --out $out/p.stream --state-dir $state --progress never --force" \
  -n "progress always" "$dmhost copy --snapshot $snap --out $out/p.stream --state-dir $state --progress always --force 2>/dev/null" >&2
cat "$work/progress.md"

echo
echo "stream: $(du -k "$out/copy.stream" | cut -f1) KiB; image allocated: $(du -k "$image" | cut -f1) KiB"
