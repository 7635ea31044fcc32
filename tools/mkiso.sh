#!/bin/sh
# Makes a boot image that starts on BIOS and UEFI: GRUB loads the loader stage with the
# kernel and the boot modules as multiboot2 modules.
# Usage: mkiso.sh OUT.iso LOADER.elf KERNEL.elf "LOADER SWITCHES" [MODULE...]
set -eu
out=$1 loader=$2 kernel=$3 switches=$4
shift 4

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
