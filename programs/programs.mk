# User programs. Every directory below programs/ (but kit/) is one program,
# build/programs/NAME.bin, made of its .cpp, .c and .S files and linked with the kit:
# header first, run at 0x1000, the flat file is the image. `make programs` builds them all.
PROGRAM_NAMES := $(filter-out kit,$(patsubst programs/%/,%,$(wildcard programs/*/)))
# include/ gives the kit what it shares with the kernel: the call numbers and the formatting engine.
PROGRAM_CXXFLAGS := $(FREESTANDING) -mcmodel=small -Iprograms/kit -Iinclude -MMD -MP
PROGRAM_CFLAGS := $(FREESTANDING_C) -mcmodel=small -Iprograms/kit -Iinclude -MMD -MP
PROGRAM_LDFLAGS := -nostdlib -static -z max-page-size=0x1000 --no-dynamic-linker --no-warn-rwx-segments \
    -T programs/kit/program.ld
# The start-up code and the calls' support go into every program; the library (strings,
# the heap, snprintf) is an archive, so a program carries only the parts it uses.
# snprintf is the kernel's own formatting engine (src/printf.cpp), built for programs.
PROGRAM_KIT_OBJS := $(BUILD)/progobj/kit/start.S.o $(BUILD)/progobj/kit/kit.cpp.o
PROGRAM_KIT_LIB := $(BUILD)/progobj/kit/libkit.a
PROGRAM_KIT_LIB_OBJS := $(patsubst %,$(BUILD)/progobj/kit/%.cpp.o,kitstring kitalloc kitformat printf)

$(BUILD)/progobj/%.cpp.o: programs/%.cpp
	@mkdir -p $(dir $@)
	$(CXX) $(PROGRAM_CXXFLAGS) -c $< -o $@

$(BUILD)/progobj/%.c.o: programs/%.c
	@mkdir -p $(dir $@)
	$(CC) $(PROGRAM_CFLAGS) -c $< -o $@

$(BUILD)/progobj/kit/printf.cpp.o: src/printf.cpp
	@mkdir -p $(dir $@)
	$(CXX) $(PROGRAM_CXXFLAGS) -c $< -o $@

$(PROGRAM_KIT_LIB): $(PROGRAM_KIT_LIB_OBJS)
	rm -f $@
	ar rcs $@ $^

$(BUILD)/progobj/%.S.o: programs/%.S
	@mkdir -p $(dir $@)
	$(CXX) -MMD -MP -c $< -o $@

# $(1) program name, $(2) its sources. The kit's start-up code comes first.
define PROGRAM_template
$(BUILD)/programs/$(1).elf: $(PROGRAM_KIT_OBJS) $(patsubst programs/%,$(BUILD)/progobj/%.o,$(2)) $(PROGRAM_KIT_LIB) \
    programs/kit/program.ld
	@mkdir -p $$(dir $$@)
	$(LD) $(PROGRAM_LDFLAGS) $$(filter %.o,$$^) $(PROGRAM_KIT_LIB) -o $$@
endef
$(foreach p,$(PROGRAM_NAMES),$(eval $(call PROGRAM_template,$(p),$(wildcard programs/$(p)/*.cpp programs/$(p)/*.c programs/$(p)/*.S))))

# A variant: program $(2)'s sources built again with the defines $(3) (-DNAME=VALUE ...),
# as build/programs/$(1).bin. Test images use it for one fixture in several settings.
define PROGRAM_VARIANT_template
$(BUILD)/progobj/variants/$(1)/%.cpp.o: programs/$(2)/%.cpp
	@mkdir -p $$(dir $$@)
	$(CXX) $(PROGRAM_CXXFLAGS) $(3) -c $$< -o $$@
$(BUILD)/progobj/variants/$(1)/%.S.o: programs/$(2)/%.S
	@mkdir -p $$(dir $$@)
	$(CXX) -MMD -MP $(3) -c $$< -o $$@
$(BUILD)/programs/$(1).elf: $(PROGRAM_KIT_OBJS) $(patsubst programs/$(2)/%,$(BUILD)/progobj/variants/$(1)/%.o,$(wildcard programs/$(2)/*.cpp programs/$(2)/*.S)) \
    $(PROGRAM_KIT_LIB) programs/kit/program.ld
	@mkdir -p $$(dir $$@)
	$(LD) $(PROGRAM_LDFLAGS) $$(filter %.o,$$^) $(PROGRAM_KIT_LIB) -o $$@
endef

$(BUILD)/programs/%.bin: $(BUILD)/programs/%.elf
	objcopy -O binary $< $@

PROGRAM_IMAGES := $(patsubst %,$(BUILD)/programs/%.bin,$(PROGRAM_NAMES))
.PHONY: programs
programs: $(PROGRAM_IMAGES)

# The programs the default boot image starts.
SHIPPED_PROGRAMS := hello echo threads
DEFAULT_MODULES += $(patsubst %,$(BUILD)/programs/%.bin,$(SHIPPED_PROGRAMS))
