#!/bin/bash
# Compressed streams against plain ones, side by side in one run: on the
# benchmark image made half compressible (make-bench-image.sh --mixed:
# one run in ten zeros, the others random or text), the wall and CPU time
# and the output size of
#
#   plain    dmhost copy                      (the stream as it is)
#   zstd:1   dmhost copy --compress zstd:1
#   zstd     dmhost copy --compress zstd      (level 3)
#   zstd-T0  zstd -T0 -3 of the raw image     (every byte, holes included)
#   cp       cp --sparse=always of the image
#
# The commands take turns, round after round (the machine may be shared:
# alternating keeps a load change from landing on one command only), each
# starting with its output removed and dirty pages written back; the image
# is in the page cache (warm). Medians over the rounds are printed.
#
# Then, with --threads "1 2 4 8", the compressed copy (zstd, level 3) with
# that many compression threads (setting nCompressThreads, through
# `dmhost run` with a settings and a job file), the counts taking turns.
#
#   bench/bench-compress.sh [--data DIR] [--dmhost PATH] [--size GIB] [--rounds N] [--threads "N..."] [--keep]
#
# Everything goes under the data folder (default /var/tmp/bench-compress,
# about 3.5 times the image's allocated size), removed at the end unless
# --keep. Without --dmhost the script builds dmhost (RelWithDebInfo) in
# build-bench/ of the repository.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
data=/var/tmp/bench-compress
dmhost=
size=2
rounds=5
threads=""
keep=0

usage() {
  sed -n '/^#   bench/p' "$0" | sed 's/^#   /usage: /' >&2
  exit 2
}

while [ $# -gt 0 ]; do
  case $1 in
    --data) [ $# -ge 2 ] || usage; data=$2; shift 2 ;;
    --dmhost) [ $# -ge 2 ] || usage; dmhost=$2; shift 2 ;;
    --size) [ $# -ge 2 ] || usage; size=$2; shift 2 ;;
    --rounds) [ $# -ge 2 ] || usage; rounds=$2; shift 2 ;;
    --threads) [ $# -ge 2 ] || usage; threads=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) usage ;;
    *) echo "bench-compress: unknown argument: $1" >&2; usage ;;
  esac
done
case $rounds$size${threads// /} in ''|*[!0-9]*) echo "bench-compress: --rounds and --size take numbers" >&2; exit 2 ;; esac

die() { echo "bench-compress: $*" >&2; exit 1; }
command -v zstd >/dev/null || die "zstd is not installed (apt-get install zstd)"
[ -x /usr/bin/time ] || die "GNU time is not installed (apt-get install time)"

if [ -z "$dmhost" ]; then
  echo "building dmhost in $repo/build-bench" >&2
  generator=()
  command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
  cmake -S "$repo" -B "$repo/build-bench" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$repo/build-bench" --target dmhost VSDataReaders VMInfo >/dev/null
  dmhost=$repo/build-bench/bin/dmhost
fi
[ -x "$dmhost" ] || die "no dmhost at $dmhost"

mkdir -p -- "$data"
data=$(cd "$data" && pwd)
cleanup() { if [ "$keep" -eq 0 ]; then rm -rf -- "$data"; fi; }
trap cleanup EXIT

here=$repo
work=$data
# shellcheck source=bench/bench-common.sh
. "$repo/bench/bench-common.sh"
bench_snapshot "$size" --mixed >&2

names=(plain zstd:1 zstd zstd-T0 cp)
output() {
  case $1 in
    zstd-T0) echo "$data/raw.zst" ;;
    cp) echo "$data/copy.img" ;;
    *) echo "$data/$1.stream" ;;
  esac
}
run() {
  local out
  out=$(output "$1")
  case $1 in
    plain) "$dmhost" copy --snapshot "$snap" --out "$out" --state-dir "$data/state" --log-dir "$data/logs" \
             --progress never --force >/dev/null ;;
    zstd*) if [ "$1" = zstd-T0 ]; then
             zstd -T0 -3 -q -f "$image" -o "$out"
           else
             "$dmhost" copy --snapshot "$snap" --out "$out" --state-dir "$data/state" --log-dir "$data/logs" \
               --progress never --force --compress "$1" >/dev/null
           fi ;;
    cp) cp --sparse=always "$image" "$out" ;;
  esac
}

