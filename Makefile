# Nimb build. `make` builds the kernel, the loader stage and the default boot image;
# `make run` boots it in QEMU (BIOS), `make run-uefi` under OVMF, `make test` runs every test.

# No built-in rules or variables: every rule the build uses is written here.
MAKEFLAGS += -rR

BUILD    := build
# CXX may come from the command line or the environment; make's own default is replaced
# (it goes with -R).
ifeq ($(filter-out undefined default,$(origin CXX)),)
CXX := g++
endif
ifeq ($(filter-out undefined default,$(origin CC)),)
CC := gcc
endif
LD       := ld
PYTHON   := python3
JOBS     ?= $(shell nproc)

# Run variables, set on the command line (the README has the table): the build never
# needs them. `make run IMAGE=conform MEM=1G HEADLESS=1`, `make test FILTER=echo`.
MEM        ?= 512M
QEMUFLAGS  ?=
HEADLESS   ?=
IMAGE      ?= default
SERIAL_LOG ?=
PLAIN_LOG  ?=
SCREENSHOT ?= $(BUILD)/screenshot.png
GDBPORT    ?= 1234
QMP        ?= $(BUILD)/qmp.sock
PROGRAM    ?=
MODULE     ?=
GDBFLAGS   ?=
FILTER     ?=
FIRMWARE   ?=
KEEP       ?=
QEMU_JOBS  ?=
HOST_TIMEOUT ?=

# Every C++ object of every part is built with these; a warning stops the build.
WARNINGS := -Wall -Wextra -Werror

# Freestanding flags shared by the kernel, the loader stage, modules and user programs:
# no exceptions, no RTTI, no red zone, no SSE (CR4 leaves it disabled). Without statement
# frontiers an address has one line in the debug information, so gdb shows the caller's
# line where a breakpoint stops, not that of a helper inlined there (the system calls).
# FREESTANDING_C is the same for C (programs may be written in C).
FREESTANDING_COMMON := -ffreestanding -fno-asynchronous-unwind-tables -fno-stack-protector -mno-red-zone \
    -mgeneral-regs-only -fno-pic -fno-pie -fno-tree-loop-distribute-patterns -O2 -g -gno-statement-frontiers \
    $(WARNINGS)
FREESTANDING := -std=c++20 -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit \
    $(FREESTANDING_COMMON)
FREESTANDING_C := -std=c17 $(FREESTANDING_COMMON)
# modules/types holds what the kernel shares with the boot modules (records, log levels).
KCXXFLAGS := $(FREESTANDING) -mcmodel=kernel -Iinclude -Imodules/types -I$(BUILD)/gen -MMD -MP
KASFLAGS  := -Iinclude -MMD -MP
KLDFLAGS  := -nostdlib -static -z max-page-size=0x1000 --no-dynamic-linker -T src/linker.ld

# Kernel sources: every .cpp and .S below src/, plus the generated font table.
KERNEL_SRCS := $(shell find src -name '*.cpp' -o -name '*.S' | sort)
KERNEL_OBJS := $(patsubst %,$(BUILD)/obj/%.o,$(KERNEL_SRCS) $(BUILD)/gen/font.cpp)
KERNEL      := $(BUILD)/kernel.elf

.PHONY: all setup run run-uefi debug gdb screenshot test host-tests boot-tests bench trace format clean
all: $(KERNEL) $(BUILD)/loader.elf $(BUILD)/iso/default.iso

setup:
	@sh tools/setup.sh

format: setup
	@sh tools/format.sh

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
# Runners that start the tick themselves program it as the interrupt-controller module does.
KTEST_CXXFLAGS := -Imodules/hardint
$(BUILD)/obj/tests/kernel/%.cpp.o: KCXXFLAGS += $(KTEST_CXXFLAGS)
$(BUILD)/ktest/%.elf: $(KERNEL_OBJS) $(BUILD)/obj/tests/kernel/%.cpp.o src/linker.ld
	@mkdir -p $(dir $@)
	$(LD) $(KLDFLAGS) $(KERNEL_OBJS) $(BUILD)/obj/tests/kernel/$*.cpp.o -o $@

