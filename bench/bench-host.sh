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
if ! command -v hyperfine >/dev/null; then
  echo "bench-host: installing hyperfine"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends hyperfine >/dev/null ||
    { $sudo apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive \
        $sudo apt-get install -y -q --no-install-recommends hyperfine >/dev/null; }
fi

if [ -n "${BENCH_DIR:-}" ]; then
  work=$BENCH_DIR
  mkdir -p "$work"
  keep=1
else
  base=${TMPDIR:-/tmp}
  need_kib=$((size_gib * 5 * 1024 * 1024))
  if [ -d /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt "$need_kib" ]; then
    base=/dev/shm
  fi
  work=$(mktemp -d "$base/bench-host-XXXXXX")
  keep=0
fi
cleanup() { [ "$keep" -eq 1 ] || rm -rf -- "$work"; }
trap cleanup EXIT INT TERM

# A snapshot folder with one VM whose disk is the benchmark image.
snap=$work/snapshot
mkdir -p "$snap/bench"
image=$snap/bench/bench.img
"$here/bench/make-bench-image.sh" "$size_gib" "$image"
cat > "$snap/bench/bench.vmx" <<VMX
displayName = "bench"
uuid.bios = "42b0b1b2-b3b4-4b5b-8b6b-7b8b9babbbcb"
scsi0:0.present = "TRUE"
scsi0:0.fileName = "bench.img"
VMX
out=$work/out
mkdir -p "$out"
state=$work/state

copy="$dmhost copy --snapshot $snap --out $out/copy.stream --state-dir $state --progress never"
# One stream to restore, written once up front.
$copy >/dev/null
"$dmhost" verify "$out/copy.stream"

echo
echo "### Copy and restore, ${size_gib} GiB image ($(df -Pk "$work" | awk 'NR == 2 { print $1 }'), hot cache, $(nproc) cores)"
echo
hyperfine --warmup 1 --runs "$runs" --style basic --export-markdown "$work/copy.md" \
  --prepare "rm -rf $out/c.stream $out/c.stream.logs $out/restored $out/cp.img $out/qemu.raw" \
  -n "dmhost copy" "$dmhost copy --snapshot $snap --out $out/c.stream --state-dir $state --progress never" \
  -n "dmhost restore" "$dmhost restore $out/copy.stream --to $out/restored --progress never" \
  -n "cp --sparse=always" "cp --sparse=always $image $out/cp.img" \
  -n "qemu-img convert -O raw" "qemu-img convert -f raw -O raw $image $out/qemu.raw" >&2
cat "$work/copy.md"

echo
echo "### Progress line cost (dmhost copy, standard error to /dev/null)"
echo
hyperfine --warmup 1 --runs "$runs" --style basic --export-markdown "$work/progress.md" \
  --prepare "rm -rf $out/p.stream $out/p.stream.logs" \
  -n "progress never" "$dmhost copy --snapshot $snap --out $out/p.stream --state-dir $state --progress never" \
  -n "progress always" "$dmhost copy --snapshot $snap --out $out/p.stream --state-dir $state --progress always 2>/dev/null" >&2
cat "$work/progress.md"

echo
echo "stream: $(du -k "$out/copy.stream" | cut -f1) KiB; image allocated: $(du -k "$image" | cut -f1) KiB"
