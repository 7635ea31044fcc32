# User programs. Every directory below programs/ (but kit/) is a program that ships, every
# directory below tests/programs/ a fixture of the tests and benchmarks. Each is one
# program, build/programs/NAME.bin, made of its .cpp, .c and .S files and linked with the
# kit: header first, run at 0x1000, the flat file is the image. `make programs` builds them
# all. PROGRAM_DIR.NAME is where a program's sources are.
PROGRAM_DIRS := programs tests/programs
PROGRAMS_IN = $(patsubst $(1)/%/,%,$(wildcard $(1)/*/))
$(foreach d,$(PROGRAM_DIRS),$(foreach p,$(call PROGRAMS_IN,$(d)),$(eval PROGRAM_DIR.$(p) := $(d)/$(p))))
PROGRAM_NAMES := $(filter-out kit,$(foreach d,$(PROGRAM_DIRS),$(call PROGRAMS_IN,$(d))))
# include/ gives the kit what it shares with the kernel: the call numbers and the formatting engine.
PROGRAM_CXXFLAGS := $(FREESTANDING) -mcmodel=small -Iprograms/kit -Iinclude -MMD -MP
PROGRAM_CFLAGS := $(FREESTANDING_C) -mcmodel=small -Iprograms/kit -Iinclude -MMD -MP
PROGRAM_LDFLAGS := -nostdlib -static -z max-page-size=0x1000 --no-dynamic-linker --no-warn-rwx-segments \
    -T programs/kit/program.ld
# The start-up code and the calls' support go into every program; the library (strings,
# the heap, snprintf) is an archive, so a program carries only the parts it uses.
# snprintf is the kernel's own formatting engine (src/printf.cpp), built for programs.
PROGRAM_KIT_OBJS := $(BUILD)/progobj/programs/kit/start.S.o $(BUILD)/progobj/programs/kit/kit.cpp.o
PROGRAM_KIT_LIB := $(BUILD)/progobj/programs/kit/libkit.a
PROGRAM_KIT_LIB_OBJS := $(patsubst %,$(BUILD)/progobj/programs/kit/%.cpp.o,kitstring kitalloc kitformat printf)

# Objects go to build/progobj/ under the same path as their sources, so that a program
# that moves between the two places leaves no dependency file behind that names its old
# sources.
define PROGRAM_OBJ_template
$(BUILD)/progobj/$(1)%.cpp.o: $(1)%.cpp
	@mkdir -p $$(dir $$@)
	$$(CXX) $$(PROGRAM_CXXFLAGS) -c $$< -o $$@

$(BUILD)/progobj/$(1)%.c.o: $(1)%.c
	@mkdir -p $$(dir $$@)
	$$(CC) $$(PROGRAM_CFLAGS) -c $$< -o $$@

$(BUILD)/progobj/$(1)%.S.o: $(1)%.S
	@mkdir -p $$(dir $$@)
	$$(CXX) -MMD -MP -c $$< -o $$@
endef
$(foreach d,$(PROGRAM_DIRS),$(eval $(call PROGRAM_OBJ_template,$(d)/)))

$(BUILD)/progobj/programs/kit/printf.cpp.o: src/printf.cpp
	@mkdir -p $(dir $@)
	$(CXX) $(PROGRAM_CXXFLAGS) -c $< -o $@

$(PROGRAM_KIT_LIB): $(PROGRAM_KIT_LIB_OBJS)
	rm -f $@
	ar rcs $@ $^

# $(1) program name, $(2) its sources. The kit's start-up code comes first.
define PROGRAM_template
$(BUILD)/programs/$(1).elf: $(PROGRAM_KIT_OBJS) $(patsubst %,$(BUILD)/progobj/%.o,$(2)) \
    $(PROGRAM_KIT_LIB) programs/kit/program.ld
	@mkdir -p $$(dir $$@)
	$(LD) $(PROGRAM_LDFLAGS) $$(filter %.o,$$^) $(PROGRAM_KIT_LIB) -o $$@
endef
PROGRAM_SOURCES = $(wildcard $(patsubst %,$(PROGRAM_DIR.$(1))/*.%,cpp c S))
$(foreach p,$(PROGRAM_NAMES),$(eval $(call PROGRAM_template,$(p),$(call PROGRAM_SOURCES,$(p)))))

# A variant: program $(2)'s sources (programs/ or tests/programs/) built again with the
# defines $(3) (-DNAME=VALUE ...), as build/programs/$(1).bin. Test images use it for one fixture in several settings.
define PROGRAM_VARIANT_template
$(BUILD)/progobj/variants/$(1)/$(PROGRAM_DIR.$(2))/%.cpp.o: $(PROGRAM_DIR.$(2))/%.cpp
	@mkdir -p $$(dir $$@)
	$(CXX) $(PROGRAM_CXXFLAGS) $(3) -c $$< -o $$@
$(BUILD)/progobj/variants/$(1)/$(PROGRAM_DIR.$(2))/%.c.o: $(PROGRAM_DIR.$(2))/%.c
	@mkdir -p $$(dir $$@)
	$(CC) $(PROGRAM_CFLAGS) $(3) -c $$< -o $$@
$(BUILD)/progobj/variants/$(1)/$(PROGRAM_DIR.$(2))/%.S.o: $(PROGRAM_DIR.$(2))/%.S
	@mkdir -p $$(dir $$@)
	$(CXX) -MMD -MP $(3) -c $$< -o $$@
$(BUILD)/programs/$(1).elf: $(PROGRAM_KIT_OBJS) \
    $(patsubst %,$(BUILD)/progobj/variants/$(1)/%.o,$(call PROGRAM_SOURCES,$(2))) \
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
