// Where everything goes: one plan, made before anything is copied, that loading, the
// page tables and the memory map all read.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include "bootinfo.h"
#include "elf.h"
#include "ranges.h"
#include "switches.h"

constexpr uint64_t LOADER_HANDOFF_STACK_SIZE = 64 * 1024;

struct Loader_Plan {
    uint64_t kernelPhys;
    // What is kept free RAM for the kernel (the block its page-table region is tried in
    // first); empty when the kernel is placed as a real Limine loader or a seed places it,
    // which keep nothing free for it.
    Loader_Span window;
    uint64_t modulePhys[LOADER_MAX_MODULES];  // index 0 is the kernel's file, never used
    uint64_t stackBase;                       // the hand-off stack, LOADER_HANDOFF_STACK_SIZE bytes
};

// Places the kernel, the boot modules and the hand-off stack, taking their memory from
// `alloc` (whose records then say what lies where), or reports why it cannot and halts.
Loader_Plan Loader_MakePlan(const Loader_BootInfo& info, const Loader_Switches& switches,
                            const Loader_KernelImage& kernel, uint64_t bootInfo, Loader_Allocator* alloc);

// Whole pages recorded as `type`, or a halt that names `what` could not be placed and how
// many bytes it asked for.
uint64_t Loader_AllocOrFail(Loader_Allocator* alloc, uint64_t size, uint64_t type, const char* what);
[[noreturn]] void Loader_FailOutOfMemory(const char* what, uint64_t bytes);
