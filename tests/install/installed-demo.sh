#!/bin/sh
# Installs the build tree into a throwaway prefix and runs the demo from
# there, with no variable pointing at the build: the installed dmhost must
# find its plug-in, the plug-in its service, through the installed layout.
#   installed-demo.sh CMAKE BUILD_DIR
set -eu
cmake=$1
build=$2
root=$(mktemp -d "${TMPDIR:-/tmp}/vs-install.XXXXXX")
trap 'rm -rf "$root"' EXIT

"$cmake" --install "$build" --prefix "$root/opt/vs" >/dev/null
dmhost="$root/opt/vs/bin/dmhost"
test -x "$dmhost"
test -f "$root/opt/vs/share/man/man1/dmhost.1.gz"
test -f "$root/opt/vs/share/bash-completion/completions/dmhost"

"$dmhost" --version | grep -q '^dmhost [0-9][0-9.]* (stream format [0-9]*\.[0-9]*)$'
# A clean environment: no LD_LIBRARY_PATH, the working folder elsewhere.
cd "$root"
env -u LD_LIBRARY_PATH "$dmhost" demo --dir "$root/demo" --progress never
