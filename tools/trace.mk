# The traced build: every kernel source again with -DNIMB_TRACE, into build/trace/, so the
# shipped kernel and its images are never touched. `make trace IMAGE=NAME` boots the
# traced twin of a boot image, reads the kernel's trace ring out of the guest and draws
# the timeline (tools/nimbtrace.py); the traced benchmark images give `make bench` its
# tracing-on figures.
#   make trace IMAGE=default DURATION=3            stop 3 s after boot
#   make trace IMAGE=default UNTIL='threads: both done'   stop once that line is printed
DURATION  ?= 3
UNTIL     ?=
TRACE_OUT ?= $(BUILD)/trace/$(IMAGE)

# The plotting library comes from Debian's package, installed for Debian's own
# interpreter, whichever python3 comes first on PATH.
TRACE_PYTHON ?= $(if $(wildcard /usr/bin/python3),/usr/bin/python3,$(PYTHON))

TRACE_BUILD := $(BUILD)/trace
TRACE_KCXXFLAGS := $(KCXXFLAGS) -DNIMB_TRACE
TRACE_KASFLAGS := $(KASFLAGS) -DNIMB_TRACE
TRACE_KERNEL_OBJS := $(patsubst %,$(TRACE_BUILD)/obj/%.o,$(KERNEL_SRCS) $(BUILD)/gen/font.cpp)
TRACE_KERNEL := $(TRACE_BUILD)/kernel.elf

$(TRACE_BUILD)/obj/%.cpp.o: %.cpp
	@mkdir -p $(dir $@)
	$(CXX) $(TRACE_KCXXFLAGS) -c $< -o $@

# The test runners' own flags (the timer's values), as in the untraced build.
$(TRACE_BUILD)/obj/tests/kernel/%.cpp.o: TRACE_KCXXFLAGS += $(KTEST_CXXFLAGS)

$(TRACE_BUILD)/obj/%.S.o: %.S
	@mkdir -p $(dir $@)
	$(CXX) $(TRACE_KASFLAGS) -c $< -o $@

$(TRACE_KERNEL): $(TRACE_KERNEL_OBJS) src/linker.ld
	$(LD) $(KLDFLAGS) $(TRACE_KERNEL_OBJS) -o $@

$(TRACE_BUILD)/ktest/%.elf: $(TRACE_KERNEL_OBJS) $(TRACE_BUILD)/obj/tests/kernel/%.cpp.o src/linker.ld
	@mkdir -p $(dir $@)
	$(LD) $(KLDFLAGS) $(TRACE_KERNEL_OBJS) $(TRACE_BUILD)/obj/tests/kernel/$*.cpp.o -o $@

# The traced twin of every boot image: the same switches and modules, its kernel (the
# shipped one or a test runner) built traced.
trace_kernel_of = $(patsubst $(BUILD)/%,$(TRACE_BUILD)/%,$(ISO_KERNEL.$(1)))
define TRACE_ISO_template
$(TRACE_BUILD)/iso/$(1).iso: $(call trace_kernel_of,$(1)) $(BUILD)/loader.elf $(ISO_MODULES.$(1)) $(BUILD)/iso/$(1).list tools/mkiso.sh
	@mkdir -p $$(dir $$@)
	sh tools/mkiso.sh $(if $(filter off,$(ISO_CHECKS.$(1))),--no-checks) $$@ $(BUILD)/loader.elf $(call trace_kernel_of,$(1)) "$(ISO_SWITCHES.$(1))" $(ISO_MODULES.$(1))
endef
$(foreach img,default $(BOOT_IMAGES),$(eval $(call TRACE_ISO_template,$(img))))

.PHONY: trace
trace: setup
	$(RUN_IMAGE_CHECK)
	@$(MAKE) -j$(JOBS) --no-print-directory $(TRACE_BUILD)/iso/$(IMAGE).iso \
	    $(patsubst %.bin,%.elf,$(filter $(BUILD)/programs/%.bin,$(ISO_MODULES.$(IMAGE))))
	@$(TRACE_PYTHON) tools/nimbtrace.py record --iso $(TRACE_BUILD)/iso/$(IMAGE).iso \
	    --kernel $(call trace_kernel_of,$(IMAGE)) --mem $(MEM) --seconds $(DURATION) --until "$(UNTIL)" \
	    --qemu-flags "$(QEMUFLAGS)" --out $(TRACE_OUT) $(ISO_MODULES.$(IMAGE))

# What the trace tests' `make trace` runs boot, built before the tests start, so that
# cases running side by side never build the same files at once.
TRACE_TEST_IMAGES := default longput ufault_nullload
TRACE_TEST_NEEDS := $(patsubst %,$(TRACE_BUILD)/iso/%.iso,$(TRACE_TEST_IMAGES)) \
    $(foreach img,$(TRACE_TEST_IMAGES),$(patsubst %.bin,%.elf,$(filter $(BUILD)/programs/%.bin,$(ISO_MODULES.$(img)))))

# The benchmark kernel and images, traced.
TRACE_BENCH_KERNEL := $(BUILD)/bench/trace/kernel.elf
$(TRACE_BENCH_KERNEL): $(TRACE_KERNEL_OBJS) $(BENCH_KERNEL_OBJS) src/linker.ld
	@mkdir -p $(dir $@)
	$(LD) $(KLDFLAGS) -e Bench_KernelEntry $(TRACE_KERNEL_OBJS) $(BENCH_KERNEL_OBJS) -o $@
define TRACE_BENCH_ISO_template
$(BUILD)/bench/trace/$(1).iso: $(TRACE_BENCH_KERNEL) $(BUILD)/loader.elf $(DRIVER_MODULES) $(patsubst %,$(BUILD)/programs/%.bin,$($(1)_PROGRAMS)) tools/mkiso.sh
	sh tools/mkiso.sh $$@ $(BUILD)/loader.elf $(TRACE_BENCH_KERNEL) "" $(DRIVER_MODULES) $(patsubst %,$(BUILD)/programs/%.bin,$($(1)_PROGRAMS))
endef
$(foreach img,$(BENCH_IMAGES),$(eval $(call TRACE_BENCH_ISO_template,$(img))))
TRACE_BENCH_ISOS := $(patsubst %,$(BUILD)/bench/trace/%.iso,$(BENCH_IMAGES))
