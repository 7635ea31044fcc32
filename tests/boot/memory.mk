# Memory set-up: a kernel that saves the loader's memory map before set-up and checks the
# records, the first allocation and the page stack afterwards.
BOOT_IMAGES += memory
memory_KERNEL := $(BUILD)/ktest/memory.elf
# As a real Limine loader places things: the kernel near the top of RAM at an address that
# is not 2 MiB aligned. With modules, they lie right below the kernel, between it and the
# page-table region, which must still be found free.
BOOT_IMAGES += memory_kernel_high kernel_high_modules
memory_kernel_high_KERNEL   := $(BUILD)/ktest/memory.elf
memory_kernel_high_SWITCHES := kernel-high
kernel_high_modules_KERNEL   := $(KERNEL)
kernel_high_modules_SWITCHES := kernel-high
kernel_high_modules_MODULES  := $(DEFAULT_MODULES)
