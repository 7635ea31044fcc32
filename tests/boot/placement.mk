# Placements drawn from seeds: the placement test kernel with the default image's modules,
# the loader told to put them anywhere the boot protocol allows (tests/boot/test_placement.py).
PLACEMENT_SEEDS := 1 7 12
BOOT_IMAGES += $(patsubst %,placement_seed_%,$(PLACEMENT_SEEDS))
$(foreach s,$(PLACEMENT_SEEDS),$(eval placement_seed_$(s)_KERNEL := $(BUILD)/ktest/placement.elf))
$(foreach s,$(PLACEMENT_SEEDS),$(eval placement_seed_$(s)_SWITCHES := place=$(s)))
$(foreach s,$(PLACEMENT_SEEDS),$(eval placement_seed_$(s)_MODULES = $$(DEFAULT_MODULES)))

# A 64 MiB program (over the kernel's limit) for a 128 MiB machine: in the loader's own
# placement, and in one that would have to copy it.
HUGE_PROGRAM := $(BUILD)/programs/test/huge.bin
$(HUGE_PROGRAM):
	@mkdir -p $(dir $@)
	printf 'NIMBEXEC1\000\022\020\000\000\000\000\000\000\353\376' > $@
	truncate -s 67108864 $@

BOOT_IMAGES += prog_huge prog_huge_seeded
prog_huge_KERNEL         := $(KERNEL)
prog_huge_MODULES        := $(DRIVER_MODULES) $(HUGE_PROGRAM) $(BUILD)/programs/hello.bin
prog_huge_CHECKS         := off
prog_huge_seeded_KERNEL   := $(KERNEL)
prog_huge_seeded_SWITCHES := place=1
prog_huge_seeded_MODULES  := $(DRIVER_MODULES) $(HUGE_PROGRAM) $(BUILD)/programs/hello.bin
prog_huge_seeded_CHECKS   := off
