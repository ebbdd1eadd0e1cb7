#!/bin/bash
# Benchmarks of the extent reader, driven through `dmhost copy`:
#
#   1. a 4 GiB raw image, about half allocated (one run in eight all zero):
#      the copy into a stream file against `cp --sparse=always` of the image
#      and against `cat image > /dev/null`, warm and (as root) cold cache;
#   2. peak resident memory of the copy for 1, 4, 16, 64 and 1024 GiB images;
#   3. a 64 GiB image holding 1 GiB of data against a dense 1 GiB image;
#   4. an incremental copy (--since the full stream) after 1 % of the
#      extents the full copy sent were changed: its share of the bytes.
#
# Everything big goes under the data folder (default /var/tmp/bench-extent,
# about 14 GiB at the peak), which is removed at the end unless --keep.
# Installs hyperfine and GNU time with apt-get when they are missing.
#
#   bench/bench-extent.sh [--data DIR] [--dmhost PATH] [--runs N] [--no-cold] [--keep]
#
# Without --dmhost the script builds dmhost (RelWithDebInfo) in
# build-bench/ of the repository. Exit status: 0 when every figure was
# measured (targets met or not; the summary says which), 1 on a failure,
# 2 on bad usage.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
data=/var/tmp/bench-extent
dmhost=
runs=10
cold=1
keep=0

usage() {
  sed -n '/^#   bench/p' "$0" | sed 's/^#   /usage: /' >&2
  exit 2
}

while [ $# -gt 0 ]; do
  case $1 in
    --data) [ $# -ge 2 ] || usage; data=$2; shift 2 ;;
    --dmhost) [ $# -ge 2 ] || usage; dmhost=$2; shift 2 ;;
    --runs) [ $# -ge 2 ] || usage; runs=$2; shift 2 ;;
    --no-cold) cold=0; shift ;;
    --keep) keep=1; shift ;;
    -h|--help) usage ;;
    *) echo "bench-extent: unknown argument: $1" >&2; usage ;;
  esac
done
case $runs in ''|*[!0-9]*) echo "bench-extent: --runs needs a number" >&2; exit 2 ;; esac
[ "$runs" -ge 2 ] || { echo "bench-extent: --runs must be at least 2" >&2; exit 2; }
cold_runs=$(( runs / 2 > 3 ? runs / 2 : 3 ))

log() { printf '\n== %s\n' "$*"; }
die() { echo "bench-extent: $*" >&2; exit 1; }

# --- tools ---------------------------------------------------------------

