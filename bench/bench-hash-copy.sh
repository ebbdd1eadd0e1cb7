#!/bin/sh
# Builds and runs bench/hash-copy.cpp (g++ and libxxhash, both in
# scripts/bootstrap.sh) on one processor: what hashing and copying an extent
# cost, each alone and in one pass. Prints a markdown table for
# docs/performance.md ("CPU per extent").
#
#   bench/bench-hash-copy.sh [CPU]      (default 0)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cpu=${1:-0}
work=$(mktemp -d "${TMPDIR:-/tmp}/bench-hash-copy-XXXXXX")
trap 'rm -rf -- "$work"' EXIT INT TERM
g++ -O2 -std=c++17 -o "$work/hash-copy" "$here/hash-copy.cpp" -lxxhash
if command -v taskset >/dev/null; then
  taskset -c "$cpu" "$work/hash-copy"
else
  "$work/hash-copy"
fi
