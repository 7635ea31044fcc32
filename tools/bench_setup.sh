#!/bin/sh
# Installs what only `make bench-peer` needs: Debian's stock kernel to boot beside Nimb,
# cpio to pack its initramfs, and the static C library the initramfs program links with.
# It does nothing when all is in place; `make test` never calls it.
set -eu

packages="linux-image-amd64 cpio libc6-dev"

missing=""
for p in $packages; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0

echo "bench setup: installing missing Debian packages:$missing"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || { echo "bench setup: run as root or install sudo" >&2; exit 1; }
    sudo=sudo
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends $missing
echo "bench setup: done"