DEFAULT_MODULES :=
BOOT_IMAGES :=
include loader/loader.mk
include $(wildcard modules/*.mk)
include $(wildcard programs/*.mk)
include $(wildcard tests/boot/*.mk)

# Boot images: one ISO per scenario (kernel, loader switches, boot modules). Each image
# also depends on a list file, build/iso/NAME.list, holding its kernel, switches and module
# list; it is rewritten (while the makefiles are read) only when they change, so editing
# SHIPPED_PROGRAMS or a NAME_MODULES line rebuilds exactly the images it concerns.
# The image maker refuses modules the kernel would not start; an image that carries such
# modules on purpose sets NAME_CHECKS := off.
# $(1) name, $(2) kernel ELF, $(3) loader switches, $(4) boot module files, $(5) checks
define ISO_template
ISO_KERNEL.$(1) := $(2)
ISO_MODULES.$(1) := $(4)
ISO_SWITCHES.$(1) := $(3)
ISO_CHECKS.$(1) := $(5)
ISO_LIST_TEXT.$(1) := kernel=$(2) switches=$(strip $(3)) checks=$(5) modules=$(strip $(4))
$(BUILD)/iso/$(1).iso: $(2) $(BUILD)/loader.elf $(4) $(BUILD)/iso/$(1).list tools/mkiso.sh
	sh tools/mkiso.sh $(if $(filter off,$(5)),--no-checks) $$@ $(BUILD)/loader.elf $(2) "$(3)" $(4)
endef
$(eval $(call ISO_template,default,$(KERNEL),,$(DEFAULT_MODULES),on))
$(foreach img,$(BOOT_IMAGES),$(eval $(call ISO_template,$(img),$($(img)_KERNEL),$($(img)_SWITCHES),$($(img)_MODULES),$(or $($(img)_CHECKS),on))))
BOOT_ISOS := $(BUILD)/iso/default.iso $(patsubst %,$(BUILD)/iso/%.iso,$(BOOT_IMAGES))

# The lists, brought up to date by one small script each time the makefiles are read.
define NEWLINE


endef
ISO_LIST_LINES := $(BUILD)/iso/.lists.$(shell echo $$PPID)
$(shell mkdir -p $(BUILD)/iso)
$(file >$(ISO_LIST_LINES),$(foreach img,default $(BOOT_IMAGES),$(img) $(ISO_LIST_TEXT.$(img))$(NEWLINE)))
$(shell sh tools/imagelists.sh $(ISO_LIST_LINES) $(BUILD)/iso)

# Running an image: tools/run.py builds QEMU's command line from the run variables,
# chooses a window or the terminal, and says how to quit and how to type.
RUN_IMAGE_CHECK = $(if $(filter $(IMAGE),default $(BOOT_IMAGES)),,$(error IMAGE=$(IMAGE) names no boot image; see BOOT_IMAGES in tests/boot/*.mk))
RUN_ARGS = --build $(BUILD) --iso $(BUILD)/iso/$(IMAGE).iso --mem $(MEM) --headless "$(HEADLESS)" \
    --serial-log "$(SERIAL_LOG)" --plain-log "$(PLAIN_LOG)" --qemu-flags "$(QEMUFLAGS)" --qmp $(QMP)

run: setup
	$(RUN_IMAGE_CHECK)
	@$(MAKE) -j$(JOBS) --no-print-directory all $(BUILD)/iso/$(IMAGE).iso
	@$(PYTHON) tools/run.py $(RUN_ARGS) --firmware bios

run-uefi: setup
	$(RUN_IMAGE_CHECK)
	@$(MAKE) -j$(JOBS) --no-print-directory all $(BUILD)/iso/$(IMAGE).iso
	@$(PYTHON) tools/run.py $(RUN_ARGS) --firmware uefi

# `make debug` boots halted under QEMU's gdb stub at GDBPORT; `make gdb` (in a second
# terminal) attaches with the kernel's symbols, and with PROGRAM=name or MODULE=name also
# that image's symbols and a breakpoint command that stops only in it (tools/gdbscript.py).
debug: setup
	$(RUN_IMAGE_CHECK)
	@$(MAKE) -j$(JOBS) --no-print-directory all $(BUILD)/iso/$(IMAGE).iso
	@$(PYTHON) tools/run.py $(RUN_ARGS) --firmware $(or $(FIRMWARE),bios) --gdb $(GDBPORT)

# An unknown PROGRAM= or MODULE= names the images that carry it; without a stub on
# GDBPORT it says to start `make debug` first, before gdb would wait for one.
GDB_NAME = $(or $(PROGRAM),$(MODULE))
GDB_ARGS = --port $(GDBPORT) --program "$(PROGRAM)" --module "$(MODULE)" --image $(IMAGE) \
    --images-with "$(if $(GDB_NAME),$(GDB_IMAGES_WITH))" $(ISO_MODULES.$(IMAGE))
GDB_IMAGES_WITH = $(foreach img,default $(BOOT_IMAGES),$(if $(filter %/$(GDB_NAME).bin,$(ISO_MODULES.$(img))),$(img)))
gdb: setup
	$(RUN_IMAGE_CHECK)
	@$(PYTHON) tools/gdbscript.py --check $(GDB_ARGS)
	@$(MAKE) -j$(JOBS) --no-print-directory $(ISO_KERNEL.$(IMAGE)) $(ISO_MODULES.$(IMAGE)) \
	    $(patsubst %.bin,%.elf,$(filter $(BUILD)/programs/%.bin $(BUILD)/modules/%.bin,$(ISO_MODULES.$(IMAGE))))
	@mkdir -p $(BUILD)/gdb
	@$(PYTHON) tools/gdbscript.py --out $(BUILD)/gdb/$(IMAGE).gdb --kernel $(ISO_KERNEL.$(IMAGE)) $(GDB_ARGS)
	gdb -q -x $(BUILD)/gdb/$(IMAGE).gdb $(GDBFLAGS)

# `make screenshot` saves the screen of the machine a `make run` (or `make debug`) runs,
# reached through its QMP socket, as SCREENSHOT (a PNG).
screenshot:
	@$(PYTHON) tools/screenshot.py --qmp $(QMP) $(SCREENSHOT)

# Host unit tests: each tests/host/*.mk adds a name to HOST_TESTS and lists its sources
# in <name>_SRCS; every test binary links GoogleTest.
HOST_CXXFLAGS := -std=c++20 -O1 -g $(WARNINGS) -DNIMB_HOST_TEST -Iinclude -Imodules/types -I$(BUILD)/gen -Itests/host \
    -fsanitize=address,undefined -fno-omit-frame-pointer -MMD -MP
HOST_TESTS :=
include $(wildcard tests/host/*.mk)

$(BUILD)/host/obj/%.cpp.o: %.cpp
	@mkdir -p $(dir $@)
	$(CXX) $(HOST_CXXFLAGS) -c $< -o $@

define HOST_template
$(BUILD)/host/$(1): $(patsubst %,$(BUILD)/host/obj/%.o,$($(1)_SRCS))
	$(CXX) $$(HOST_CXXFLAGS) $$^ -lgtest -lgtest_main -pthread -o $$@
endef
$(foreach t,$(HOST_TESTS),$(eval $(call HOST_template,$(t))))

# FILTER= runs the boot cases and host test binaries whose names match it (a regular
# expression) and builds only what those boot; FIRMWARE=bios or uefi keeps one firmware.
# QEMU_JOBS=N caps the machines at once, HOST_TIMEOUT=S each host test binary's seconds.
TEST_ARGS = --build $(BUILD) --host $(HOST_TESTS) --filter "$(FILTER)" --firmware "$(FIRMWARE)" \
    --qemu-flags "$(QEMUFLAGS)" $(if $(KEEP),--keep) $(if $(QEMU_JOBS),--jobs $(QEMU_JOBS)) \
    $(if $(HOST_TIMEOUT),--host-timeout $(HOST_TIMEOUT))
# The layout check comes first: a change that is not laid out as .clang-format says fails
# the run at once, with the files named (`make format` lays them out).
test: setup
	@sh tools/format.sh --check
	@$(MAKE) -j$(JOBS) --no-print-directory all $(TRACE_TEST_NEEDS) \
	    $$($(PYTHON) tools/runtests.py $(TEST_ARGS) --needs --images default $(BOOT_IMAGES))
	@$(PYTHON) tools/runtests.py $(TEST_ARGS)

host-tests: $(patsubst %,$(BUILD)/host/%,$(HOST_TESTS))
	@$(PYTHON) tools/runtests.py $(TEST_ARGS) --only-host

# Benchmarks (`make bench`, `make bench-peer`): tests/bench/*.mk.
include $(wildcard tests/bench/*.mk)
# The traced build, `make trace` and the traced benchmark images: tools/trace.mk.
include tools/trace.mk

boot-tests: all $(BOOT_ISOS) $(TRACE_TEST_NEEDS)
	@$(PYTHON) tools/runtests.py $(TEST_ARGS) --only-boot

clean:
	rm -rf $(BUILD)

# Every file the build makes is kept, those between the steps of a pattern chain (the
# kernel test runners' objects, the .elf files gdb reads) included, so that a second
# `make` or `make test` finds nothing to do. A kept file that is deleted by hand is made
# again when it is asked for, or when what is built from it is out of date.
.SECONDARY:

-include $(shell find $(BUILD) -name '*.d' 2>/dev/null)
