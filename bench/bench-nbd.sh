#!/bin/sh
# NBD benchmark: `nbdcopy` of the benchmark disk served from its stream by
# nbdkit with this package's plugin, against `nbdcopy` of the same disk as a
# raw image served by nbdkit's own `file` plugin (the engine's own cost),
# against a Python plugin of a few lines reading the raw image (nbdkit's
# python plugin, the way small backup tools serve their files), and against
# `dmhost restore` of the stream; the compressed stream too. Then random
# 4 KiB reads per second (nbdsh, one and eight connections) and nbdkit's
# peak memory with the plugin. Each pair runs alternately, the output
# removed before each run; medians and the median of the per-pair ratios.
# Prints markdown for docs/performance.md ("Serving streams over NBD").
#
#   bench/bench-nbd.sh [SIZE_GIB]      (default 4; needs ~4 x SIZE_GIB free)
#
# Environment: BUILD (default build), BENCH_DIR (default a new folder in
# /dev/shm when it has room, else under ${TMPDIR:-/tmp}), RUNS (default 5).
set -eu

size_gib=${1:-4}
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build}
dmhost=$build/bin/dmhost
plugin=$build/lib/nbdkit-dmhost-plugin.so
runs=${RUNS:-5}

[ -x "$dmhost" ] && [ -f "$plugin" ] || { echo "$0: dmhost and the NBD plugin not built (make build)" >&2; exit 2; }
. "$here/bench/bench-common.sh"
bench_install bench-nbd nbdkit nbdcopy nbdsh
command -v nbdcopy >/dev/null || bench_install bench-nbd libnbd-bin
command -v nbdsh >/dev/null || bench_install bench-nbd python3-libnbd
[ -f /usr/lib/x86_64-linux-gnu/nbdkit/plugins/nbdkit-python-plugin.so ] || bench_install bench-nbd nbdkit-plugin-python
bench_workdir bench-nbd $((size_gib * 4 * 1024 * 1024))
bench_snapshot "$size_gib" --mixed
out=$work/out
mkdir -p "$out"
"$dmhost" copy --snapshot "$snap" --out "$work/plain.stream" --state-dir "$work/state" --progress never --force >/dev/null
"$dmhost" copy --snapshot "$snap" --out "$work/zstd.stream" --state-dir "$work/state" --progress never --force \
  --compress zstd:1 >/dev/null
export_name=$(nbdinfo --list --json -- nbdkit -r "$plugin" stream="$work/plain.stream" 2>/dev/null |
  awk -F'"' '/"export-name"/ { print $4; exit }')

cat > "$work/rawfile.py" <<PY
import os
API_VERSION = 2
fd = os.open("$image", os.O_RDONLY)
def open(readonly):
    return 1
def get_size(h):
    return os.fstat(fd).st_size
def pread(h, buf, offset, flags):
    buf[:] = os.pread(fd, len(buf), offset)
PY

pids=""
# serve NAME ARGS...: nbdkit on $work/NAME.sock until the end of the run.
serve() {
  name=$1
  shift
  nbdkit --foreground --exit-with-parent -r -U "$work/$name.sock" -P "$work/$name.pid" "$@" &
  pids="$pids $!"
  while [ ! -s "$work/$name.pid" ]; do sleep 0.1; done
}
stop_servers() { for p in $pids; do kill "$p" 2>/dev/null || true; done; bench_cleanup; }
trap stop_servers EXIT INT TERM
serve stream "$plugin" stream="$work/plain.stream"
serve zstd "$plugin" stream="$work/zstd.stream"
serve file file "$image"
serve python python "$work/rawfile.py"
uri() { echo "nbd+unix:///$2?socket=$work/$1.sock"; }

clean="rm -rf $out/r $out/x.raw"
copy_from() { echo "nbdcopy '$(uri "$1" "$2")' $out/x.raw"; }
echo
echo "### Serving streams over NBD, ${size_gib} GiB half-allocated disk ($(df -Pk "$work" | awk 'NR == 2 { print $1 }')," \
  "hot cache, $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg) at the start)"
echo
echo "| A vs B | A median [ms] | B median [ms] | A/B (median of $runs pairs) | A/B min-max |"
echo "|:---|---:|---:|---:|---:|"
bench_pair '`nbdcopy` from the stream' "$(copy_from stream "$export_name")" '`nbdcopy` from nbdkit `file`' "$(copy_from file "")"
bench_pair '`nbdcopy` from the zstd:1 stream' "$(copy_from zstd "$export_name")" '`nbdcopy` from nbdkit `file`' \
  "$(copy_from file "")"
bench_pair '`nbdcopy` from the stream' "$(copy_from stream "$export_name")" '`nbdcopy` from a Python plugin' \
  "$(copy_from python "")"
bench_pair '`nbdcopy` from the stream' "$(copy_from stream "$export_name")" '`dmhost restore`' \
  "$dmhost restore $work/plain.stream --to $out/r --progress never"

# Random 4 KiB reads: N clients at once, each its own connection.
reads=2000
cat > "$work/randread.py" <<'PY'
import random, sys, nbd
h = nbd.NBD()
h.set_export_name(sys.argv[2])
h.connect_unix(sys.argv[1])
size = h.get_size()
rng = random.Random(int(sys.argv[4]))
for _ in range(int(sys.argv[3])):
    h.pread(4096, rng.randrange(0, size // 4096) * 4096)
PY
random_rate() {
  start=$(date +%s%N)
  clients=""
  k=0
  while [ "$k" -lt "$2" ]; do
    /usr/bin/python3 "$work/randread.py" "$work/$1.sock" "$3" "$reads" "$k" &
    clients="$clients $!"
    k=$((k + 1))
  done
  for c in $clients; do wait "$c"; done
  end=$(date +%s%N)
  echo $((reads * $2 * 1000000000 / (end - start)))
}
echo
echo "| random 4 KiB reads per second | 1 connection | 8 connections |"
echo "|:---|---:|---:|"
for s in stream zstd file; do
  name=$export_name
  [ "$s" = file ] && name=""
  one=$(random_rate "$s" 1 "$name")
  eight=$(random_rate "$s" 8 "$name")
  echo "| $s | $one | $eight |"
done

stream_pid=$(cat "$work/stream.pid")
zstd_pid=$(cat "$work/zstd.pid")
echo
echo "nbdkit with the plugin, peak resident memory: plain $(awk '/VmHWM/ { print $2 }' "/proc/$stream_pid/status") KiB," \
  "zstd:1 $(awk '/VmHWM/ { print $2 }' "/proc/$zstd_pid/status") KiB; load $(cut -d' ' -f1 /proc/loadavg) at the end"
