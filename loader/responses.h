// The boot protocol responses: built in one bootloader-reclaimable block, from the boot
// information and the plan, for the requests the kernel's image holds.
#pragma once
#include <stdint.h>
#include "bootinfo.h"
#include "elf.h"
#include "plan.h"
#include "ranges.h"
#include "switches.h"

// What the responses are made from.
struct Loader_Answers {
    const Loader_BootInfo& info;
    const Loader_Switches& switches;
    const Loader_KernelImage& kernel;
    const Loader_Plan& plan;
};

// Answers every request in the loaded kernel image and fills in the memory map last,
// once nothing more is allocated from `alloc`. Returns the direct-map address of the
// descriptor-table pointer the hand-over loads.
uint64_t Loader_Respond(const Loader_Answers& answers, Loader_Allocator* alloc);