cat "$image" > /dev/null  # warm
for ((r = 1; r <= rounds; r++)); do
  for name in "${names[@]}"; do
    rm -f -- "$(output "$name")"
    sync
    /usr/bin/time -f "%e %U %S" -o "$data/time.$name.$r" bash -c "$(declare -f run output); \
      dmhost=$dmhost snap=$snap data=$data image=$image run $name"
    # Bytes on disk: the sparse copy's holes take none.
    du -B1 -- "$(output "$name")" | cut -f1 > "$data/size.$name"
  done
done

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
col() { for ((r = 1; r <= rounds; r++)); do awk -v c="$2" '{ print $c }' "$data/time.$1.$r"; done | median; }
cpu() { for ((r = 1; r <= rounds; r++)); do awk '{ print $2 + $3 }' "$data/time.$1.$r"; done | median; }

allocated=$(du -B1 -- "$image" | cut -f1)
echo "image: $size GiB, $allocated bytes allocated; $rounds rounds, medians; load average $(cut -d' ' -f1-3 /proc/loadavg)"
cp_wall=$(col cp 1)
printf '%-8s %10s %10s %10s %14s %8s\n' "what" "wall s" "cpu s" "x cp wall" "output bytes" "x plain"
plain_size=$(cat "$data/size.plain")
for name in "${names[@]}"; do
  wall=$(col "$name" 1)
  printf '%-8s %10.2f %10.2f %10.2f %14d %8.2f\n' "$name" "$wall" "$(cpu "$name")" \
    "$(awk -v a="$wall" -v b="$cp_wall" 'BEGIN { print a / b }')" "$(cat "$data/size.$name")" \
    "$(awk -v a="$(cat "$data/size.$name")" -v b="$plain_size" 'BEGIN { print a / b }')"
done

[ -n "$threads" ] || exit 0

# The same copy as `dmhost copy --compress zstd`, as a job with settings of
# its own, so the thread count can be set.
guid=42b0b1b2-b3b4-4b5b-8b6b-7b8b9babbbcb
mkdir -p "$data/run/jobresults" "$data/run/logs" "$data/run/state"
cat > "$data/run/job.xml" <<JOB
<job reader="extent" jobId="1">
  <setters instanceType="100" mountType="0" blockLevel="false" shortClientName="bench"/>
  <init realmId="1" appId="1" jobId="1" storeNodeName="bench"/>
  <archiveFile id="1" archiveGroupId="1" copyId="1" realmId="1">
    <request path="$guid">
      <options><![CDATA[<SnapSrcPathOptions incrementalReplication="1"/>]]></options>
    </request>
  </archiveFile>
</job>
JOB
for n in $threads; do
  cat > "$data/run/threads-$n.xml" <<SETTINGS
<settings>
  <section name="Platform">
    <value name="sPhysicalMachineName">bench</value>
    <value name="sJobResultsDir">$data/run/jobresults</value>
    <value name="sBaseDir">$data/run</value>
    <value name="sRealmServerHostName">localhost</value>
  </section>
  <section name="Logging"><value name="sLogDir">$data/run/logs</value></section>
  <section name="ChangeTracking"><value name="sStateDir">$data/run/state</value></section>
  <section name="Pipeline">
    <value name="sCompression">zstd</value>
    <value name="nCompressThreads">$n</value>
  </section>
  <section name="Snapshots"><snapshot archiveFileId="1" jobId="1" dir="$snap"/></section>
  <section name="Application"><application id="1" realmId="1" clientId="2"/></section>
  <section name="Clients"><client name="bench" id="2"/></section>
  <section name="ArchiveManager"><copy archiveGroupId="1" copyId="1" precedence="1"/></section>
  <section name="Jobs"><job id="1"/></section>
</settings>
SETTINGS
done
for ((r = 1; r <= rounds; r++)); do
  for n in $threads; do
    rm -f -- "$data/run/out.stream"
    sync
    /usr/bin/time -f "%e %U %S" -o "$data/time.threads-$n.$r" "$dmhost" run --settings "$data/run/threads-$n.xml" \
      --job "$data/run/job.xml" --out "$data/run/out.stream" --force --progress never >/dev/null
  done
done
printf '%-10s %10s %10s %10s\n' "threads" "wall s" "cpu s" "x cp wall"
for n in $threads; do
  wall=$(col "threads-$n" 1)
  printf '%-10s %10.2f %10.2f %10.2f\n' "$n" "$wall" "$(cpu "threads-$n")" \
    "$(awk -v a="$wall" -v b="$cp_wall" 'BEGIN { print a / b }')"
done
