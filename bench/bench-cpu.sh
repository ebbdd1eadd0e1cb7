#!/bin/sh
# CPU per extent of the extent reader: `dmhost copy` of the benchmark image
# (bench/make-bench-image.sh) into /dev/null and into a stream file, against
# `cat image > /dev/null`, side by side in one hyperfine run; with a second
# dmhost (an earlier build) the same copies of that build in the same run.
# When qemu-img is there, the same data as monolithicSparse and
# twoGbMaxExtentSparse VMDKs too: their copies into /dev/null against `cat`
# of their files.
# Then the system calls of one copy into /dev/null (strace -c -f): reads,
# writes and futex calls, per extent sent. Prints markdown tables for
# docs/performance.md ("CPU per extent"). The streams of the two builds are
# checked to list the same items.
#
#   bench/bench-cpu.sh [SIZE_GIB] [BASELINE_DMHOST]     (default 4 GiB)
#
# Environment: BUILD (default build), BENCH_DIR (default a new folder in
# /dev/shm when it has room, else under ${TMPDIR:-/tmp}; removed at the end),
# RUNS (default 10). Installs hyperfine and strace with apt-get when they are
# missing. A baseline build needs its libraries beside it, as a build tree
# has them (bin/ and lib/).
set -eu

size_gib=${1:-4}
baseline=${2:-}
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build}
dmhost=$build/bin/dmhost
runs=${RUNS:-10}

[ -x "$dmhost" ] || { echo "$0: $dmhost not built (make build, or BUILD=<build dir>)" >&2; exit 2; }
if [ -n "$baseline" ] && [ ! -x "$baseline" ]; then
  echo "$0: no baseline dmhost at $baseline" >&2
  exit 2
fi
. "$here/bench/bench-common.sh"
bench_install bench-cpu hyperfine strace
bench_workdir bench-cpu $((size_gib * 3 * 1024 * 1024))
case "$work$dmhost$baseline" in
  *[[:space:]]*) echo "$0: paths must not contain blanks (hyperfine splits the commands)" >&2; exit 2 ;;
esac
bench_snapshot "$size_gib"
opts="--state-dir $work/state --log-dir $work/logs --progress never"

# vmdk_snapshot NAME SUBFORMAT: the image converted, as the one disk of a VM
# in snapshot folder $work/NAME.
vmdk_snapshot() {
  mkdir -p "$work/$1/bench"
  qemu-img convert -O vmdk -o subformat="$2" "$image" "$work/$1/bench/bench.vmdk"
  sed 's/bench\.img/bench.vmdk/' "$snap/bench/bench.vmx" > "$work/$1/bench/bench.vmx"
}
vmdk=""
if command -v qemu-img >/dev/null; then
  vmdk_snapshot sparse monolithicSparse
  vmdk_snapshot split twoGbMaxExtentSparse
  vmdk=1
fi

# copy BUILD OUT: the command line hyperfine runs.
copy() { echo "$1 copy --snapshot $snap --out $2 $opts"; }

echo
echo "### ${size_gib} GiB image ($(df -Pk "$work" | awk 'NR == 2 { print $1 }'), hot cache, $(nproc) cores, $runs runs)"
echo
set -- -n "copy to /dev/null" "$(copy "$dmhost" /dev/null)" \
  -n "copy to a file" "$(copy "$dmhost" "$work/new.stream")"
if [ -n "$baseline" ]; then
  set -- "$@" -n "baseline: copy to /dev/null" "$(copy "$baseline" /dev/null)" \
    -n "baseline: copy to a file" "$(copy "$baseline" "$work/old.stream")"
fi
set -- "$@" -n "cat image > /dev/null" "sh -c 'cat $image > /dev/null'"
if [ -n "$vmdk" ]; then
  for form in sparse split; do
    set -- "$@" -n "copy $form VMDK to /dev/null" \
      "$dmhost copy --snapshot $work/$form --out /dev/null $opts" \
      -n "cat $form VMDK > /dev/null" "sh -c 'cat $work/$form/bench/*.vmdk > /dev/null'"
  done
fi
hyperfine -N --warmup 1 --runs "$runs" --style basic --export-markdown "$work/cpu.md" \
  --prepare "rm -f $work/new.stream $work/old.stream" "$@" >&2
cat "$work/cpu.md"

# System calls of one copy into /dev/null, per extent sent.
syscalls() {
  # shellcheck disable=SC2046  # the command line is words
  strace -f -c -o "$work/strace.txt" $(copy "$1" /dev/null) >/dev/null
  awk -v label="$2" -v n="$3" '
    $NF == "futex" || $NF == "pread64" || $NF == "write" || $NF == "writev" || $NF == "lseek" { calls[$NF] = $4 }
    END {
      printf "| %s | %d | %d | %d | %d | %.2f |\n", label, calls["pread64"], calls["lseek"],
        calls["write"] + calls["writev"], calls["futex"], calls["futex"] / n
    }' "$work/strace.txt"
}
# shellcheck disable=SC2086  # the options are words
rm -f "$work/list.stream"
"$dmhost" copy --snapshot "$snap" --out "$work/list.stream" $opts >/dev/null
items=$("$dmhost" list "$work/list.stream" | awk '/^total:/ { print $2 }')
echo
echo "### System calls of one copy into /dev/null ($items items)"
echo
echo "| Build | pread64 | lseek | write + writev | futex | futex per item |"
echo "|:---|---:|---:|---:|---:|---:|"
syscalls "$dmhost" "this build" "$items"
[ -z "$baseline" ] || syscalls "$baseline" "baseline" "$items"

if [ -n "$baseline" ]; then
  # The change ids differ from copy to copy; the items must not.
  # shellcheck disable=SC2086  # the options are words
  rm -f "$work/old.stream"
  "$baseline" copy --snapshot "$snap" --out "$work/old.stream" $opts >/dev/null
  "$dmhost" list "$work/list.stream" > "$work/new.list"
  "$baseline" list "$work/old.stream" > "$work/old.list"
  if cmp -s "$work/new.list" "$work/old.list"; then
    echo
    echo "streams: both builds list the same $items items"
  else
    echo "bench-cpu: the two builds' streams list different items" >&2
    exit 1
  fi
fi
