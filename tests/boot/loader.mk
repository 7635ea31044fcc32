# The loader stage's hand-over, checked by a kernel of its own (tests/loader/handover.*)
# with two boot modules, in the default placement and in the kernel-high one.
HANDOVER_OBJS := $(BUILD)/obj/tests/loader/handover.cpp.o $(BUILD)/obj/tests/loader/handover.S.o
$(BUILD)/loader/handover.elf: $(HANDOVER_OBJS) tests/loader/handover.ld
	$(LD) -nostdlib -static -z max-page-size=0x1000 --no-dynamic-linker -T tests/loader/handover.ld $(HANDOVER_OBJS) -o $@

BOOT_IMAGES += loader_handover loader_handover_high
loader_handover_KERNEL       := $(BUILD)/loader/handover.elf
loader_handover_MODULES      := tests/loader/module_a.txt tests/loader/module_b.txt
loader_handover_high_KERNEL   := $(BUILD)/loader/handover.elf
loader_handover_high_SWITCHES := kernel-high
loader_handover_high_MODULES  := tests/loader/module_a.txt tests/loader/module_b.txt

# A "kernel" that is not linked in the top 2 GiB (the loader stage itself): the loader
# says why on both outputs and halts.
BOOT_IMAGES += loader_low_kernel
loader_low_kernel_KERNEL := $(BUILD)/loader.elf

# Thirteen modules of 2 MiB on a small machine: GRUB puts them where the kernel must go,
# and the loader has to move them out of the way.
BIG_MODULES := $(foreach i,01 02 03 04 05 06 07 08 09 10 11 12 13,$(BUILD)/loader/big/big$(i).bin)
$(BUILD)/loader/big/big%.bin:
	@mkdir -p $(dir $@)
	$(PYTHON) -c "import sys; n = int(sys.argv[2]); page = bytes((k * 131 + n * 17) & 255 for k in range(4096)); \
	    open(sys.argv[1], 'wb').write(b''.join(bytes([p & 255, n]) + page[2:] for p in range(512)))" $@ $*
BOOT_IMAGES += loader_move_modules
loader_move_modules_KERNEL  := $(BUILD)/loader/handover.elf
loader_move_modules_MODULES := $(BIG_MODULES)

# The EFI system table address as a loader of base revision 2 hands it over.
BOOT_IMAGES += bootinfo_efi_hhdm
bootinfo_efi_hhdm_KERNEL   := $(BUILD)/ktest/bootinfo.elf
bootinfo_efi_hhdm_SWITCHES := efi-hhdm
