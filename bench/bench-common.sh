# shellcheck shell=sh
# Shared by the host benchmarks (sourced, not run): tools, the work folder
# and the snapshot of the benchmark image.

# bench_install NAME PACKAGE...: installs the packages whose command is
# missing (a package's command has its name) with apt-get.
bench_install() {
  name=$1
  shift
  missing=""
  for package in "$@"; do
    command -v "$package" >/dev/null || missing="$missing $package"
  done
  [ -n "$missing" ] || return 0
  echo "$name: installing$missing"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  # shellcheck disable=SC2086  # the package names are words
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends $missing >/dev/null ||
    { $sudo apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive \
        $sudo apt-get install -y -q --no-install-recommends $missing >/dev/null; }
}

# bench_workdir NAME NEED_KIB: sets `work` to $BENCH_DIR (kept) or to a new
# folder in /dev/shm when it has NEED_KIB free, else under ${TMPDIR:-/tmp}
# (removed at exit).
bench_workdir() {
  if [ -n "${BENCH_DIR:-}" ]; then
    work=$BENCH_DIR
    mkdir -p "$work"
    keep=1
  else
    base=${TMPDIR:-/tmp}
    if [ -d /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt "$2" ]; then
      base=/dev/shm
    fi
    work=$(mktemp -d "$base/$1-XXXXXX")
    keep=0
  fi
  trap bench_cleanup EXIT INT TERM
}
bench_cleanup() { [ "$keep" -eq 1 ] || rm -rf -- "$work"; }

# bench_snapshot SIZE_GIB [--mixed]: a snapshot folder $work/snapshot with
# one VM whose disk is the benchmark image (made half compressible with
# --mixed); sets `snap` and `image`. Needs `here` (the repository).
# shellcheck disable=SC2154  # `here` is the sourcing script's
bench_snapshot() {
  snap=$work/snapshot
  mkdir -p "$snap/bench"
  image=$snap/bench/bench.img
  # shellcheck disable=SC2086  # the option is one word or none
  "$here/bench/make-bench-image.sh" ${2:-} "$1" "$image"
  cat > "$snap/bench/bench.vmx" <<VMX
displayName = "bench"
uuid.bios = "42b0b1b2-b3b4-4b5b-8b6b-7b8b9babbbcb"
scsi0:0.present = "TRUE"
scsi0:0.fileName = "bench.img"
VMX
}

# bench_small_files DIR COUNT: COUNT files of 1 to 64 KiB (sizes spread by a
# fixed sequence), 100 per folder, cut from $work/block (made on first use).
bench_small_files() {
  [ -f "$work/block" ] || head -c 65536 /dev/urandom > "$work/block"
  i=0
  while [ "$i" -lt "$2" ]; do
    d=$1/d$((i / 100))
    [ -d "$d" ] || mkdir -p "$d"
    head -c $(( (i * 7919 % 64 + 1) * 1024 )) "$work/block" > "$d/f$i"
    i=$((i + 1))
  done
}

# bench_measure NAME COMMAND...: runs COMMAND under GNU time and appends
# its "seconds KiB" (wall time, maximum resident set) to $work/NAME.times;
# a failing command ends the script with its errors.
bench_measure() {
  name=$1
  shift
  /usr/bin/time -f "%e %M" -o "$work/t" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  cat "$work/t" >> "$work/$name.times"
}

# bench_median FILE: "median-seconds peak-KiB" of a .times file.
bench_median() { sort -n -k1,1 "$1" | awk '{ t[NR] = $1; m = ($2 > m ? $2 : m) } END { printf "%s %s", t[int((NR + 1) / 2)], m }'; }

# bench_timed_dmhost: sets `build` (BUILD, default build/), `dmhost` and
# `runs` (RUNS, default 5), and ends the script when dmhost is not built or
# GNU time is missing. Needs `here` (the repository).
bench_timed_dmhost() {
  build=${BUILD:-$here/build}
  dmhost=$build/bin/dmhost
  runs=${RUNS:-5}
  [ -x "$dmhost" ] || { echo "$0: $dmhost not built" >&2; exit 2; }
  [ -x /usr/bin/time ] || { echo "$0: GNU time (/usr/bin/time) is missing (apt-get install time)" >&2; exit 2; }
}

# bench_usec CMD: runs CMD (a shell command), prints its wall time in microseconds.
bench_usec() {
  start=$(date +%s%N)
  sh -c "$1" >/dev/null 2>"$work/last.err" || { echo "$0: failed: $1" >&2; cat "$work/last.err" >&2; exit 1; }
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}

# bench_pair NAME_A CMD_A NAME_B CMD_B: one markdown table row from `runs`
# alternating pairs (A B, B A, ...) after a warm-up of each; `clean` (a
# shell command the caller sets) runs before each run, outside its time.
# The figures are medians; the ratio is the median of the per-pair ratios.
# Needs `work` (bench_workdir) and `runs`.
bench_pair() {
  sh -c "$clean; $2" >/dev/null 2>&1  # warm-up
  sh -c "$clean; $4" >/dev/null 2>&1
  samples=""
  i=0
  while [ "$i" -lt "$runs" ]; do
    if [ $((i % 2)) -eq 0 ]; then
      sh -c "$clean"; a=$(bench_usec "$2")
      sh -c "$clean"; b=$(bench_usec "$4")
    else
      sh -c "$clean"; b=$(bench_usec "$4")
      sh -c "$clean"; a=$(bench_usec "$2")
    fi
    samples="$samples $a:$b"
    i=$((i + 1))
  done
  echo "$samples" | tr ' ' '\n' | awk -F: -v na="$1" -v nb="$3" '
    NF == 2 { n++; a[n] = $1; b[n] = $2; r[n] = $1 / $2 }
    function median(v, k,   i, j, t) {
      for (i = 2; i <= k; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
      return k % 2 ? v[(k + 1) / 2] : (v[k / 2] + v[k / 2 + 1]) / 2
    }
    END {
      lo = r[1]; hi = r[1]
      for (i = 1; i <= n; i++) { if (r[i] < lo) lo = r[i]; if (r[i] > hi) hi = r[i] }
      printf "| %s vs %s | %.0f | %.0f | %.2f | %.2f-%.2f |\n", na, nb, median(a, n) / 1000, median(b, n) / 1000,
             median(r, n), lo, hi
    }'
}
