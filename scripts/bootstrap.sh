#!/bin/sh
# Installs the Debian packages the build, the tests and the demo need
# (clang and its sanitizer and libFuzzer runtimes for the sanitizer pass and
# the fuzz targets).
# Safe to run again: it only calls apt-get when something is missing.
set -eu

PACKAGES="cmake ninja-build g++ clang clang-14 libclang-rt-14-dev pkg-config \
  libboost-dev libpugixml-dev libxxhash-dev libsodium-dev zlib1g-dev libzstd-dev \
  googletest libgtest-dev libgmock-dev qemu-utils \
  dpkg-dev lintian clang-format \
  libext2fs-dev ntfs-3g-dev e2fsprogs fdisk gdisk ntfs-3g bash-completion \
  nbdkit nbdkit-plugin-dev libnbd-bin lvm2 xfsprogs"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing="$missing $p"
  fi
done

if [ -z "$missing" ]; then
  exit 0
fi

echo "bootstrap: installing$missing"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $missing
