# Nimb build. `make` builds the kernel, the loader stage and the default boot image;
# `make run` boots it in QEMU (BIOS), `make run-uefi` under OVMF, `make test` runs every test.

BUILD    := build
CXX      ?= g++
LD       := ld
PYTHON   := python3
JOBS     ?= $(shell nproc)

# Freestanding flags shared by the kernel, the loader stage, modules and user programs:
# no exceptions, no RTTI, no red zone, no SSE (CR4 leaves it disabled).
FREESTANDING := -std=c++20 -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables \
    -fno-stack-protector -fno-threadsafe-statics -fno-use-cxa-atexit -mno-red-zone -mgeneral-regs-only \
    -fno-pic -fno-pie -fno-tree-loop-distribute-patterns -O2 -g -Wall -Wextra
KCXXFLAGS := $(FREESTANDING) -mcmodel=kernel -Iinclude -I$(BUILD)/gen -MMD -MP
KASFLAGS  := -Iinclude -MMD -MP
KLDFLAGS  := -nostdlib -static -z max-page-size=0x1000 --no-dynamic-linker -T src/linker.ld

# Kernel sources: every .cpp and .S below src/, plus the generated font table.
KERNEL_SRCS := $(shell find src -name '*.cpp' -o -name '*.S' | sort)
KERNEL_OBJS := $(patsubst %,$(BUILD)/obj/%.o,$(KERNEL_SRCS) $(BUILD)/gen/font.cpp)
KERNEL      := $(BUILD)/kernel.elf

.PHONY: all setup run run-uefi debug test host-tests boot-tests bench clean
all: $(KERNEL) $(BUILD)/loader.elf $(BUILD)/iso/default.iso

setup:
	@sh tools/setup.sh

$(BUILD)/obj/%.cpp.o: %.cpp
	@mkdir -p $(dir $@)
	$(CXX) $(KCXXFLAGS) -c $< -o $@

$(BUILD)/obj/%.S.o: %.S
	@mkdir -p $(dir $@)
	$(CXX) $(KASFLAGS) -c $< -o $@

$(BUILD)/gen/font.cpp: tools/mkfont.py
	@mkdir -p $(dir $@)
	$(PYTHON) tools/mkfont.py $@

$(KERNEL): $(KERNEL_OBJS) src/linker.ld
	$(LD) $(KLDFLAGS) $(KERNEL_OBJS) -o $@

# Kernel test images: the kernel plus one runner from tests/kernel/, which overrides
# the start-up hook. The shipped kernel never contains a runner.
KTEST_NAMES := $(basename $(notdir $(wildcard tests/kernel/*.cpp)))
$(BUILD)/ktest/%.elf: $(KERNEL_OBJS) $(BUILD)/obj/tests/kernel/%.cpp.o src/linker.ld
	@mkdir -p $(dir $@)
	$(LD) $(KLDFLAGS) $(KERNEL_OBJS) $(BUILD)/obj/tests/kernel/$*.cpp.o -o $@

DEFAULT_MODULES :=
BOOT_IMAGES :=
-include loader/loader.mk
-include $(wildcard modules/*.mk)
-include $(wildcard programs/*.mk)
include $(wildcard tests/boot/*.mk)

# Boot images: one ISO per scenario (kernel, loader switches, boot modules).
# $(1) name, $(2) kernel ELF, $(3) loader switches, $(4) boot module files
define ISO_template
$(BUILD)/iso/$(1).iso: $(2) $(BUILD)/loader.elf $(4) tools/mkiso.sh
	@mkdir -p $(BUILD)/iso
	sh tools/mkiso.sh $$@ $(BUILD)/loader.elf $(2) "$(3)" $(4)
endef
$(eval $(call ISO_template,default,$(KERNEL),,$(DEFAULT_MODULES)))
$(foreach img,$(BOOT_IMAGES),$(eval $(call ISO_template,$(img),$($(img)_KERNEL),$($(img)_SWITCHES),$($(img)_MODULES))))
BOOT_ISOS := $(BUILD)/iso/default.iso $(patsubst %,$(BUILD)/iso/%.iso,$(BOOT_IMAGES))

QEMU_BASE := qemu-system-x86_64 -machine q35 -accel tcg -m 512M -no-reboot
QEMU_DISPLAY = $(if $(DISPLAY)$(WAYLAND_DISPLAY),,-display none)
OVMF_CODE := /usr/share/OVMF/OVMF_CODE_4M.fd
OVMF_VARS := /usr/share/OVMF/OVMF_VARS_4M.fd

run: setup
	@$(MAKE) -j$(JOBS) --no-print-directory all
	$(QEMU_BASE) $(QEMU_DISPLAY) -serial stdio -cdrom $(BUILD)/iso/default.iso

run-uefi: setup
	@$(MAKE) -j$(JOBS) --no-print-directory all
	cp $(OVMF_VARS) $(BUILD)/ovmf-vars.fd
	$(QEMU_BASE) $(QEMU_DISPLAY) -serial stdio \
	    -drive if=pflash,format=raw,readonly=on,file=$(OVMF_CODE) \
	    -drive if=pflash,format=raw,file=$(BUILD)/ovmf-vars.fd -cdrom $(BUILD)/iso/default.iso

debug: all
	@echo "In another terminal: gdb $(KERNEL) -ex 'target remote :1234'"
	$(QEMU_BASE) $(QEMU_DISPLAY) -serial stdio -s -S -cdrom $(BUILD)/iso/default.iso

# Host unit tests: each tests/host/*.mk adds a name to HOST_TESTS and lists its sources
# in <name>_SRCS; every test binary links GoogleTest.
HOST_CXXFLAGS := -std=c++20 -O1 -g -Wall -Wextra -DNIMB_HOST_TEST -Iinclude -I$(BUILD)/gen -Itests/host \
    -fsanitize=address,undefined -fno-omit-frame-pointer -MMD -MP
HOST_TESTS :=
include $(wildcard tests/host/*.mk)

$(BUILD)/host/obj/%.cpp.o: %.cpp
	@mkdir -p $(dir $@)
	$(CXX) $(HOST_CXXFLAGS) -c $< -o $@

define HOST_template
$(BUILD)/host/$(1): $(patsubst %,$(BUILD)/host/obj/%.o,$($(1)_SRCS))
	$(CXX) $(HOST_CXXFLAGS) $$^ -lgtest -lgtest_main -pthread -o $$@
endef
$(foreach t,$(HOST_TESTS),$(eval $(call HOST_template,$(t))))

test: setup
	@$(MAKE) -j$(JOBS) --no-print-directory all $(patsubst %,$(BUILD)/host/%,$(HOST_TESTS)) $(BOOT_ISOS)
	@$(PYTHON) tools/runtests.py --build $(BUILD) --host $(HOST_TESTS)

host-tests: $(patsubst %,$(BUILD)/host/%,$(HOST_TESTS))
	@$(PYTHON) tools/runtests.py --build $(BUILD) --only-host --host $(HOST_TESTS)

# Benchmarks (`make bench`, `make bench-peer`): tests/bench/*.mk.
include $(wildcard tests/bench/*.mk)

boot-tests: all $(BOOT_ISOS)
	@$(PYTHON) tools/runtests.py --build $(BUILD) --only-boot

clean:
	rm -rf $(BUILD)

-include $(shell find $(BUILD) -name '*.d' 2>/dev/null)
