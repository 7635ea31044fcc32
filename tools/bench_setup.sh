#!/bin/sh
# Installs what only `make bench-peer` needs: Debian's stock kernel to boot beside Nimb,
# cpio to pack its initramfs, and the static C library the initramfs program links with.
# It does nothing when all is in place; `make test` never calls it.
set -eu
. "${0%/*}/help.sh"
exec sh "$(dirname "$0")/setup.sh" --only linux-image-amd64 cpio libc6-dev
