# The long suites, booted by `make soak` (one line per suite): the hostile-call generator
# with a long seed, 2 x 10^5 ualloc/ufree pairs, 2 x 10^5 descriptor pairs, bursts of
# threads in seven processes at a time over several boots, and every kind of user fault
# at once. Each boot runs the soak_state kernel, which checks that nothing was left over.
SOAK_IMAGES := soak_fuzz soak_alloc soak_desc soak_burst
BOOT_IMAGES += $(SOAK_IMAGES)
SOAK_COPIES := $(BUILD)/soakmods

# Second and later instances of a program need a file name of their own: NAME-N.bin.
# $(1) program, $(2) instance number
define SOAK_COPY_template
$(SOAK_COPIES)/$(1)-$(2).bin: $(BUILD)/programs/$(1).bin
	@mkdir -p $$(dir $$@)
	cp $$< $$@
endef
$(eval $(call SOAK_COPY_template,allocsoak,2))
$(eval $(call SOAK_COPY_template,descloop,2))
$(foreach n,2 3 4 5 6 7,$(eval $(call SOAK_COPY_template,burst,$(n))))

soak_fuzz_KERNEL   := $(BUILD)/ktest/soak_state.elf
soak_fuzz_MODULES  := $(DRIVER_MODULES) $(BUILD)/programs/holder.bin $(BUILD)/programs/fuzzlong.bin
soak_alloc_KERNEL  := $(BUILD)/ktest/soak_state.elf
soak_alloc_MODULES := $(DRIVER_MODULES) $(BUILD)/programs/allocsoak.bin $(SOAK_COPIES)/allocsoak-2.bin \
    $(BUILD)/programs/walker.bin
soak_desc_KERNEL   := $(BUILD)/ktest/soak_state.elf
soak_desc_MODULES  := $(DRIVER_MODULES) $(BUILD)/programs/descloop.bin $(SOAK_COPIES)/descloop-2.bin \
    $(BUILD)/programs/walker.bin
soak_burst_KERNEL  := $(BUILD)/ktest/soak_state.elf
soak_burst_MODULES := $(DRIVER_MODULES) $(BUILD)/programs/burst.bin $(patsubst %,$(SOAK_COPIES)/burst-%.bin,2 3 4 5 6 7)

.PHONY: soak
soak: setup
	@$(MAKE) -j$(JOBS) --no-print-directory all $(patsubst %,$(BUILD)/iso/%.iso,$(SOAK_IMAGES) ufault_all)
	@NIMB_SOAK=1 $(PYTHON) tools/runtests.py --build $(BUILD) --only-boot --filter '^soak_'
