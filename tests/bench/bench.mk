# Benchmarks print figures next to a reference measured in the same run; they check no
# limit and are not part of `make test`.
#   make bench       the console on the host, then Nimb guests in QEMU (tools/bench.py)
#   make bench-peer  the same guest loops on Debian's stock Linux kernel, and the ratios
# Built without sanitizers.
BENCH_CXXFLAGS := -std=c++20 -O2 -DNIMB_HOST_TEST -Iinclude -Imodules/types -I$(BUILD)/gen -Itests/host
CONSOLE_BENCH_SRCS := tests/bench/console_bench.cpp src/console.cpp src/consoleBatch.cpp src/terminal.cpp src/utils.cpp $(BUILD)/gen/font.cpp \
    tests/host/fakes/fake_serial.cpp tests/host/fakes/test_screen.cpp tests/host/fakes/fake_cpu.cpp \
    tests/host/fakes/sched_sleep_fake.cpp
$(BUILD)/bench/console: $(CONSOLE_BENCH_SRCS)
	@mkdir -p $(dir $@)
	$(CXX) $(BENCH_CXXFLAGS) $^ -o $@

# The benchmark kernel: the shipped kernel plus tests/kernel/bench.cpp, entered through
# a routine that reads the time-stamp counter first.
BENCH_KERNEL := $(BUILD)/bench/kernel.elf
BENCH_KERNEL_OBJS := $(BUILD)/obj/tests/kernel/bench.cpp.o $(BUILD)/obj/tests/bench/bench_entry.S.o
$(BENCH_KERNEL): $(KERNEL_OBJS) $(BENCH_KERNEL_OBJS) src/linker.ld
	@mkdir -p $(dir $@)
	$(LD) $(KLDFLAGS) -e Bench_KernelEntry $(KERNEL_OBJS) $(BENCH_KERNEL_OBJS) -o $@

# One boot image per run of tools/bench.py: the driver modules and the programs of the run.
BENCH_IMAGES := bench_boot bench_core bench_switch bench_tick bench_latency
bench_boot_PROGRAMS   := benchterm
bench_core_PROGRAMS   := benchcore
bench_tick_PROGRAMS   := benchtick
bench_switch_PROGRAMS := benchswitch benchpartner
bench_latency_PROGRAMS := benchheavy benchpacer benchleaver benchfaulter
# benchleaver ends by exit; built again to end by a fault.
$(eval $(call PROGRAM_VARIANT_template,benchfaulter,benchleaver,-DBENCH_LEAVE_BY_FAULT=1))
define BENCH_ISO_template
$(BUILD)/bench/$(1).iso: $(BENCH_KERNEL) $(BUILD)/loader.elf $(DRIVER_MODULES) $(patsubst %,$(BUILD)/programs/%.bin,$($(1)_PROGRAMS)) tools/mkiso.sh
	sh tools/mkiso.sh $$@ $(BUILD)/loader.elf $(BENCH_KERNEL) "" $(DRIVER_MODULES) $(patsubst %,$(BUILD)/programs/%.bin,$($(1)_PROGRAMS))
endef
$(foreach img,$(BENCH_IMAGES),$(eval $(call BENCH_ISO_template,$(img))))
BENCH_ISOS := $(patsubst %,$(BUILD)/bench/%.iso,$(BENCH_IMAGES))

# The Linux peer: a static program of our own as /init in an initramfs.
BENCH_PEER_INIT := $(BUILD)/bench/peer/init
$(BENCH_PEER_INIT): tests/bench/peer.cpp
	@mkdir -p $(dir $@)
	$(CXX) -std=c++20 -O2 -Wall -Wextra -static -pthread $< -o $@
# Written under a name of its own and renamed, so that a failed step never leaves an
# image that make would take as up to date.
CPIO ?= cpio
$(BUILD)/bench/peer.cpio: $(BENCH_PEER_INIT)
	@command -v $(CPIO) >/dev/null || { echo "bench-peer: $(CPIO) is missing; sh tools/bench_setup.sh installs it" >&2; exit 1; }
	rm -f $@.part
	cd $(dir $<) && echo init | $(CPIO) --quiet -o -H newc > $(abspath $@).part || { rm -f $(abspath $@).part; exit 1; }
	test -s $@.part || { rm -f $@.part; echo "bench-peer: $(CPIO) made an empty image" >&2; exit 1; }
	mv -f $@.part $@

.PHONY: bench bench-peer bench-setup
bench: setup
	@$(MAKE) -j$(JOBS) --no-print-directory $(BUILD)/bench/console $(BENCH_ISOS) $(TRACE_BENCH_ISOS)
	@$(BUILD)/bench/console
	@$(PYTHON) tools/bench.py --build $(BUILD)

bench-setup:
	@sh tools/bench_setup.sh

bench-peer: setup bench-setup
	@$(MAKE) -j$(JOBS) --no-print-directory $(BUILD)/bench/peer.cpio $(BENCH_ISOS)
	@$(PYTHON) tools/bench.py --build $(BUILD) --peer
