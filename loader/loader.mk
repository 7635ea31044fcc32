# The loader stage: a multiboot2 image (ELF64 at 1 MiB, 32-bit entry) that GRUB starts;
# it loads the kernel and hands it what a Limine loader of base revision 3 would.
LOADER_CXXFLAGS := $(FREESTANDING) -m64 -mcmodel=small -Iinclude -Imodules/types -Iloader -I$(BUILD)/gen -MMD -MP
LOADER_ASFLAGS  := -m64 -Iloader -MMD -MP
LOADER_LDFLAGS  := -nostdlib -static -z max-page-size=0x1000 --no-dynamic-linker --no-warn-rwx-segments \
    -T loader/linker.ld

LOADER_SRCS := $(sort $(wildcard loader/*.cpp loader/*.S))
LOADER_OBJS := $(patsubst %,$(BUILD)/loader/%.o,$(LOADER_SRCS)) $(BUILD)/loader/font.cpp.o

$(BUILD)/loader/loader/%.cpp.o: loader/%.cpp
	@mkdir -p $(dir $@)
	$(CXX) $(LOADER_CXXFLAGS) -c $< -o $@

$(BUILD)/loader/loader/%.S.o: loader/%.S
	@mkdir -p $(dir $@)
	$(CXX) $(LOADER_ASFLAGS) -c $< -o $@

$(BUILD)/loader/font.cpp.o: $(BUILD)/gen/font.cpp
	@mkdir -p $(dir $@)
	$(CXX) $(LOADER_CXXFLAGS) -c $< -o $@

$(BUILD)/loader.elf: $(LOADER_OBJS) loader/linker.ld
	$(LD) $(LOADER_LDFLAGS) $(LOADER_OBJS) -o $@
