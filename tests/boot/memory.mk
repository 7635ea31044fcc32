# Memory set-up: a kernel that saves the loader's memory map before set-up and checks the
# records, the first allocation and the page stack afterwards.
BOOT_IMAGES += memory
memory_KERNEL := $(BUILD)/ktest/memory.elf
# As a real Limine loader places things: the kernel near the top of RAM at an address that
# is not 2 MiB aligned. With modules, they lie right below the kernel and, on BIOS, reach
# into the place the page-table region is tried first, so set-up has to find another.
BOOT_IMAGES += memory_kernel_high kernel_high_modules
memory_kernel_high_KERNEL   := $(BUILD)/ktest/memory.elf
memory_kernel_high_SWITCHES := kernel-high
kernel_high_modules_KERNEL   := $(KERNEL)
kernel_high_modules_SWITCHES := kernel-high
kernel_high_modules_MODULES  := $(DEFAULT_MODULES)
# Where a loader may put things. A kernel that checks the modules' contents and the fixed
# regions, with the default image's modules, under each placement: the loader stage's own,
# a real Limine loader's (modules right below the kernel), and a real loader's on a
# machine with memory above 4 GiB (modules at its top). It then boots on as usual.
BOOT_IMAGES += placement placement_real placement_real_top
placement_KERNEL  := $(BUILD)/ktest/placement.elf
placement_MODULES = $(DEFAULT_MODULES)
placement_real_KERNEL    := $(BUILD)/ktest/placement.elf
placement_real_SWITCHES  := kernel-high
placement_real_MODULES   = $(DEFAULT_MODULES)
placement_real_top_KERNEL   := $(BUILD)/ktest/placement.elf
placement_real_top_SWITCHES := kernel-high-top
placement_real_top_MODULES  = $(DEFAULT_MODULES)
# The program test images under a real loader's placement.
BOOT_IMAGES += conform_real interleave_real hostile_real exit_state_real
conform_real_KERNEL      = $(conform_KERNEL)
conform_real_MODULES     = $(conform_MODULES)
conform_real_SWITCHES    := kernel-high
interleave_real_KERNEL   = $(interleave_KERNEL)
interleave_real_MODULES  = $(interleave_MODULES)
interleave_real_SWITCHES := kernel-high
hostile_real_KERNEL      = $(hostile_KERNEL)
hostile_real_MODULES     = $(hostile_MODULES)
hostile_real_SWITCHES    := kernel-high
exit_state_real_KERNEL   = $(exit_state_KERNEL)
exit_state_real_MODULES  = $(exit_state_MODULES)
exit_state_real_SWITCHES := kernel-high
# A memory map of 600 entries, usable memory cut into single pages.
BOOT_IMAGES += memory_long_map
memory_long_map_KERNEL   := $(BUILD)/ktest/memory.elf
memory_long_map_SWITCHES := split-memmap