need_packages=()
command -v hyperfine >/dev/null 2>&1 || need_packages+=(hyperfine)
[ -x /usr/bin/time ] || need_packages+=(time)
if [ ${#need_packages[@]} -gt 0 ]; then
  [ "$(id -u)" -eq 0 ] || die "missing ${need_packages[*]}; install them (apt-get install ${need_packages[*]}) or run as root"
  log "installing ${need_packages[*]}"
  apt-get install -y "${need_packages[@]}" >/dev/null 2>&1 ||
    { apt-get update >/dev/null && apt-get install -y "${need_packages[@]}" >/dev/null; } ||
    die "apt-get could not install ${need_packages[*]}"
fi

if [ "$cold" -eq 1 ]; then
  if [ "$(id -u)" -ne 0 ] || ! { sync && echo 3 > /proc/sys/vm/drop_caches; } 2>/dev/null; then
    echo "bench-extent: cannot drop the page cache here; cold-cache runs skipped" >&2
    cold=0
  fi
fi

if [ -z "$dmhost" ]; then
  log "building dmhost in $repo/build-bench"
  generator=()
  command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
  cmake -S "$repo" -B "$repo/build-bench" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$repo/build-bench" --target dmhost VSDataReaders VMInfo >/dev/null
  dmhost=$repo/build-bench/bin/dmhost
fi
[ -x "$dmhost" ] || die "no dmhost at $dmhost"

# --- data folder ---------------------------------------------------------

mkdir -p -- "$data"
data=$(cd "$data" && pwd)
# Command lines are handed to hyperfine as words split at blanks.
case "$data$dmhost" in
  *[[:space:]]*) die "the data folder and dmhost paths must not contain blanks" ;;
esac
free_kib=$(df -Pk -- "$data" | awk 'NR == 2 { print $4 }')
need_kib=$((16 * 1024 * 1024))
if [ "$free_kib" -lt "$need_kib" ]; then
  die "$data has $((free_kib / 1024 / 1024)) GiB free; the benchmark needs about 16 GiB"
fi
cleanup() {
  if [ "$keep" -eq 0 ]; then rm -rf -- "$data"; fi
}
trap cleanup EXIT

# A snapshot folder with one VM whose only disk is disk.raw.
make_snapshot() {
  local dir=$1
  mkdir -p -- "$dir/vm1"
  cat > "$dir/vm1/vm1.vmx" <<'EOF'
displayName = "vm1"
uuid.bios = "56 4d 00 11 22 33 44 55-66 77 88 99 aa bb cc dd"
scsi0:0.present = "TRUE"
scsi0:0.fileName = "disk.raw"
EOF
}

# copy_cmd SNAPSHOT OUT [extra options]: the dmhost command line, for
# hyperfine (no shell) and for direct runs.
copy_cmd() {
  local snap=$1 out=$2
  shift 2
  echo "$dmhost copy --snapshot $snap --out $out --state-dir $data/state --log-dir $data/logs --progress never --force $*"
}

# words LINE...: runs a command line made by copy_cmd.
words() {
  local -a argv
  read -ra argv <<< "$*"
  "${argv[@]}"
}

# median CSV NAME / user CSV NAME: seconds from a hyperfine CSV export.
median() { awk -F, -v n="$2" '$1 == n { print $4 }' "$1"; }
usertime() { awk -F, -v n="$2" '$1 == n { print $5 }' "$1"; }
systime() { awk -F, -v n="$2" '$1 == n { print $6 }' "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
secs() { awk -v a="$1" 'BEGIN { printf "%.3f", a }'; }
verdict() { awk -v v="$1" -v lim="$2" 'BEGIN { print (v <= lim) ? "met" : "MISSED" }'; }

# Every timed run starts from the same state: outputs removed, dirty pages
# written back (so one run's write-back does not land in the next), and in
# the cold variant the page cache dropped.
prepare_warm() { echo "sh -c 'rm -f $*; sync'"; }
prepare_cold() { echo "sh -c 'rm -f $*; sync; echo 3 > /proc/sys/vm/drop_caches'"; }

summary=()
# shellcheck disable=SC2059  # add FORMAT ARGS...: the format is ours
add() { summary+=("$(printf "$@")"); }

# --- 1. 4 GiB image: copy against cp and cat ------------------------------

log "creating the 4 GiB image"
make_snapshot "$data/s4"
"$repo/bench/make-bench-image.sh" 4 "$data/s4/vm1/disk.raw"
img4=$data/s4/vm1/disk.raw

compare_4g() {
  local variant=$1 prepare=$2 n=$3 csv=$data/copy4-$1.csv
  log "4 GiB image, $variant cache: dmhost copy, cp --sparse=always, cat ($n runs)"
  hyperfine --style basic -N --warmup 1 --runs "$n" --export-csv "$csv" \
    --prepare "$prepare" \
    -n copy "$(copy_cmd "$data/s4" "$data/copy4.stream")" \
    -n copy-devnull "$(copy_cmd "$data/s4" /dev/null)" \
    -n cp "cp --sparse=always $img4 $data/cp4.raw" \
    -n cat "sh -c 'cat $img4 > /dev/null'"
  local copy cpm catm devnull
  copy=$(median "$csv" copy); cpm=$(median "$csv" cp); catm=$(median "$csv" cat)
  devnull=$(median "$csv" copy-devnull)
  add "4 GiB, %s: copy %ss (user %ss, sys %ss), copy to /dev/null %ss, cp %ss, cat %ss" "$variant" \
    "$(secs "$copy")" "$(secs "$(usertime "$csv" copy)")" "$(secs "$(systime "$csv" copy)")" \
    "$(secs "$devnull")" "$(secs "$cpm")" "$(secs "$catm")"
  add "  copy / cp            = %s (target <= 1.0: %s)" "$(ratio "$copy" "$cpm")" \
    "$(verdict "$(ratio "$copy" "$cpm")" 1.0)"
  add "  copy / cat           = %s (target <= 1.3: %s)" "$(ratio "$copy" "$catm")" \
    "$(verdict "$(ratio "$copy" "$catm")" 1.3)"
  add "  copy to /dev/null / cat = %s" "$(ratio "$devnull" "$catm")"
}

compare_4g warm "$(prepare_warm "$data/copy4.stream" "$data/cp4.raw")" "$runs"
if [ "$cold" -eq 1 ]; then
  compare_4g cold "$(prepare_cold "$data/copy4.stream" "$data/cp4.raw")" "$cold_runs"
fi
rm -f -- "$data/copy4.stream" "$data/cp4.raw"

# --- 2. peak resident memory ---------------------------------------------

peak_kib() {  # peak_kib SNAPSHOT OUT [extra options]
  local snap=$1 out=$2 report=$data/time-v.txt
  shift 2
  words /usr/bin/time -v -o "$report" "$(copy_cmd "$snap" "$out" "$@")" >/dev/null
  awk -F': ' '/Maximum resident set size/ { print $2 }' "$report"
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

log "creating the 1, 16, 64 and 1024 GiB images"
make_snapshot "$data/s1"
"$repo/bench/make-bench-image.sh" 1 "$data/s1/vm1/disk.raw"
make_snapshot "$data/s16"
"$repo/bench/make-bench-image.sh" 16 "$data/s16/vm1/disk.raw"
make_snapshot "$data/s64"
"$repo/bench/make-spread-image.sh" 64 1024 "$data/s64/vm1/disk.raw"
# 1 TiB with 1 GiB of data: shows what the per-extent tables cost.
make_snapshot "$data/s1024"
"$repo/bench/make-spread-image.sh" 1024 1024 "$data/s1024/vm1/disk.raw"

log "peak resident memory (/usr/bin/time -v), copies to /dev/null"
p1=$(peak_kib "$data/s1" /dev/null)
p4=$(peak_kib "$data/s4" /dev/null)
p16=$(peak_kib "$data/s16" /dev/null)
p64=$(peak_kib "$data/s64" /dev/null)
p4file=$(peak_kib "$data/s4" "$data/peak4.stream")
p1024=$(peak_kib "$data/s1024" "$data/peak1024.stream")
p1024incr=$(peak_kib "$data/s1024" /dev/null --since "$data/peak1024.stream")
rm -f -- "$data/peak4.stream" "$data/peak1024.stream"
echo "  1 GiB image: $(mib "$p1") MiB, 4 GiB: $(mib "$p4") MiB, 16 GiB: $(mib "$p16") MiB, 64 GiB: $(mib "$p64") MiB"
echo "  4 GiB image into a stream file: $(mib "$p4file") MiB"
echo "  1024 GiB image: $(mib "$p1024") MiB, its incremental copy: $(mib "$p1024incr") MiB"
peak_max=$(printf '%s\n' "$p1" "$p4" "$p16" "$p4file" | sort -n | tail -1)
growth=$((p16 - p1))
# Bytes of resident memory per extent of disk, from 1 GiB to 1 TiB.
per_extent=$(awk -v a="$p1024" -v b="$p1" 'BEGIN { printf "%.0f", (a - b) * 1024 / (1048576 - 1024) }')
per_extent_incr=$(awk -v a="$p1024incr" -v b="$p1" 'BEGIN { printf "%.0f", (a - b) * 1024 / (1048576 - 1024) }')
add "peak RSS: 1 GiB %s MiB, 4 GiB %s MiB (stream file %s MiB), 16 GiB %s MiB" \
  "$(mib "$p1")" "$(mib "$p4")" "$(mib "$p4file")" "$(mib "$p16")"
add "  largest %s MiB (target < 64 MiB: %s); 16 GiB minus 1 GiB = %s MiB (target < 2 MiB: %s)" \
  "$(mib "$peak_max")" "$([ "$peak_max" -lt 65536 ] && echo met || echo MISSED)" \
  "$(mib "$growth")" "$([ "$growth" -lt 2048 ] && echo met || echo MISSED)"
add "  larger disks: 64 GiB %s MiB, 1 TiB %s MiB, its incremental %s MiB (%s and %s bytes per 1 MiB extent)" \
  "$(mib "$p64")" "$(mib "$p1024")" "$(mib "$p1024incr")" "$per_extent" "$per_extent_incr"
rm -rf -- "$data/s1" "$data/s16" "$data/s1024"

# --- 3. time follows the allocated data, not the size ----------------------

log "creating the dense 1 GiB image"
make_snapshot "$data/d1"
"$repo/bench/make-spread-image.sh" 1 1024 "$data/d1/vm1/disk.raw"

compare_sparse() {
  local variant=$1 prepare=$2 n=$3 csv=$data/sparse-$1.csv
  log "64 GiB with 1 GiB of data against dense 1 GiB, $variant cache ($n runs)"
  hyperfine --style basic -N --warmup 1 --runs "$n" --export-csv "$csv" \
    --prepare "$prepare" \
    -n sparse64 "$(copy_cmd "$data/s64" "$data/s64.stream")" \
    -n dense1 "$(copy_cmd "$data/d1" "$data/d1.stream")"
  local s d
  s=$(median "$csv" sparse64); d=$(median "$csv" dense1)
  add "64 GiB / 1 GiB data vs dense 1 GiB, %s: %ss vs %ss, ratio %s (target about 1, <= 1.2: %s)" \
    "$variant" "$(secs "$s")" "$(secs "$d")" "$(ratio "$s" "$d")" "$(verdict "$(ratio "$s" "$d")" 1.2)"
}

compare_sparse warm "$(prepare_warm "$data/s64.stream" "$data/d1.stream")" "$runs"
if [ "$cold" -eq 1 ]; then
  compare_sparse cold "$(prepare_cold "$data/s64.stream" "$data/d1.stream")" "$cold_runs"
fi
rm -rf -- "$data/s64" "$data/d1" "$data/s64.stream" "$data/d1.stream"

# --- 4. incremental copy after 1 % of the extents changed -----------------

log "incremental copy of the 4 GiB image"
full=$data/full4.stream
words "$(copy_cmd "$data/s4" "$full")" >/dev/null

# Every 100th extent item of the full copy that carries data gets a 4 KiB
# write of random bytes in its middle: the whole extent changes.
extent_size=1048576
mapfile -t changed < <("$dmhost" list "$full" |
  awk '$5 ~ /\\Extent[0-9]+$/ && $3 > 0 { if (n++ % 100 == 0) { sub(/.*\\Extent/, "", $5); print $5 } }')
sent_with_data=$("$dmhost" list "$full" | awk '$5 ~ /\\Extent[0-9]+$/ && $3 > 0' | wc -l)
for extent in "${changed[@]}"; do
  dd if=/dev/urandom of="$img4" bs=4096 count=1 conv=notrunc status=none \
    seek=$(( (extent - 1) * (extent_size / 4096) + extent_size / 8192 ))
done
echo "  changed ${#changed[@]} of the $sent_with_data extents the full copy sent with data"

incr=$data/incr4.stream
csv=$data/incr.csv
hyperfine --style basic -N --warmup 1 --runs "$runs" --export-csv "$csv" \
  --prepare "$(prepare_warm "$incr" "$data/again4.stream")" \
  -n incremental "$(copy_cmd "$data/s4" "$incr" --since "$full")" \
  -n full "$(copy_cmd "$data/s4" "$data/again4.stream")"
pincr=$(peak_kib "$data/s4" "$incr" --since "$full")
"$dmhost" verify "$incr" >/dev/null || die "the incremental stream does not verify"
full_bytes=$(stat -c %s -- "$full")
incr_bytes=$(stat -c %s -- "$incr")
share=$(awk -v a="$incr_bytes" -v b="$full_bytes" 'BEGIN { printf "%.2f", 100 * a / b }')
expected=$(awk -v a="${#changed[@]}" -v b="$sent_with_data" 'BEGIN { printf "%.2f", 100 * a / b }')
add "incremental: %s of %s data extents changed (%s %%): stream %s bytes of the full %s = %s %% (target about 1 %%, <= 1.5 %%: %s)" \
  "${#changed[@]}" "$sent_with_data" "$expected" "$incr_bytes" "$full_bytes" "$share" "$(verdict "$share" 1.5)"
add "  time: incremental %ss, full %ss; peak RSS of the incremental %s MiB" \
  "$(secs "$(median "$csv" incremental)")" "$(secs "$(median "$csv" full)")" "$(mib "$pincr")"

# --- summary ---------------------------------------------------------------

log "machine"
echo "  $(nproc) processors, $(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo) memory," \
  "$(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)"
echo "  data folder $data on $(df -PT -- "$data" | awk 'NR == 2 { print $2 }'), kernel $(uname -r)"
echo "  dmhost $dmhost"
echo "  hyperfine $(hyperfine --version | awk '{ print $2 }'), runs $runs warm, $cold_runs cold"

log "summary (medians)"
printf '%s\n' "${summary[@]}"
