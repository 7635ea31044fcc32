#!/bin/sh
# Makes a boot image that starts on BIOS and UEFI: GRUB loads the loader stage with the
# kernel and the boot modules as multiboot2 modules.
# Before it builds anything it reads every boot module and stops, naming the file, when
# the kernel would not start it: more than 10 modules, a file with neither the program
# header ("NIMBEXEC1" and a NUL) nor the module kit's header ("NIMBMOD1"), a module kind
# the kernel does not know, a program larger than the kernel starts. --no-checks is for
# test images that carry such modules on purpose.
# Usage: mkiso.sh [--no-checks] OUT.iso LOADER.elf KERNEL.elf "LOADER SWITCHES" [MODULE...]
set -eu
. "${0%/*}/help.sh"
here=$(dirname "$0")
checks=yes
if [ "${1:-}" = "--no-checks" ]; then
    checks=no
    shift
fi
out=$1 loader=$2 kernel=$3 switches=$4
shift 4

fail() {
    echo "mkiso.sh: $*" >&2
    exit 1
}

# The limits come from the kernel's own headers, so that there is one number for each.
max_modules=$(sed -n 's/.*KINIT_MAX_MODULES = \([0-9]*\).*/\1/p' "$here/../include/kinit.h")
known_kinds=$(sed -n 's/.*NUM_TYPES = \([0-9]*\).*/\1/p' "$here/../modules/types/module.h")
program_limit=$(($(sed -n 's/.*IPROGS_MAX_IMAGE_SIZE = \(0x[0-9A-Fa-f]*\).*/\1/p' "$here/../include/proc/initProgs.h")))

check_module() {
    module=$1
    [ -f "$module" ] || fail "$module: no such file"
    size=$(wc -c < "$module")
    if [ "$(head -c 10 "$module" | od -An -c | tr -d ' ')" = 'NIMBEXEC1\0' ]; then
        [ "$size" -le "$program_limit" ] ||
            fail "$module: program image of $size bytes is larger than the $program_limit bytes the kernel starts"
        programs=$((programs + 1))
    elif [ "$(head -c 8 "$module")" = "NIMBMOD1" ]; then
        [ "$size" -ge 20 ] || fail "$module: module of $size bytes is shorter than its 20-byte header"
        kind=$(od -An -tu4 -j8 -N4 "$module" | tr -d ' ')
        [ "$kind" -lt "$known_kinds" ] ||
            fail "$module: unknown driver kind $kind (the kernel knows 0 screen, 1 interrupt controller, 2 USB)"
        [ "$kind" -ne 1 ] || timers=$((timers + 1))
    else
        fail "$module: neither a program header (NIMBEXEC1) nor a driver header (NIMBMOD1)"
    fi
}

programs=0 timers=0
if [ "$checks" = yes ]; then
    [ "$#" -le "$max_modules" ] ||
        fail "$out: $# boot modules, but the kernel takes at most $max_modules"
    for module in "$@"; do
        check_module "$module"
    done
    # Without an interrupt-controller module there is no timer tick, so no program runs.
    if [ "$programs" -gt 0 ] && [ "$timers" -eq 0 ]; then
        echo "mkiso.sh: warning: $out has programs but no interrupt-controller module; they will never run" >&2
    fi
fi

mkdir -p "$(dirname "$out")"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/boot/grub" "$root/boot/modules"
cp "$loader" "$root/boot/loader.elf"
cp "$kernel" "$root/boot/kernel.elf"

# Each module line names the file's path twice: GRUB hands the loader only the text after
# the path, and the loader reports its first word as the module's path.
modules=""
for module in "$@"; do
    name=$(basename "$module")
    # The same file may be listed more than once; two different files of one name may not.
    if [ -e "$root/boot/modules/$name" ] && ! cmp -s "$module" "$root/boot/modules/$name"; then
        echo "mkiso.sh: two different modules are named $name" >&2
        exit 1
    fi
    cp "$module" "$root/boot/modules/$name"
    modules="$modules    module2 /boot/modules/$name /boot/modules/$name
"
done

cat > "$root/boot/grub/grub.cfg" <<CFG
set timeout=0
set default=0
insmod all_video
serial --unit=0 --speed=38400
terminal_input console serial
terminal_output console
menuentry "Nimb" {
    multiboot2 /boot/loader.elf $switches
    module2 /boot/kernel.elf /boot/kernel.elf
$modules    boot
}
CFG

grub-mkrescue -o "$out" "$root" >/dev/null 2>&1 || {
    echo "grub-mkrescue failed for $out" >&2
    grub-mkrescue -o "$out" "$root"
    exit 1
}
