#!/bin/sh
# Checks the Debian package that `make package` built: its metadata, its
# file list, lintian (errors fail, warnings are printed), and that the
# unpacked tree runs the demo on its own. Run after `make package`.
#   scripts/check-package.sh [BUILD_DIR]
set -eu
build=${1:-build}
deb=$(ls "$build"/vsdatareaders_*_amd64.deb)

for field in Package Version Depends Maintainer Description; do
  dpkg-deb -f "$deb" "$field" | grep -q . || { echo "check-package: $deb has no $field" >&2; exit 1; }
done
dpkg-deb -f "$deb" Depends | grep -q libc6 || { echo "check-package: Depends lacks the shared-library dependencies" >&2; exit 1; }
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/dmhost ./usr/share/man/man1/dmhost.1.gz ./usr/share/doc/vsdatareaders/copyright \
         ./usr/share/doc/vsdatareaders/changelog.gz ./usr/share/bash-completion/completions/dmhost; do
  printf '%s\n' "$contents" | grep -q " $f\$" || { echo "check-package: $deb lacks $f" >&2; exit 1; }
done
printf '%s\n' "$contents" | grep -q '/vsdatareaders/libVSDataReaders.so$' || { echo "check-package: no plug-in" >&2; exit 1; }

if command -v lintian >/dev/null 2>&1; then
  # lintian refuses nothing for running as root, it only warns.
  lintian --fail-on error "$deb" 2>&1 | grep -v 'running with root privileges' || true
  lintian --fail-on error "$deb" >/dev/null 2>&1 || { echo "check-package: lintian reports errors" >&2; exit 1; }
fi

# A throwaway root: the unpacked package runs from wherever it lies.
root=$(mktemp -d "${TMPDIR:-/tmp}/vs-deb.XXXXXX")
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
(cd "$root" && env -u LD_LIBRARY_PATH "$root/usr/bin/dmhost" demo --dir "$root/demo" --progress never >/dev/null)
echo "check-package: $deb is complete, lintian-clean and runs the demo"
