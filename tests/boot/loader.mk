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
