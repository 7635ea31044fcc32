# Boot modules. Every directory below modules/ (but kit/, types/ and test/) is one module
# image, build/modules/NAME.bin, made of its .cpp and .S files; every modules/test/NAME.cpp
# is one test module, build/modules/test/NAME.bin. The kit links each to run at the module
# window with its header first and adds its support routines; the image is the flat file.
MODULE_DIRS := $(filter-out kit types test,$(patsubst modules/%/,%,$(wildcard modules/*/)))
TEST_MODULE_NAMES := $(basename $(notdir $(wildcard modules/test/*.cpp)))
# Modules live far above the top 2 GiB and far below it, so addresses are 64-bit.
MODULE_CXXFLAGS := $(FREESTANDING) -mcmodel=large -Imodules/types -Imodules/kit -MMD -MP
# One writable and executable segment: the kernel maps the whole image writable.
MODULE_LDFLAGS := -nostdlib -static -z max-page-size=0x1000 --no-dynamic-linker --no-warn-rwx-segments \
    -T modules/kit/module.ld
MODULE_KIT_OBJS := $(BUILD)/modobj/kit/kit.cpp.o $(BUILD)/modobj/kit/kit.S.o

$(BUILD)/modobj/%.cpp.o: modules/%.cpp
	@mkdir -p $(dir $@)
	$(CXX) $(MODULE_CXXFLAGS) -c $< -o $@

$(BUILD)/modobj/%.S.o: modules/%.S
	@mkdir -p $(dir $@)
	$(CXX) -MMD -MP -c $< -o $@

# $(1) image name, $(2) its sources
define MODULE_template
$(BUILD)/modules/$(1).elf: $(patsubst modules/%,$(BUILD)/modobj/%.o,$(2)) $(MODULE_KIT_OBJS) modules/kit/module.ld
	@mkdir -p $$(dir $$@)
	$(LD) $(MODULE_LDFLAGS) $$(filter %.o,$$^) -o $$@
endef
$(foreach m,$(MODULE_DIRS),$(eval $(call MODULE_template,$(m),$(wildcard modules/$(m)/*.cpp modules/$(m)/*.S))))
$(foreach m,$(TEST_MODULE_NAMES),$(eval $(call MODULE_template,test/$(m),modules/test/$(m).cpp)))

$(BUILD)/modules/%.bin: $(BUILD)/modules/%.elf
	objcopy -O binary $< $@

MODULE_IMAGES := $(patsubst %,$(BUILD)/modules/%.bin,$(MODULE_DIRS) $(addprefix test/,$(TEST_MODULE_NAMES)))
.PHONY: modules
modules: $(MODULE_IMAGES)

# The driver modules: the screen, the interrupt controller and USB, in boot order.
DRIVER_MODULES := $(BUILD)/modules/putscr.bin $(BUILD)/modules/hardint.bin $(BUILD)/modules/usb.bin
DEFAULT_MODULES += $(DRIVER_MODULES)
