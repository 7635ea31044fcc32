#!/bin/sh
# Installs what building and testing Nimb needs, from Debian packages, when it is missing.
# `make run` and `make test` call this first; it does nothing when all is in place.
# Usage: setup.sh [--only PACKAGE...]  (--only: those packages instead, e.g. for benchmarks)
set -eu
. "${0%/*}/help.sh"

packages="g++ gdb binutils python3 qemu-system-x86 qemu-system-gui ovmf grub-pc-bin grub-efi-amd64-bin grub-common xorriso mtools libgtest-dev console-setup-linux python3-matplotlib clang-format-14"
if [ "${1:-}" = "--only" ]; then
    shift
    packages="$*"
fi

missing=""
for p in $packages; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0

echo "setup: installing missing Debian packages:$missing"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || { echo "setup: run as root or install sudo" >&2; exit 1; }
    sudo=sudo
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends $missing
echo "setup: done"
