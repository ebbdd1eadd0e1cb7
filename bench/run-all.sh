#!/bin/sh
# Runs every benchmark; results go to standard output (docs/performance.md
# holds the figures of the last recorded run and the machine they came from).
set -eu
cd "$(dirname "$0")"
./bench-extent.sh "$@"
./bench-host.sh "$@"
./bench-streams.sh
./bench-restore.sh "$@"
./bench-files.sh
./bench-volume-blocks.sh
./bench-filecollection.sh
./bench-cpu.sh
